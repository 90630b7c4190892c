// SPDX-License-Identifier: MIT
// A file's times given to another, so that an output sorts beside its photo.
#pragma once

#include <string>

#include "platform/result.h"

namespace orvandi::platform {

// Gives the file `to` the modification time of the file `from` (on
// Windows its creation time too); its access time stays. Errors name the
// file concerned.
Result<void> copyFileTimes(const std::string& from, const std::string& to);

}  // namespace orvandi::platform
