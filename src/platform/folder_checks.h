// SPDX-License-Identifier: MIT
// The folder that takes a batch's outputs: which folder a path stands for,
// as the system knows it (the device and the inode on Linux, the volume's
// serial number and the file index on Windows), so that two spellings, a
// link or a second mount of one folder are told to be one folder; and the
// folder made for the outputs, and taken away again.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace orvandi::platform {

struct FolderIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// The identity of the folder at `path` (with or without its closing
// separator), through any link. Otherwise an error: Cause::NotFound where
// nothing is there or a folder on the way is missing (or a file), Cause::NotAFolder
// where a file (or a pipe, a device) is there, or what the system said.
Result<FolderIdentity> folderIdentity(const std::string& path);

// Makes the folder `path` (not the folders above it): true where it was
// made, false where something of that name was there already (the caller
// looks at what), or an error (Cause::NotFound where the folder above is
// missing, ...).
Result<bool> makeFolder(const std::string& path);

// Removes the folder `path` if it is empty; one that is not stays.
void removeEmptyFolder(const std::string& path);

}  // namespace orvandi::platform
