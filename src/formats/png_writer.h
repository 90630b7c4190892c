// SPDX-License-Identifier: MIT
// 8-bit PNG, RGB or (when both photos are grayscale) gray: the signature,
// IHDR, the rows filtered row by row (each with the filter whose bytes have
// the smallest sum of absolute values) and deflated into one zlib stream
// that IDAT chunks carry, and IEND. The rows go out as they come: they are
// cut into segments of whole rows that spare threads deflate at once, each
// on its own (libdeflate), and the segments' deflate streams are joined in
// order into the one stream: each but the last has its last block's final
// bit cleared and ends on an empty stored block, which brings it to a byte
// boundary; their checksums are combined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "formats/image_writer.h"
#include "platform/result.h"

namespace orvandi::formats {

// PNG's sides are unsigned 32-bit numbers that must stay below 2^31.
inline constexpr std::int64_t kMaxPngSide = 0x7fffffff;
// A filtered RGB row (three bytes a pixel and the filter's) may be a segment
// alone, whose checksum zlib combines with the others' given its length in a
// signed long (32-bit on Windows).
inline constexpr std::int64_t kMaxPngWidth = (0x7fffffff - 1) / 3;

// Refuses what a PNG, or the writer's arithmetic, cannot hold; `path` names
// the output in the error.
Result<void> checkPngSize(std::int64_t width, std::int64_t height, const std::string& path);

// R, G, B pixels, rows only one after another from the top.
const OutputFormat& pngFormat();

// The same format cutting the rows into segments of about `segmentBytes`
// filtered bytes (at least a row each) in place of 256 KiB: small segments
// show how segments join.
std::unique_ptr<OutputFormat> makePngFormat(std::size_t segmentBytes);

}  // namespace orvandi::formats
