// SPDX-License-Identifier: MIT
#include "platform/folder_checks.h"

#include <windows.h>

#include "platform/windows/win32.h"

namespace orvandi::platform {

namespace {

// "D:\" keeps its separator: "D:" alone is the drive's current folder.
std::string withoutSeparator(std::string path) {
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/') && !(path.size() == 3 && path[1] == ':')) {
    path.pop_back();
  }
  return path;
}

}  // namespace

Result<FolderIdentity> folderIdentity(const std::string& path) {
  constexpr const char* kStep = "looking at the folder";
  const std::string bare = withoutSeparator(path);
  // Opened for no access at all, through any link or junction, as a folder
  // may be (FILE_FLAG_BACKUP_SEMANTICS).
  const HANDLE handle = ::CreateFileW(win32::widen(bare).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return win32::error(bare, kStep, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL known = ::GetFileInformationByHandle(handle, &info);
  const DWORD code = known ? 0 : ::GetLastError();
  ::CloseHandle(handle);
  if (!known) return win32::error(bare, kStep, code);
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return win32::error(bare, kStep, ERROR_DIRECTORY);
  return FolderIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Result<bool> makeFolder(const std::string& path) {
  const std::string bare = withoutSeparator(path);
  if (::CreateDirectoryW(win32::widen(bare).c_str(), nullptr)) return true;
  DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  if (code == ERROR_PATH_NOT_FOUND) {
    // Windows says so also where a file stands in the place of the folder
    // above; told as POSIX's ENOTDIR tells it.
    const std::size_t cut = bare.find_last_of("\\/");
    const DWORD above = cut == std::string::npos ? INVALID_FILE_ATTRIBUTES
                                                 : ::GetFileAttributesW(win32::widen(bare.substr(0, cut)).c_str());
    if (above != INVALID_FILE_ATTRIBUTES && !(above & FILE_ATTRIBUTE_DIRECTORY)) code = ERROR_DIRECTORY;
  }
  return win32::error(bare, "making the folder", code);
}

void removeEmptyFolder(const std::string& path) { ::RemoveDirectoryW(win32::widen(withoutSeparator(path)).c_str()); }

}  // namespace orvandi::platform
