// SPDX-License-Identifier: MIT
#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace orvandi::platform {

// A terminal takes UTF-8 itself: every stream is written its bytes.
ConsoleOps ConsoleOps::system(StandardStream stream) {
  const int fd = stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
  ConsoleOps ops;
  ops.isConsole = ::isatty(fd) == 1;
  ops.writeBytes = [fd](std::string_view bytes) -> SystemCode {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return static_cast<SystemCode>(errno);
      if (n == 0) return EIO;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  };
  return ops;
}

// A terminal program is always started from a shell, which stays.
bool aloneInItsConsole() { return false; }

void waitForKeyPress() {}

}  // namespace orvandi::platform
