// SPDX-License-Identifier: MIT
// Errors as values: every failure names the file, the step that failed and why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace orvandi {

// What is wrong with a picture's data, in words of no library, so that each
// front end can say it in its own.
enum class JpegFault : unsigned char {
  None,  // not the data's fault (see sysErrno)
  Empty,
  NotJpeg,
  Truncated,
  Damaged,
  // Valid JPEG of a kind that libjpeg does not decode:
  TwelveBit,
  Lossless,
  Hierarchical,
  Dnl,       // the height given by a DNL marker after the first scan
  TooLarge,  // wider or higher than libjpeg's 65500 pixels
};

struct Error {
  std::string file;    // the path (or name) of the file concerned
  std::string step;    // what was being done, e.g. "reading JPEG header"
  std::string reason;  // the library's or the system's own words
  // errno where the system refused (on Windows the errno value matching
  // the Win32 code, or -2 - code for one without any); kNotAFile for a name
  // that is not a regular file (a pipe, a device); 0 where the data itself
  // is at fault.
  int sysErrno = 0;
  JpegFault jpeg = JpegFault::None;  // what is wrong with the data, where sysErrno is 0
  // Where the disk is full: the bytes the file needed and those that were
  // free, or -1 where not known.
  std::int64_t bytesNeeded = -1;
  std::int64_t bytesFree = -1;

  static constexpr int kNotAFile = -1;

  // "photos/a.jpg": reading JPEG header: Not a JPEG file: starts with 0x89 0x50
  std::string message() const { return '"' + file + "\": " + step + ": " + reason; }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace orvandi
