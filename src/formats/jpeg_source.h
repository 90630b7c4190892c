// SPDX-License-Identifier: MIT
// What the JPEG format alone sees of an output's photos: their headers and
// the first one's open decoder, which the job carries without the other
// writers seeing any of it.
#pragma once

#include "formats/image_writer.h"
#include "formats/jpeg_decoder.h"

namespace orvandi::formats {

struct JpegSource {
  // The photos' headers as the pair read them, for the join and the
  // re-encoder (their coding decides between them; they open the photos for
  // their tables, markers and coefficients); a header of no components
  // where none was read, which the format then reads itself.
  JpegHeader first{};
  JpegHeader second{};
  // The first photo's decoder as start() is called, whose tables and
  // markers the re-encoder takes (keepsMarkers()); null where none is open.
  const jpeg_decompress_struct* firstPhoto = nullptr;
};

// The job's JPEG view of its photos; headers of no components and no
// decoder where it carries none.
inline const JpegSource& jpegSource(const OutputJob& job) {
  static const JpegSource none{};
  return job.jpeg ? *job.jpeg : none;
}

}  // namespace orvandi::formats
