// SPDX-License-Identifier: MIT
#include "platform/console.h"

#include <windows.h>

namespace orvandi::platform {

// A console shows every character (see ConsoleOps::system); a pipe or a
// file gets UTF-8.
std::string localeCharset() { return {}; }

std::string inCharset(std::string_view utf8, const std::string&) { return std::string(utf8); }

// A console is whatever GetConsoleMode() knows (NUL and other character
// devices are not): it is given UTF-16, which it shows whatever its code
// page; a pipe or a file is given the UTF-8 bytes.
ConsoleOps ConsoleOps::system(StandardStream stream) {
  const HANDLE handle = ::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  ConsoleOps ops;
  DWORD mode = 0;
  ops.isConsole = handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
  ops.writeConsole = [handle](std::u16string_view text, std::size_t* written) -> SystemCode {
    DWORD n = 0;
    const BOOL done = ::WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    *written = n;
    return done ? 0 : ::GetLastError();
  };
  ops.writeBytes = [handle](std::string_view bytes) -> SystemCode {
    while (!bytes.empty()) {
      DWORD n = 0;
      const DWORD piece = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
      if (!::WriteFile(handle, bytes.data(), piece, &n, nullptr)) return ::GetLastError();
      if (n == 0) return ERROR_WRITE_FAULT;
      bytes.remove_prefix(n);
    }
    return 0;
  };
  return ops;
}

}  // namespace orvandi::platform
