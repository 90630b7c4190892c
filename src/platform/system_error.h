// SPDX-License-Identifier: MIT
// The system's own words for an error number, and errors made of them.
#pragma once

#include <string>

#include "platform/result.h"

namespace orvandi::platform {

// Safe to call on any thread (each system's side).
std::string systemErrorText(int err);

// What the errno value `err` means, on every system.
Cause causeOfErrno(int err);

// An error of `file` at `step`, for the errno value `err`.
Error systemError(const std::string& file, const char* step, int err);

}  // namespace orvandi::platform
