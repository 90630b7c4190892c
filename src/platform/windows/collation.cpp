// SPDX-License-Identifier: MIT
#include "platform/collation.h"

#include <windows.h>

namespace orvandi::platform {

struct ChineseCollation::Collator {};

ChineseCollation::ChineseCollation() = default;
ChineseCollation::~ChineseCollation() = default;

int ChineseCollation::compare(char32_t a, char32_t b) const {
  char16_t ua[2], ub[2];
  // Each character becomes one or two UTF-16 units, with their count passed on, as no null ends
  // them.
  const int na = toUtf16(a, ua), nb = toUtf16(b, ub);
  const int result = ::CompareStringEx(L"zh-CN", NORM_IGNORECASE, reinterpret_cast<const wchar_t*>(ua), na,
                                       reinterpret_cast<const wchar_t*>(ub), nb, nullptr, nullptr, 0);
  if (result == 0) return compareUnits(a, b);  // only for arguments it cannot take
  // The system answers 1, 2 or 3; less CSTR_EQUAL (2) that is -1, 0 or 1.
  return result - CSTR_EQUAL;
}

}  // namespace orvandi::platform
