// SPDX-License-Identifier: MIT
// Windows's steps for AtomicFile: a hidden file created without sharing
// (that is its lock), renamed and deleted through its handle.
#include "platform/atomic_file.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file_ops_system.h"
#include "platform/system_error.h"
#include "platform/windows/win32.h"

namespace orvandi::platform {
namespace {

HANDLE handleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file); }
SystemCode codeOf(BOOL ok) { return ok ? 0 : ::GetLastError(); }

// The folder part of `path` with its closing separator ("" for none).
std::wstring folderOf(const std::wstring& path) {
  const auto at = path.find_last_of(L"\\/");
  return at == std::wstring::npos ? std::wstring() : path.substr(0, at + 1);
}

// Whether another program holds `path` open without letting it be deleted
// (a viewer showing an earlier output): replacing it is then refused, on
// NTFS as "access denied".
bool isInUse(const std::wstring& path) {
  const HANDLE probe = ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
  ::CloseHandle(probe);
  return false;
}

bool isFolder(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

namespace files {

const SystemCode kExists = ERROR_FILE_EXISTS;
const SystemCode kDiskFull = ERROR_DISK_FULL;

bool isExists(SystemCode code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }
bool isUnsupported(SystemCode code) { return code == ERROR_NOT_SUPPORTED; }
bool isOutOfRoom(SystemCode code) { return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL; }
bool tellsFreeSpace(SystemCode code) { return isOutOfRoom(code); }

Error error(const std::string& file, const char* step, SystemCode code) { return win32::error(file, step, code); }

Error savingError(const std::string& file, SystemCode code) {
  constexpr const char* kSaving = "saving the output";
  const std::wstring target = win32::widen(file);
  if (isFolder(target)) return systemError(file, kSaving, EISDIR);
  if (code == ERROR_ACCESS_DENIED && isInUse(target)) return win32::error(file, kSaving, ERROR_SHARING_VIOLATION);
  return win32::error(file, kSaving, code);
}

// Every file system here has the file's own lock (no sharing).
std::string writerTag() { return {}; }

// Names are measured in UTF-16 units; a character beyond them goes whole.
std::string fitName(std::string name, std::size_t room) {
  std::wstring wide = win32::widen(name);
  if (wide.size() <= room) return name;
  wide.resize(room);
  if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();  // half a character
  return win32::narrow(wide);
}

}  // namespace files

FileOps FileOps::system() {
  FileOps ops;
  // No unnamed files here.
  ops.createUnnamed = [](const std::string&, FileHandle*) -> SystemCode { return ERROR_NOT_SUPPORTED; };
  ops.create = [](const std::string& path, FileHandle* file) -> SystemCode {
    // No sharing at all: that is the file's lock. Another batch's clean-up
    // cannot delete it while it is open, and nobody reads a half.
    const HANDLE handle = ::CreateFileW(win32::widen(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
    *file = reinterpret_cast<FileHandle>(handle);
    return 0;
  };
  ops.lock = [](FileHandle, bool) -> SystemCode { return 0; };  // taken when the file was created
  ops.lost = [](FileHandle) { return false; };                   // nothing deletes a file open without sharing
  ops.write = [](FileHandle file, const void* data, std::size_t size, std::int64_t offset,
                 std::size_t* written) -> SystemCode {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(size > (1u << 30) ? (1u << 30) : size);
    const BOOL ok = ::WriteFile(handleOf(file), data, chunk, &n, &at);
    *written = n;
    return codeOf(ok);
  };
  ops.reserve = [](FileHandle file, std::int64_t size) -> SystemCode {
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = size;
    return codeOf(::SetFileInformationByHandle(handleOf(file), FileAllocationInfo, &allocation, sizeof allocation));
  };
  ops.freeSpace = [](const std::string& path, std::int64_t* bytes) -> SystemCode {
    ULARGE_INTEGER available{};
    const std::wstring folder = folderOf(win32::widen(path));
    if (!::GetDiskFreeSpaceExW(folder.empty() ? nullptr : folder.c_str(), &available, nullptr, nullptr)) {
      return ::GetLastError();
    }
    *bytes = static_cast<std::int64_t>(available.QuadPart);
    return 0;
  };
  ops.flush = [](FileHandle) -> SystemCode { return 0; };  // a failed write tells at once
  ops.reveal = [](FileHandle file) -> SystemCode {
    // An ordinary visible file; times of 0 stay as they are.
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return codeOf(::SetFileInformationByHandle(handleOf(file), FileBasicInfo, &basic, sizeof basic));
  };
  ops.link = [](FileHandle, const std::string&) -> SystemCode { return ERROR_NOT_SUPPORTED; };
  ops.rename = [](FileHandle file, const std::string&, const std::string& to) -> SystemCode {
    // Renamed through the open handle: the file never stands unlocked
    // under its temporary name (closing it and then MoveFileExW would
    // leave a moment for another batch's clean-up). The new name is the
    // whole path, as given: Wine takes a bare name for one in the current
    // folder.
    const std::wstring name = win32::widen(to);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
    return codeOf(
        ::SetFileInformationByHandle(handleOf(file), FileRenameInfo, info, static_cast<DWORD>(buffer.size())));
  };
  ops.discard = [](FileHandle file, const std::string& path) {
    // Deleted through the handle before it closes, so that no unlocked
    // moment lets anything else happen to the name.
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    const bool deleted =
        ::SetFileInformationByHandle(handleOf(file), FileDispositionInfo, &dispose, sizeof dispose);
    ::CloseHandle(handleOf(file));
    if (!deleted && !path.empty()) ::DeleteFileW(win32::widen(path).c_str());
  };
  ops.close = [](FileHandle file) -> SystemCode { return codeOf(::CloseHandle(handleOf(file))); };
  return ops;
}

// Windows has no file system without the file's own lock (no sharing).
void removeStaleTempFiles(const std::string& folder, const FileOps&) {
  std::wstring base = win32::widen(folder);
  if (!base.empty() && base.back() != L'\\' && base.back() != L'/') base += L'\\';
  WIN32_FIND_DATAW data{};
  const HANDLE search = ::FindFirstFileExW((base + L".*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                           nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::string name = win32::narrow(data.cFileName);
    if (name.size() < 2 || name[0] != '.' || !name.ends_with(kTempSuffix)) continue;
    // A file still being written is open without sharing: deleting it fails.
    ::DeleteFileW((base + data.cFileName).c_str());
  } while (::FindNextFileW(search, &data));
  ::FindClose(search);
}

}  // namespace orvandi::platform
