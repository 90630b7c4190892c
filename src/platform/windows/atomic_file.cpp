// SPDX-License-Identifier: MIT
#include "platform/atomic_file.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/windows/win32.h"

namespace orvandi::platform {
namespace {

constexpr const char* kCreating = "creating the output";
constexpr const char* kWriting = "writing the output";
constexpr const char* kSaving = "saving the output";

// The folder part of `path` with its closing separator ("" for none).
std::wstring folderOf(const std::wstring& path) {
  const auto at = path.find_last_of(L"\\/");
  return at == std::wstring::npos ? std::wstring() : path.substr(0, at + 1);
}

std::wstring nameOf(const std::wstring& path) {
  const auto at = path.find_last_of(L"\\/");
  return at == std::wstring::npos ? path : path.substr(at + 1);
}

// "<folder>\.<name>.<random>.orvandi-tmp", kept within the 255 UTF-16 units
// a name may have.
std::wstring tempNameFor(const std::wstring& path) {
  static constexpr wchar_t kAlphabet[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(kAlphabet)) - 2);
  std::wstring suffix = L".";
  for (int i = 0; i < 8; ++i) suffix += kAlphabet[pick(device)];
  suffix += win32::widen(kTempSuffix);
  std::wstring name = nameOf(path);
  const std::size_t room = 255 - 1 - suffix.size();
  if (name.size() > room) {
    name.resize(room);
    if (!name.empty() && name.back() >= 0xD800 && name.back() <= 0xDBFF) name.pop_back();  // half a character
  }
  return folderOf(path) + L"." + name + suffix;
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

FileOps FileOps::system() {
  return FileOps{
      [](const std::wstring& path, void** handle) -> std::uint32_t {
        // No sharing at all: that is the file's lock. Another batch's clean-up
        // cannot delete it while it is open, and nobody reads a half.
        *handle = ::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_HIDDEN, nullptr);
        return *handle == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
      },
      [](void* handle, const void* data, std::uint32_t size, std::int64_t offset,
         std::uint32_t* written) -> std::uint32_t {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD n = 0;
        const BOOL ok = ::WriteFile(handle, data, size, &n, &at);
        *written = n;
        return ok ? 0 : ::GetLastError();
      },
      [](void* handle, const std::wstring& name) -> std::uint32_t {
        // Renamed through the open handle: the file never stands unlocked
        // under its temporary name (closing it and then MoveFileExW would
        // leave a moment for another batch's clean-up). The new name is the
        // whole path, as given: Wine takes a bare name for one in the current
        // folder.
        std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        info->ReplaceIfExists = TRUE;
        info->RootDirectory = nullptr;
        info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
        std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
        const BOOL ok = ::SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(buffer.size()));
        return ok ? 0 : ::GetLastError();
      },
      [](void* handle) -> std::uint32_t {
        // An ordinary visible file; times of 0 stay as they are.
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        return ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) ? 0 : ::GetLastError();
      },
  };
}

Result<AtomicFile> AtomicFile::create(const std::string& path, const FileOps& ops) {
  const std::wstring wide = win32::widen(path);
  std::uint32_t code = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::wstring temp = tempNameFor(wide);
    void* handle = INVALID_HANDLE_VALUE;
    code = ops.create(temp, &handle);
    if (code == 0) return AtomicFile(path, ops, handle, win32::narrow(temp));
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
  }
  return win32::error(path, kCreating, code);
}

AtomicFile::AtomicFile(std::string path, const FileOps& ops, void* handle, std::string tempPath)
    : path_(std::move(path)), ops_(ops), handle_(handle), tempPath_(std::move(tempPath)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      ops_(std::move(other.ops_)),
      handle_(std::exchange(other.handle_, nullptr)),
      tempPath_(std::exchange(other.tempPath_, {})) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    ops_ = std::move(other.ops_);
    handle_ = std::exchange(other.handle_, nullptr);
    tempPath_ = std::exchange(other.tempPath_, {});
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (!handle_) return;
  // Deleted through the handle before it closes, so that no unlocked
  // moment lets anything else happen to the name.
  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = TRUE;
  const bool deleted = ::SetFileInformationByHandle(handle_, FileDispositionInfo, &dispose, sizeof dispose);
  ::CloseHandle(std::exchange(handle_, nullptr));
  if (!deleted && !tempPath_.empty()) ::DeleteFileW(win32::widen(tempPath_).c_str());
  tempPath_.clear();
}

Error AtomicFile::failure(const char* step, int err) const { return systemError(path_, step, err); }

Result<void> AtomicFile::reserve(std::int64_t size) {
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = size;
  if (::SetFileInformationByHandle(handle_, FileAllocationInfo, &allocation, sizeof allocation)) return {};
  const DWORD code = ::GetLastError();
  // Wine and some file systems cannot reserve; only a full disk matters here.
  if (code != ERROR_DISK_FULL && code != ERROR_HANDLE_DISK_FULL) return {};
  Error full = win32::error(path_, kWriting, code);
  ULARGE_INTEGER available{};
  const std::wstring folder = folderOf(win32::widen(path_));
  if (::GetDiskFreeSpaceExW(folder.empty() ? nullptr : folder.c_str(), &available, nullptr, nullptr)) {
    full.bytesNeeded = size;
    full.bytesFree = static_cast<std::int64_t>(available.QuadPart);
  }
  return full;
}

Result<void> AtomicFile::writeAt(std::int64_t offset, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const auto chunk = static_cast<std::uint32_t>(size > (1u << 30) ? (1u << 30) : size);
    std::uint32_t written = 0;
    if (const std::uint32_t code = ops_.write(handle_, bytes, chunk, offset, &written); code != 0) {
      return win32::error(path_, kWriting, code);
    }
    if (written == 0) return win32::error(path_, kWriting, ERROR_DISK_FULL);
    bytes += written;
    size -= written;
    offset += written;
  }
  return {};
}

Result<void> AtomicFile::commit() {
  const std::wstring target = win32::widen(path_);
  // The output is an ordinary visible file; only its temporary name hid it.
  // Where that cannot be, it does not replace an earlier visible one.
  if (const std::uint32_t code = ops_.reveal(handle_); code != 0) return win32::error(path_, kSaving, code);
  if (const std::uint32_t code = ops_.rename(handle_, target); code != 0) {
    if (isFolder(target)) return failure(kSaving, EISDIR);
    if (code == ERROR_ACCESS_DENIED && isInUse(target)) return win32::error(path_, kSaving, ERROR_SHARING_VIOLATION);
    return win32::error(path_, kSaving, code);
  }
  tempPath_.clear();
  // Renamed while still locked, then closed: the output is whole and named,
  // so a failing close loses nothing.
  ::CloseHandle(std::exchange(handle_, nullptr));
  return {};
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
