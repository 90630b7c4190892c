// SPDX-License-Identifier: MIT
#include "platform/input_file.h"

#include <utility>

namespace orvandi::platform {

// What is the same on every system; opening, reading and closing are each
// system's own.

InputFile::InputFile(InputFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

InputFile::~InputFile() { close(); }

}  // namespace orvandi::platform
