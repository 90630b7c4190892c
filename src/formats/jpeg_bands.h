// SPDX-License-Identifier: MIT
// A JPEG encoded from coefficients in bands of MCU rows on several threads:
// Huffman statistics gathered band by band for one set of optimized tables,
// each band encoded on its own with a restart marker at every MCU row, and
// the bands' entropy-coded data joined into one baseline scan. The
// coefficients are a picture's held whole, or bands kept as small JPEG files
// of their own and read back one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "formats/image_writer.h"
#include "formats/jpeg_io.h"

namespace orvandi::formats {

// The blocks of the picture to write: block (x, y) of component c is
// left[y][x] where x < split, else right[y][x - split].
struct BandedPicture {
  struct Component {
    JDIMENSION wide = 0, tall = 0;  // in blocks, at the picture's size
    JDIMENSION split = 0;
    std::vector<JBLOCKROW> left, right;
    const JCOEF* block(JDIMENSION x, JDIMENSION y) const {
      return x < split ? left[y][x] : right[y][x - split];
    }
  };
  const jpeg_decompress_struct* like = nullptr;  // whose parameters and markers the output takes
  JDIMENSION width = 0, height = 0;
  std::vector<Component> components;
};

// What writeInBands holds beside the picture's blocks, at most, for a
// picture of width x height whose `components` are sampled as `like` says
// (the first photo's coding), on `threads` threads: the bands being encoded
// (each its compressor and its blocks' coefficient arrays), the bytes of
// the bands not yet written, and the Huffman statistics.
std::int64_t bandsMemoryBytes(std::int64_t width, std::int64_t height, const JpegCoding& like, int components,
                              unsigned threads);

// Writes `picture` into `file` on this thread and those it can borrow from
// `spare` (if any); `stop` is asked before each band. Errors name `file`;
// blocks or parameters that baseline coding cannot hold as they are (a
// coefficient out of its range, a sampling too large for one interleaved
// scan) decline the join.
Result<JoinOutcome> writeInBands(const BandedPicture& picture, platform::AtomicFile& file,
                                 platform::SpareThreads* spare, const std::function<bool()>& stop);

// A picture kept as the JPEG files of its bands, top down: each band whole
// iMCU rows of it, `imcuRowsPerBand` of them (the last one what is left),
// all at the same parameters, as libjpeg's compressor writes them with any
// Huffman tables.
struct StoredBands {
  const jpeg_decompress_struct* markers = nullptr;  // whose kept markers the output takes (see writeKeptMarkers)
  JDIMENSION width = 0, height = 0;
  JDIMENSION imcuRowsPerBand = 1;
  std::vector<std::vector<JOCTET>> bands;  // each one's bytes go once its blocks are read for the output
};

// Writes `stored` into `file` as writeInBands writes a picture, the blocks
// being the bands' own: each band read back once for the statistics and
// once to be encoded, on this thread and those it can borrow from `spare`
// (if any); `stop` is asked before each band. Errors name `file`.
Result<void> writeStoredBands(StoredBands& stored, platform::AtomicFile& file, platform::SpareThreads* spare,
                              const std::function<bool()>& stop);

}  // namespace orvandi::formats
