// SPDX-License-Identifier: MIT
#include "platform/folder_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.h"

namespace orvandi::platform {

namespace {

// "a.txt/" would say ENOTDIR for a file that is there; without its
// separators it is told for what it is.
std::string withoutSeparator(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

Result<FolderIdentity> folderIdentity(const std::string& path) {
  constexpr const char* kStep = "looking at the folder";
  const std::string bare = withoutSeparator(path);
  struct stat st {};
  if (::stat(bare.c_str(), &st) != 0) {
    // ENOTDIR here: something on the way is no folder, so this one is not there.
    return systemError(bare, kStep, errno == ENOTDIR ? ENOENT : errno);
  }
  if (!S_ISDIR(st.st_mode)) return systemError(bare, kStep, ENOTDIR);
  return FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<bool> makeFolder(const std::string& path) {
  const std::string bare = withoutSeparator(path);
  if (::mkdir(bare.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return false;
  return systemError(bare, "making the folder", errno);
}

void removeEmptyFolder(const std::string& path) { ::rmdir(withoutSeparator(path).c_str()); }

}  // namespace orvandi::platform
