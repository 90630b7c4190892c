// SPDX-License-Identifier: MIT
#include "platform/system_error.h"

#include <string.h>

namespace orvandi::platform {

std::string systemErrorText(int err) {
  char buffer[256];
  // The GNU strerror_r, which returns the text (not always in `buffer`).
  return ::strerror_r(err, buffer, sizeof buffer);
}

}  // namespace orvandi::platform
