// SPDX-License-Identifier: MIT
#include "platform/collation.h"

#include <windows.h>

#include <QCollator>

namespace orvandi::platform {

// Orders strings by the system's zh-CN rules, ignoring case, and falls back to Qt's own comparison
// when the system call fails.
ChineseCollation::ChineseCollation() = default;
ChineseCollation::~ChineseCollation() = default;

int ChineseCollation::compare(QStringView a, QStringView b) const {
  const int result = ::CompareStringEx(L"zh-CN", NORM_IGNORECASE, reinterpret_cast<const wchar_t*>(a.utf16()),
                                       static_cast<int>(a.size()), reinterpret_cast<const wchar_t*>(b.utf16()),
                                       static_cast<int>(b.size()), nullptr, nullptr, 0);
  if (result == 0) return a.compare(b);  // only for arguments it cannot take: by code unit
  // CompareStringEx answers 1, 2 or 3; less CSTR_EQUAL (2) that is -1, 0 or 1, signed as a
  // three-way comparison must be.
  return result - CSTR_EQUAL;
}

}  // namespace orvandi::platform
