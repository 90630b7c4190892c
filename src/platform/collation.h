// SPDX-License-Identifier: MIT
// Letters and Han characters compared as Simplified Chinese sorts them: Han
// characters by pinyin, letters without regard to case, whatever the
// process's locale. Each system has its own: ICU's collator for "zh" on
// Linux (secondary strength: case ignored, accents not; no numeric mode, no
// punctuation ignored); CompareStringEx for "zh-CN" on Windows.
#pragma once

#include <memory>

namespace orvandi::platform {

class ChineseCollation {
 public:
  ChineseCollation();
  ~ChineseCollation();
  ChineseCollation(const ChineseCollation&) = delete;
  ChineseCollation& operator=(const ChineseCollation&) = delete;

  // <0, 0, >0 as the character a sorts before, with or after b.
  int compare(char32_t a, char32_t b) const;

 private:
  struct Collator;  // Linux only: ICU's
  std::unique_ptr<Collator> collator_;
};

// A code point in UTF-16: the number of units (1 or 2) written to `out`.
inline int toUtf16(char32_t c, char16_t out[2]) {
  if (c < 0x10000) {
    out[0] = static_cast<char16_t>(c);
    return 1;
  }
  c -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (c >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  return 2;
}

// By UTF-16 code units, where a collator cannot compare.
inline int compareUnits(char32_t a, char32_t b) {
  char16_t ua[2], ub[2];
  const int na = toUtf16(a, ua), nb = toUtf16(b, ub);
  for (int i = 0; i < na && i < nb; ++i) {
    if (ua[i] != ub[i]) return ua[i] < ub[i] ? -1 : 1;
  }
  return na == nb ? 0 : (na < nb ? -1 : 1);
}

}  // namespace orvandi::platform
