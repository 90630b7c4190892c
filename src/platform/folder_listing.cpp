// SPDX-License-Identifier: MIT
#include "platform/folder_listing.h"

#include <algorithm>

namespace orvandi::platform {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char foldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool endsWithNoCase(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), s.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char t, char c) { return t == foldCase(c); });
}

// <0, 0, >0 as a sorts before, with or after b, ignoring case and leading zeros.
int naturalCompare(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      std::size_t ei = i, ej = j;
      while (ei < a.size() && isDigit(a[ei])) ++ei;
      while (ej < b.size() && isDigit(b[ej])) ++ej;
      // More significant digits make the larger number, however many there are.
      if (ei - i != ej - j) return ei - i < ej - j ? -1 : 1;
      if (int c = a.substr(i, ei - i).compare(b.substr(j, ej - j)); c != 0) return c;
      i = ei;
      j = ej;
      continue;
    }
    // Bytes compare unsigned, so UTF-8 sorts by code point after ASCII.
    const auto ca = static_cast<unsigned char>(foldCase(a[i]));
    const auto cb = static_cast<unsigned char>(foldCase(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

bool isJpegName(std::string_view name) {
  return endsWithNoCase(name, ".jpg") || endsWithNoCase(name, ".jpeg");
}

bool naturalLess(std::string_view a, std::string_view b) {
  const int c = naturalCompare(a, b);
  return c != 0 ? c < 0 : a < b;
}

}  // namespace orvandi::platform
