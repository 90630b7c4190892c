// SPDX-License-Identifier: MIT
// The window started once per photo, as Explorer starts a program's entry on
// a selection (one process per selected file): the instances started
// together for photos of one folder meet, and the first of them opens the
// window with all of their photos. Windows only; elsewhere nothing is
// gathered and each instance goes on with its own photo.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace orvandi::platform {

// The name under which the instances of `user` started for photos of
// `folder` meet: "Orvandi.Gather." and 16 hexadecimal digits of a hash of
// the user and the folder, the folder's separators ('/' or '\') taken as
// one, trailing ones dropped and its name folded as the file system
// compares names (letter case ignored on Windows).
std::string gatherName(std::string_view user, std::string_view folder);

// The photos gathered, each once (names the file system takes for the same
// file count as one, the first given kept), in the order the folder lists
// them (NameOrder, by the name after the last separator).
std::vector<std::string> gatheredInOrder(const std::vector<std::string>& paths);

struct GatherTimes {
  // The first instance waits for others until none has come for `quiet`,
  // and for `limit` in all; a later one tries to hand its photo over for
  // `limit` at most.
  std::chrono::milliseconds quiet{400};
  std::chrono::milliseconds limit{3000};
};

struct Gathered {
  // The photo went to the first instance, which opens the window: this one
  // ends at once, without a window.
  bool handedOver = false;
  // Otherwise the photos to open, in order, `photo` among them, where others
  // came; empty where none did (or gathering failed): the photo alone.
  std::vector<std::string> photos;
};

// Gathers the instances started together for photos of the folder of
// `photo` (a path in UTF-8 of a .jpg or .jpeg file; any other is left
// alone). No failure ends or stops the program: whatever goes wrong leaves
// this instance with its photo alone.
Gathered gatherPhotos(const std::string& photo, GatherTimes times = {}) noexcept;

}  // namespace orvandi::platform
