// SPDX-License-Identifier: MIT
#include "platform/file_times.h"

#include <windows.h>

#include "platform/windows/win32.h"

namespace orvandi::platform {
namespace {

// A handle that closes itself.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  // A copy would close the same handle twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // CreateFileW tells failure by INVALID_HANDLE_VALUE, not by null.
  explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// Sharing everything keeps this open from shutting out other programs' reading, writing or
// deleting; FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened too.
Handle openForTimes(const std::string& path, DWORD access) {
  return Handle(::CreateFileW(win32::widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

Result<void> copyFileTimes(const std::string& from, const std::string& to) {
  FILETIME created{}, written{};
  {
    const Handle source = openForTimes(from, FILE_READ_ATTRIBUTES);
    if (!source || !::GetFileTime(source.get(), &created, nullptr, &written)) {
      // The code is read while the result is built, before the handle's destructor runs
      // CloseHandle, which could change it.
      return win32::error(from, "reading the file's times", ::GetLastError());
    }
  }
  const Handle target = openForTimes(to, FILE_WRITE_ATTRIBUTES);
  // The null leaves the target's last access time as it is; only creation and last write are
  // carried over.
  if (!target || !::SetFileTime(target.get(), &created, nullptr, &written)) {
    return win32::error(to, "setting the file's times", ::GetLastError());
  }
  return {};
}

}  // namespace orvandi::platform
