// SPDX-License-Identifier: MIT
// Windows only: UTF-8 and UTF-16 both ways, and Win32 error codes as the
// errors the rest of the program knows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace orvandi::platform::win32 {

// Never through the ANSI code page: names are Unicode end to end.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The errno value whose Chinese wording fits the GetLastError() code `code`
// (ERROR_DISK_FULL is ENOSPC, ERROR_WRITE_PROTECT EROFS, ...); the code
// itself, as a negative number below every errno value, when none fits.
int errnoFor(std::uint32_t code);

// The system's own text for `code` (FormatMessageW), in UTF-8.
std::string errorText(std::uint32_t code);

// An error of `file` at `step` for the GetLastError() code `code`.
Error error(const std::string& file, const char* step, std::uint32_t code);

}  // namespace orvandi::platform::win32
