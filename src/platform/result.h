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
  None,  // not the data's fault (see Cause)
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

// Why the system refused, in terms every system shares: each system's side
// turns its own error numbers into these.
enum class Cause : unsigned char {
  None,          // the system did not refuse: the data is at fault (see JpegFault)
  NotFound,      // no such file or folder
  NoPermission,
  IsFolder,      // a folder where a file was wanted
  NotAFolder,    // a file where a folder was wanted
  NotAFile,      // neither a file nor a folder: a pipe, a device
  InUse,         // another program holds the file
  DiskFull,
  OverQuota,
  ReadOnly,      // a read-only file system or medium
  NameTooLong,
  DiskError,     // the disk or the network failed to read or write
  OutOfMemory,
  Stopped,       // given up on at the caller's request
  TooBig,        // the output comes to more bytes than allowed (bytesNeeded, bytesAllowed)
  Other,         // see the system's own words in `reason`
};

struct Error {
  std::string file;    // the path (or name) of the file concerned
  std::string step;    // what was being done, e.g. "reading JPEG header"
  std::string reason;  // the library's or the system's own words
  Cause cause = Cause::None;
  JpegFault jpeg = JpegFault::None;  // what is wrong with the data, where the cause is None
  // Where the disk is full: the bytes the file needed and those that were
  // free, or -1 where not known.
  std::int64_t bytesNeeded = -1;
  std::int64_t bytesFree = -1;
  // bytesNeeded is only what the file had reached when the disk filled: it
  // needs at least that (a file whose size is known only once written).
  bool neededAtLeast = false;
  // Where an output may hold no more than a given size (TooBig): that size.
  std::int64_t bytesAllowed = -1;
  int code = 0;  // the system's own number (errno, or a Win32 error code), where it gave one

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
