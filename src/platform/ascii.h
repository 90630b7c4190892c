// SPDX-License-Identifier: MIT
// ASCII letters in lower case whatever the locale (std::tolower, in an
// 8-bit or a Turkish locale, lowers other bytes too, or 'I' to another
// letter): for the words of options and settings, units, and the names the
// program compares. Every other byte stays as it is, UTF-8's included.
#pragma once

#include <string>
#include <string_view>

namespace orvandi::platform {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = asciiLower(c);
  return lower;
}

}  // namespace orvandi::platform
