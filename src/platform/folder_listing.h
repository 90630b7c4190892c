// SPDX-License-Identifier: MIT
// The one listing of a folder's JPEG photos, shared by the command line and
// the window's file list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace orvandi::platform {

// True for names ending in ".jpg" or ".jpeg", in any letter case.
bool isJpegName(std::string_view name);

// Natural order as file managers show it: digit runs compare as numbers
// ("IMG_2" before "IMG_10"), ASCII letter case is ignored, other characters
// compare by code point, and ties go to the exact bytes. It does not depend
// on the locale.
bool naturalLess(std::string_view a, std::string_view b);

// Names that the file system takes for the same file have the same key.
std::string fileNameKey(std::string_view name);

// The regular, non-hidden JPEG files of `folder` (names only, as stored on
// disk), in natural order. Symbolic links to such files count.
Result<std::vector<std::string>> listJpegFiles(const std::string& folder);

}  // namespace orvandi::platform
