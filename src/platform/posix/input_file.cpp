// SPDX-License-Identifier: MIT
#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/system_error.h"

namespace orvandi::platform {

// Opens a path for reading, admits only regular files and reads from the descriptor, turning
// system failures into Error values. The kind is checked with fstat on the open descriptor, so the
// file checked is the one read later.
Result<InputFile> InputFile::open(const std::string& path) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer for good.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return systemError(path, "opening", errno);
  InputFile file(path, fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError(path, "opening", errno);
  if (S_ISDIR(st.st_mode)) return systemError(path, "opening", EISDIR);
  if (!S_ISREG(st.st_mode)) return Error{path, "opening", "not a regular file", Cause::NotAFile};
  return file;
}

void InputFile::close() {
  // Leaving -1 behind makes a second close do nothing, rather than close a number reused since.
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

Result<std::size_t> InputFile::read(void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), data, size);
    // May be fewer bytes than asked for; 0 is the end of the file.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return systemError(path_, "reading", errno);
  }
}

}  // namespace orvandi::platform
