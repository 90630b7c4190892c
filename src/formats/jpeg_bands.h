// SPDX-License-Identifier: MIT
// A JPEG encoded from coefficients in bands of MCU rows on several threads:
// Huffman statistics gathered band by band for one set of optimized tables,
// each band encoded on its own with a restart marker at every MCU row, and
// the bands' entropy-coded data joined into one baseline scan.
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

// Writes `picture` into `file` on this thread and those it can borrow from
// `spare` (if any); `stop` is asked before each band. Errors name `file`;
// blocks or parameters that baseline coding cannot hold as they are (a
// coefficient out of its range, a sampling too large for one interleaved
// scan) decline the join.
Result<JoinOutcome> writeInBands(const BandedPicture& picture, platform::AtomicFile& file,
                                 platform::SpareThreads* spare, const std::function<bool()>& stop);

}  // namespace orvandi::formats
