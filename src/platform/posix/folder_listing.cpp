// SPDX-License-Identifier: MIT
#include "platform/folder_listing.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/system_error.h"

namespace orvandi::platform {

// Names are bytes here: "A.bmp" and "a.bmp" are two files.
std::string fileNameKey(std::string_view name) { return std::string(name); }

Result<std::vector<std::string>> listJpegFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec);
  if (ec) return systemError(folder, "listing the folder", ec.value());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().native();
    if (name.empty() || name.front() == '.' || !isJpegName(name)) continue;
    std::error_code typeEc;
    if (it->is_regular_file(typeEc)) names.push_back(std::move(name));
  }
  if (ec) return systemError(folder, "listing the folder", ec.value());
  sortNames(names);
  return names;
}

}  // namespace orvandi::platform
