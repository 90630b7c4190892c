// SPDX-License-Identifier: MIT
// JPEG output: two photos joined in the DCT domain where their blocks line
// up (their own coefficients, at the greatest common divisors of their
// quantization tables' steps where these differ, or, asked for, the second
// one's brought to the first one's tables; a photo turned as shown where the
// turn moves no partial MCU, its blocks turned with it), else their decoded
// rows encoded anew at the first photo's tables and sampling as it is shown
// (across its diagonal where it turns so), a band of rows at a time as they come (never
// the whole picture in memory). Baseline Huffman coding with optimized tables
// either way; the first photo's ICC profile (where it describes the output's
// colour space), EXIF (turned upright, its sizes updated, its thumbnail
// unlinked) and comments are kept.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/image_writer.h"

namespace orvandi::formats {

// libjpeg takes no side longer than this (a little under 64 Ki).
inline constexpr std::int64_t kMaxJpegSide = 65500;

const OutputFormat& jpegFormat();

// About the bytes that the JPEG output of `job` holds in memory where it is
// encoded anew from the composition's rows (beside the photos' decoders):
// the bands kept as small JPEG files until the end, about the output's
// size, and the bands being encoded. Reads the photos' headers.
std::int64_t reencodeMemoryBytes(const OutputJob& job);

// The first photo's EXIF block (an APP1 segment's data, "Exif\0\0" first)
// made fit for a joined picture of width x height pixels: the orientation
// upright, the pixel sizes updated, the thumbnail (which shows the one photo)
// unlinked, and its bytes cut off where they end the block after everything
// else it uses. An orientation (in IFD0 or the Exif IFD) that reads as a
// number is set upright in whatever type holds 1 (a SHORT where its own does
// not); a pointer to an IFD that cannot be read (a table or a value outside
// the block, a loop) is taken out, that IFD with it, and the rest kept.
// Empty where IFD0 itself cannot be read with confidence or an orientation is
// no single number, and the block is then better dropped.
// With `noLocation` the place is left out too: each pointer to a GPS IFD
// taken out of its IFD and the GPS IFDs' bytes zeroed.
std::vector<std::uint8_t> exifForJoin(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                                      std::uint32_t height, bool noLocation = false);

}  // namespace orvandi::formats
