// SPDX-License-Identifier: MIT
// A picture file opened for reading. Opening never blocks, and anything but
// a regular file (a pipe, a device, a folder) is refused, so a name swapped
// for a FIFO cannot hang a batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/result.h"

namespace orvandi::platform {

class InputFile {
 public:
  static Result<InputFile> open(const std::string& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  ~InputFile();

  // Up to `size` bytes; 0 at the end of the file. A failed read is an error
  // of its own, never taken for the end of the file.
  Result<std::size_t> read(void* data, std::size_t size);

  const std::string& path() const { return path_; }

 private:
  InputFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  void close();

  std::string path_;
  std::intptr_t handle_ = -1;  // the system's descriptor or handle; -1 for none
};

}  // namespace orvandi::platform
