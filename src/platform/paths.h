// SPDX-License-Identifier: MIT
// How this system writes paths: the separator that joins a folder and a name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvandi::platform {

#ifdef _WIN32
// "D:\photos\a.jpg"; "/" is a separator there too.
inline constexpr char kPathSeparator = '\\';
inline constexpr std::string_view kPathSeparators = "\\/";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr std::string_view kPathSeparators = "/";
#endif

inline bool isPathSeparator(char c) { return kPathSeparators.find(c) != std::string_view::npos; }

// What follows the last separator of `path` (all of it when there is none).
inline std::string_view nameOf(std::string_view path) {
  const auto at = path.find_last_of(kPathSeparators);
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// A path for std::filesystem from UTF-8 text (on Windows a plain char string
// would go through the ANSI code page, or worse).
inline std::filesystem::path pathFromUtf8(std::string_view utf8) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
  return std::filesystem::path(utf8);
#endif
}

}  // namespace orvandi::platform
