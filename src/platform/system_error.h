// SPDX-License-Identifier: MIT
// The system's own words for an error number, safe to call on any thread.
#pragma once

#include <string>

#include "platform/result.h"

namespace orvandi::platform {

std::string systemErrorText(int err);

// An error of `file` at `step`, for the system error number `err`.
Error systemError(const std::string& file, const char* step, int err);

}  // namespace orvandi::platform
