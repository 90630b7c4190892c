// SPDX-License-Identifier: MIT
// What each system's side (posix/, windows/) tells the one AtomicFile about
// its codes and its names; FileOps holds its calls.
#pragma once

#include <cstddef>
#include <string>

#include "platform/atomic_file.h"
#include "platform/result.h"

namespace orvandi::platform::files {

// The code for a name that is taken, and for a disk with no room left.
extern const SystemCode kExists;
extern const SystemCode kDiskFull;

// A name taken already: another temporary name is tried.
bool isExists(SystemCode code);
// No unnamed files here: hidden named ones serve.
bool isUnsupported(SystemCode code);
// A reservation refused for want of room (the disk, a quota, a file-size
// limit); any other failure to reserve just goes on.
bool isOutOfRoom(SystemCode code);
// Of those, the ones where the disk's free space is worth telling.
bool tellsFreeSpace(SystemCode code);

// An error of `file` at `step` for `code`, in the system's own words.
Error error(const std::string& file, const char* step, SystemCode code);
// A failed rename of the output `file`, told by what stands in the way.
Error savingError(const std::string& file, SystemCode code);

// Who writes a temporary file, where the file system may have no locks
// ("" where every file system has them).
std::string writerTag();
// `name` cut to at most `room` of the units a name is measured in, never
// in the middle of a character where the system measures characters.
std::string fitName(std::string name, std::size_t room);
// The longest name a folder may hold, in those units.
inline constexpr std::size_t kNameLimit = 255;

}  // namespace orvandi::platform::files
