// SPDX-License-Identifier: MIT
#include "platform/input_file.h"

#include <windows.h>

#include <cerrno>
#include <utility>

#include "platform/system_error.h"
#include "platform/windows/win32.h"

namespace orvandi::platform {
namespace {

// Opens a regular file on a disk and reads it front to back. open() takes the handle first and
// then questions it, so that the checks and the later reads concern the same file even if the path
// is renamed meanwhile. read() moves the handle's own position on, and a result of zero bytes
// means the end.
HANDLE handleOf(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

Result<InputFile> InputFile::open(const std::string& path) {
  // Backup semantics let a folder open too, so that it is named for what it
  // is; opening never waits (pipes and devices are refused below).
  const HANDLE h = ::CreateFileW(win32::widen(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::error(path, "opening", ::GetLastError());
  InputFile file(path, reinterpret_cast<std::intptr_t>(h));
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    return Error{path, "opening", "not a regular file", Cause::NotAFile};  // a pipe, a console, NUL
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return win32::error(path, "opening", ::GetLastError());
  // EISDIR is an errno value, hence systemError() and not win32::error().
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return systemError(path, "opening", EISDIR);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) {
    return Error{path, "opening", "not a regular file", Cause::NotAFile};
  }
  return file;
}

void InputFile::close() {
  // -1 is INVALID_HANDLE_VALUE as a number and marks a closed file. It is stored before the handle
  // is closed, so a second close() does nothing.
  if (handle_ != -1) ::CloseHandle(handleOf(std::exchange(handle_, -1)));
}

Result<std::size_t> InputFile::read(void* data, std::size_t size) {
  DWORD n = 0;
  // ReadFile counts in 32 bits: a size of 4 GiB would be cut to 0 and look like the end of the
  // file. One call therefore reads at most 1 GiB, and callers go on until they get zero.
  const DWORD ask = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  if (!::ReadFile(handleOf(handle_), data, ask, &n, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return std::size_t{0};
    return win32::error(path_, "reading", code);
  }
  return static_cast<std::size_t>(n);
}

}  // namespace orvandi::platform
