// SPDX-License-Identifier: MIT
#include "platform/file_times.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/system_error.h"

namespace orvandi::platform {

// Reads the modification time of `from` and sets it on `to`, stopping at the first call that
// fails.
Result<void> copyFileTimes(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return systemError(from, "reading the file's times", errno);
  // Access time comes first: UTIME_OMIT leaves that of `to` alone, the 0 seconds ignored.
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) return systemError(to, "setting the file's times", errno);
  return {};
}

}  // namespace orvandi::platform
