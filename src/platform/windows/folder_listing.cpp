// SPDX-License-Identifier: MIT
#include "platform/folder_listing.h"

#include <windows.h>

#include <memory>

#include "platform/folder_entries.h"
#include "platform/windows/win32.h"

namespace orvandi::platform {
namespace {

// Lists a folder in one pass of a Win32 search, and derives the key under which two spellings of a
// name count as one file. The search handle is owned by a unique_ptr with this deleter, so each
// return closes it. The listing judges an entry by its attributes alone and does not follow links;
// leadsToRegularFile() opens a single name to learn what is behind it.
struct FindClose {
  void operator()(void* h) const { ::FindClose(h); }
};
using Search = std::unique_ptr<void, FindClose>;

}  // namespace

// Windows takes names that differ only in letter case for one file.
std::string fileNameKey(std::string_view name) {
  const std::wstring wide = win32::widen(name);
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  // Asked without a buffer, the call only tells the length needed. The invariant locale keeps keys
  // the same under every user language: "a.JPG" and "A.jpg" both give "A.JPG".
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), size, nullptr, 0, nullptr,
                                nullptr, 0);
  if (n <= 0) return std::string(name);
  std::wstring upper(static_cast<std::size_t>(n), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), size, upper.data(), n, nullptr, nullptr, 0);
  return win32::narrow(upper);
}

namespace folders {

Result<std::vector<Entry>> readEntries(const std::string& folder) {
  std::wstring base = win32::widen(folder);
  // "D:\pics" needs a separator before the "*", while "D:\" has one already.
  if (!base.empty() && base.back() != L'\\' && base.back() != L'/') base += L'\\';
  WIN32_FIND_DATAW data{};
  Search search(::FindFirstFileExW((base + L'*').c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH));
  if (search.get() == INVALID_HANDLE_VALUE) {
    // A unique_ptr skips only null, so it would hand INVALID_HANDLE_VALUE to FindClose. Letting go
    // of it calls nothing in the system, and the error code is still there to read.
    search.release();
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return std::vector<Entry>{};  // an empty drive's root
    return win32::error(folder, "listing the folder", code);
  }
  std::vector<Entry> entries;
  do {
    const DWORD attributes = data.dwFileAttributes;
    Entry::Kind kind = Entry::Kind::File;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) kind = Entry::Kind::Link;  // a symbolic link, a cloud file
    // Must follow the link test: a junction carries both the reparse and the directory bit, and
    // has to end as Other, not Link.
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) kind = Entry::Kind::Other;
    entries.push_back(
        {win32::narrow(data.cFileName), kind, (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0});
  } while (::FindNextFileW(search.get(), &data));
  // FindNextFileW returns false at the end and on failure alike; only the code tells them apart.
  // After a failure the entries read so far are dropped, not passed off as the whole folder.
  if (const DWORD code = ::GetLastError(); code != ERROR_NO_MORE_FILES) {
    return win32::error(folder, "listing the folder", code);
  }
  return entries;
}

// What a reparse point stands for is a regular file on a disk.
bool leadsToRegularFile(const std::string& folder, const std::string& name) {
  std::wstring path = win32::widen(folder);
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  path += win32::widen(name);
  // Without FILE_FLAG_OPEN_REPARSE_POINT the open goes through the link, so the attributes below
  // are the target's; a dangling link fails here.
  const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool regular = ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
                       !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
  ::CloseHandle(h);
  return regular;
}

}  // namespace folders
}  // namespace orvandi::platform
