// SPDX-License-Identifier: MIT
#include "platform/folder_listing.h"

#include <dirent.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/folder_entries.h"
#include "platform/system_error.h"

namespace orvandi::platform {

// Names are bytes here: "A.bmp" and "a.bmp" are two files.
std::string fileNameKey(std::string_view name) { return std::string(name); }

namespace folders {

Result<std::vector<Entry>> readEntries(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return systemError(folder, "listing the folder", errno);
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* found = ::readdir(dir.get());
    if (!found) break;
    const std::string_view name = found->d_name;
    if (name == "." || name == "..") continue;
    // The kind as the folder tells it; some file systems do not (DT_UNKNOWN).
    Entry::Kind kind = Entry::Kind::Other;
    if (found->d_type == DT_REG) kind = Entry::Kind::File;
    if (found->d_type == DT_LNK || found->d_type == DT_UNKNOWN) kind = Entry::Kind::Link;
    entries.push_back({std::string(name), kind, false});
  }
  if (errno != 0) return systemError(folder, "listing the folder", errno);
  return entries;
}

bool leadsToRegularFile(const std::string& folder, const std::string& name) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(folder) / name, ec);
}

}  // namespace folders
}  // namespace orvandi::platform
