// SPDX-License-Identifier: MIT
#include "platform/system_error.h"

#include <string.h>

namespace orvandi::platform {

std::string systemErrorText(int err) {
  char buffer[256];
  // The C library's own words, into a buffer of this call's own.
  if (::strerror_s(buffer, sizeof buffer, err) != 0) return "error " + std::to_string(err);
  return buffer;
}

}  // namespace orvandi::platform
