// SPDX-License-Identifier: MIT
// What each system's side (posix/, windows/) reads of a folder for the one
// listing of its photos: the entries' names and what the folder itself
// tells of them, with no further look at any file.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace orvandi::platform::folders {

struct Entry {
  enum class Kind {
    File,   // a regular file
    Other,  // a folder, a device, a pipe, ...
    Link,   // a link (or an entry of unknown kind): what it stands for takes a further look
  };
  std::string name;  // UTF-8, as stored on disk
  Kind kind = Kind::Other;
  bool hidden = false;  // a hidden or system file, by its attributes (Windows)
};

// Every entry of `folder`.
Result<std::vector<Entry>> readEntries(const std::string& folder);

// Whether the link `name` in `folder` stands for a regular file on a disk.
bool leadsToRegularFile(const std::string& folder, const std::string& name);

}  // namespace orvandi::platform::folders
