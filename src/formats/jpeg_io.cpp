// SPDX-License-Identifier: MIT
#include "formats/jpeg_io.h"

#include <cerrno>
#include <cstring>

#include <jerror.h>

namespace orvandi::formats {

bool jpegWarningDamages(int code) {
  // The same verdict as the JPEG reader's.
  switch (code) {
    case JWRN_JFIF_MAJOR:      // unknown JFIF revision: the data is still baseline
    case JWRN_ADOBE_XFORM:     // unknown transform code: taken as libjpeg guesses, as djpeg does
    case JWRN_NOT_SEQUENTIAL:  // odd Ss/Se/Ah/Al in a sequential scan: read as a full scan
    case JWRN_BOGUS_ICC:       // only the ICC profile
      return false;
    default:
      return true;
  }
}

namespace {

[[noreturn]] void bail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

void onErrorExit(j_common_ptr cinfo) { bail(cinfo); }

void onMessage(j_common_ptr cinfo, int level) {
  // level < 0 is a warning; higher levels are trace messages.
  if (level < 0 && jpegWarningDamages(cinfo->err->msg_code)) bail(cinfo);
}

void onProgress(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  if (errors->stop && (*errors->stop)()) {
    errors->stopped = true;
    std::longjmp(errors->jump, 1);
  }
}

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

// Fills the buffer as far as the file allows, as fread does: fewer bytes
// only at the end of the file. Returns the bytes read, or -1 with the error
// kept. No C++ object of its own outlives it, so a longjmp of the caller
// skips no destructor.
long readSome(JpegFileSource* src) {
  std::size_t filled = 0;
  while (filled < sizeof src->buffer) {
    auto n = src->file->read(src->buffer + filled, sizeof src->buffer - filled);
    if (!n) {
      src->readError.emplace(n.error());
      return -1;
    }
    if (*n == 0) break;
    filled += *n;
  }
  return static_cast<long>(filled);
}

boolean fillInputBuffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegFileSource*>(cinfo->src);
  long n = readSome(src);
  if (n < 0) ERREXIT(cinfo, JERR_FILE_READ);
  if (n == 0) {
    if (!src->started) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);  // refused
    src->buffer[0] = 0xFF;         // should a caller go on: a fake end marker
    src->buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = static_cast<std::size_t>(n);
  src->started = true;
  return TRUE;
}

void skipInputData(j_decompress_ptr cinfo, long count) {
  auto* src = cinfo->src;
  if (count <= 0) return;
  while (count > static_cast<long>(src->bytes_in_buffer)) {
    count -= static_cast<long>(src->bytes_in_buffer);
    (*src->fill_input_buffer)(cinfo);
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

bool writeSome(JpegFileDestination* dest, std::size_t bytes) {
  if (auto written = dest->file->writeAt(dest->offset, dest->buffer, bytes); !written) {
    dest->writeError.emplace(written.error());
    return false;
  }
  dest->offset += static_cast<std::int64_t>(bytes);
  return true;
}

void initDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegFileDestination*>(cinfo->dest);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = sizeof dest->buffer;
}

boolean emptyOutputBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegFileDestination*>(cinfo->dest);
  if (!writeSome(dest, sizeof dest->buffer)) ERREXIT(cinfo, JERR_FILE_WRITE);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = sizeof dest->buffer;
  return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegFileDestination*>(cinfo->dest);
  if (!writeSome(dest, sizeof dest->buffer - dest->pub.free_in_buffer)) ERREXIT(cinfo, JERR_FILE_WRITE);
}

}  // namespace

void JpegErrors::attach(j_common_ptr cinfo) {
  cinfo->err = jpeg_std_error(&pub);
  pub.error_exit = onErrorExit;
  pub.emit_message = onMessage;
  std::memset(&progress, 0, sizeof progress);
  progress.progress_monitor = onProgress;
  cinfo->progress = &progress;
}

void JpegFileSource::attach(j_decompress_ptr cinfo, platform::InputFile& input) {
  file = &input;
  pub.init_source = initSource;
  pub.fill_input_buffer = fillInputBuffer;
  pub.skip_input_data = skipInputData;
  pub.resync_to_restart = jpeg_resync_to_restart;
  pub.term_source = termSource;
  pub.next_input_byte = nullptr;
  pub.bytes_in_buffer = 0;
  cinfo->src = &pub;
}

void JpegFileDestination::attach(j_compress_ptr cinfo, platform::AtomicFile& output) {
  file = &output;
  offset = 0;
  pub.init_destination = initDestination;
  pub.empty_output_buffer = emptyOutputBuffer;
  pub.term_destination = termDestination;
  cinfo->dest = &pub;
}

Error jpegFailure(const JpegErrors& errors, const std::optional<Error>& ioError, const std::string& path,
                  const char* step) {
  if (ioError) return *ioError;
  if (errors.stopped) return Error{path, step, "stopped", Cause::Stopped};
  if (errors.pub.msg_code == JERR_OUT_OF_MEMORY) return Error{path, step, errors.message, Cause::OutOfMemory};
  return Error{path, step, errors.message};
}

}  // namespace orvandi::formats
