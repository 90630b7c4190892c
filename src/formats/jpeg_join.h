// SPDX-License-Identifier: MIT
// The pieces of the JPEG writer: a photo read through libjpeg, how two
// photos can be joined, and the markers an output keeps of the first one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "formats/image_writer.h"
#include "formats/jpeg_io.h"
#include "formats/jpeg_source.h"

namespace orvandi::formats {

// One photo open in libjpeg, its header read. Not movable: libjpeg holds
// pointers into it.
struct JpegPhoto {
  JpegDecompressor jpeg;
  jpeg_decompress_struct& cinfo = jpeg.cinfo;
  JpegErrors& errors = jpeg.errors;
  JpegFileSource source{};
  std::optional<platform::InputFile> file;
  std::string path;
  jvirt_barray_ptr* coefficients = nullptr;  // once read

  JpegPhoto() = default;
  JpegPhoto(const JpegPhoto&) = delete;
  JpegPhoto& operator=(const JpegPhoto&) = delete;

  Error failure(const char* step) const {
    Error error = jpegFailure(errors, source.readError, path, step);
    if (!source.readError && error.cause == Cause::None) error.jpeg = jpegFault(errors, cinfo);
    return error;
  }
};

// Opens `path` and reads its header, refusing what djpeg refuses whatever
// the scans (checkDecodable); `keepMarkers` saves the APP1, APP2 and COM
// markers that the output may keep.
Result<std::unique_ptr<JpegPhoto>> openJpegPhoto(const std::string& path, bool keepMarkers);

// How two photos of the same size join, as far as their headers tell:
// their own coefficients where they have the same components and sampling,
// each of its components a table, and the seam falls between whole MCUs of
// the first, else their pixels encoded anew. The join itself settles it
// once the scans are read (their tables decide between their own
// coefficients and requantized ones, and may have been defined anew
// between scans), and may still decline.
// Each photo is taken as turned by its orientation (1 to 8, see
// orientation.h), where it turns so without loss (turnsLosslessly).
// `seam` false leaves the seam's rule out (a laid-out job has its own).
JoinKind jpegJoinKind(const JpegHeader& first, const JpegHeader& second, bool sideBySide, int firstOrientation = 1,
                      int secondOrientation = 1, bool seam = true);

// How the photos of a laid-out job (OutputJob::places) join: their own
// coefficients where they are coded alike (as jpegJoinKind asks), every
// photo's blocks land on the output's MCU grid (its corner on it, and each
// side that meets another part, not the picture's edge, whole MCUs) and
// the background can be coded as flat blocks (colour photos, or grey ones
// on grey), else their pixels encoded anew.
JoinKind jpegLayoutJoinKind(const OutputJob& job);

// The photo's MCU in pixels, as libjpeg and jpegtran take it: the largest
// sampling factors' blocks, or a single block for a one-component photo
// (whose scan is never interleaved), whatever its factors.
PixelSize mcuPixels(const JpegHeader& photo);

// Whether the photo's blocks turn as `orientation` (1 to 8) says into the
// blocks of a picture of the same sampling (its factors swapped where the
// turn swaps the sides), as jpegtran's -perfect turns them: the turn may
// not move a partial MCU off the right or bottom edge, so a mirror left to
// right needs a width of whole MCUs, one top to bottom a height of them, a
// quarter turn the side it moves, a half turn and the other diagonal both,
// and a transpose none.
bool turnsLosslessly(const JpegHeader& photo, int orientation);

// Writes the markers of `first` that the output keeps (see jpeg_writer.h)
// for a picture of width x height (without its place where `noLocation`);
// call between starting the compressor and its first row.
void writeKeptMarkers(j_compress_ptr out, const jpeg_decompress_struct& first, JDIMENSION width, JDIMENSION height,
                      bool noLocation);

// The join in the DCT domain of the job's two photos, which it opens for
// their coefficients as it writes (the first keeping its markers), each
// turned as job.firstOrientation and job.secondOrientation say: its blocks
// moved to where the turn puts them, each block's coefficients turned with
// them (mirrored left to right, the odd horizontal frequencies change sign;
// top to bottom, the odd vertical ones; across the diagonal, the block and
// its quantization table are transposed), so that the join stays without
// loss. A photo that reads otherwise coded than the job's header says
// declines it.
std::unique_ptr<DirectJoin> makeCoefficientJoin(const OutputJob& job, JoinKind kind);

}  // namespace orvandi::formats
