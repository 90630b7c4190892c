// SPDX-License-Identifier: MIT
// Windows only: UTF-8 and UTF-16 both ways, and Win32 error codes as the
// causes the rest of the program knows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace orvandi::platform::win32 {

// Never through the ANSI code page: names are Unicode end to end.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// What the GetLastError() code `code` means, on every system
// (ERROR_DISK_FULL is a full disk, ERROR_SHARING_VIOLATION a file in use, ...).
Cause causeFor(std::uint32_t code);

// The system's own text for `code` (FormatMessageW), in UTF-8.
std::string errorText(std::uint32_t code);

// An error of `file` at `step` for the GetLastError() code `code`.
Error error(const std::string& file, const char* step, std::uint32_t code);

}  // namespace orvandi::platform::win32
