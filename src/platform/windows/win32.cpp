// SPDX-License-Identifier: MIT
#include "platform/windows/win32.h"

#include <windows.h>


namespace orvandi::platform::win32 {

// Converts text between UTF-8 and UTF-16, and turns Win32 error codes into the program's errors.
// Both conversions call the system twice, once for the length and once for the text. error() joins
// the rest: from one code it takes the message through errorText(), which uses narrow(), and the
// cause through causeFor().
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

std::string narrow(std::wstring_view utf16) {
  // The system call treats a length of 0 as an error, so empty text is answered here.
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  // With an explicit size no terminating zero is converted or counted: "é" is one UTF-16 unit and
  // gives n = 2.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, text.data(), n, nullptr, nullptr);
  return text;
}

Cause causeFor(std::uint32_t code) {
  switch (code) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return Cause::DiskFull;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return Cause::NoPermission;
    case ERROR_SHARING_VIOLATION:  // another program has the file open
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE: return Cause::InUse;
    case ERROR_WRITE_PROTECT: return Cause::ReadOnly;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return Cause::NotFound;
    case ERROR_DIRECTORY: return Cause::NotAFolder;  // a file where a folder was named
    case ERROR_FILENAME_EXCED_RANGE: return Cause::NameTooLong;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return Cause::OutOfMemory;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_IO_DEVICE:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_NOT_READY:
    case ERROR_DEVICE_NOT_CONNECTED: return Cause::DiskError;
    case ERROR_OPERATION_ABORTED:
    case ERROR_CANCELLED: return Cause::Stopped;
    // Codes without a cause of their own still keep their text and number in error().
    default: return Cause::Other;
  }
}

std::string errorText(std::uint32_t code) {
  // FormatMessageW keeps no state between calls: safe on any thread.
  wchar_t buffer[512];
  // Some system messages hold inserts such as %1; with no arguments to fill them, they must be
  // left as they stand.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                             static_cast<DWORD>(std::size(buffer)), nullptr);
  // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
  // is denied", which can stand inside a longer line. A text of nothing else shrinks to n = 0 and
  // gets the numbered wording below.
  while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n' || buffer[n - 1] == L' ' || buffer[n - 1] == L'.')) {
    --n;
  }
  if (n == 0) return "Windows error " + std::to_string(code);
  return narrow(std::wstring_view(buffer, n));
}

// The code comes in as a value because the calls made here may change GetLastError(); callers read
// it before any clean-up of their own.
Error error(const std::string& file, const char* step, std::uint32_t code) {
  Error e{file, step, errorText(code), causeFor(code)};
  e.code = static_cast<int>(code);
  return e;
}

}  // namespace orvandi::platform::win32
