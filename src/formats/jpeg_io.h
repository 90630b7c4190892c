// SPDX-License-Identifier: MIT
// libjpeg's ends, for the JPEG reader and writer: a source that reads a photo through
// InputFile with the decoder's verdict on warnings, a destination that
// writes through an AtomicFile, and an error manager that jumps back to the
// caller's setjmp with the library's message kept.
#pragma once

#include <csetjmp>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "platform/atomic_file.h"
#include "platform/input_file.h"
#include "platform/result.h"

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace orvandi::formats {

// Whether a libjpeg warning means the pixels may not be what the encoder
// meant (the JPEG reader refuses those, and so does the writer's reading).
bool jpegWarningDamages(int code);

// A longjmp target for libjpeg's errors, refused warnings and stop requests.
struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  const std::function<bool()>* stop = nullptr;  // asked by the progress monitor
  bool stopped = false;
  jpeg_progress_mgr progress;

  // Makes `cinfo` report through this; stop requests are heeded once
  // watchStop() has set `stop`.
  void attach(j_common_ptr cinfo);
};

// Reads `file` for libjpeg as djpeg's stdio source does: 4096 bytes at a
// time, each read as full as the file allows. libjpeg-turbo's Huffman decoder
// takes a faster path, which passes over an invalid code in silence and reads
// the end of a scan differently, whenever more bytes are buffered: only reads
// of exactly this size give a damaged photo djpeg's verdict. A failed read
// is kept apart from the end of the file, which is a refused warning.
struct JpegFileSource {
  jpeg_source_mgr pub;
  platform::InputFile* file = nullptr;
  std::optional<Error> readError;
  bool started = false;
  JOCTET buffer[4096];

  void attach(j_decompress_ptr cinfo, platform::InputFile& input);
};

// Writes libjpeg's output into `file` from its start, in 64 KiB writes.
struct JpegFileDestination {
  jpeg_destination_mgr pub;
  platform::AtomicFile* file = nullptr;
  std::int64_t offset = 0;
  std::optional<Error> writeError;
  JOCTET buffer[64 << 10];

  void attach(j_compress_ptr cinfo, platform::AtomicFile& output);
};

// The error of a libjpeg call that jumped back: a failed read or write as
// the system told it, a stop as Cause::Stopped, out of memory as Cause::OutOfMemory, and
// anything else in the library's words, naming `path`.
Error jpegFailure(const JpegErrors& errors, const std::optional<Error>& ioError, const std::string& path,
                  const char* step);

}  // namespace orvandi::formats
