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

bool aloneInItsConsole() {
  DWORD processes[2] = {};
  if (::GetConsoleProcessList(processes, 2) != 1 || !::GetConsoleWindow()) return false;
  DWORD mode = 0;
  for (DWORD stream : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE}) {
    const HANDLE handle = ::GetStdHandle(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return false;
  }
  return true;
}

void waitForKeyPress() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input == nullptr || input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &mode)) return;
  ::FlushConsoleInputBuffer(input);  // keys pressed before the prompt do not count
  for (;;) {
    INPUT_RECORD record{};
    DWORD read = 0;
    if (!::ReadConsoleInputW(input, &record, 1, &read)) return;
    if (read != 1 || record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
    // A modifier alone (Alt+Tab to another window, say) is no answer.
    switch (record.Event.KeyEvent.wVirtualKeyCode) {
      case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_LWIN: case VK_RWIN:
      case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL: continue;
      default: return;
    }
  }
}

}  // namespace orvandi::platform
