// SPDX-License-Identifier: MIT
// Nothing to gather: a program's entry on a selection gets all of it at once.
#include "platform/gathered_arguments.h"

namespace orvandi::platform {

Gathered gatherPhotos(const std::string&, GatherTimes) noexcept { return {}; }

}  // namespace orvandi::platform
