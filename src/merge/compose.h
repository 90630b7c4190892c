// One pair composed into one BMP file, streamed row by row: both pictures
// are decoded straight into the rows of the output, so memory grows with a
// row, not with a picture.
#pragma once

#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "merge/pairing.h"
#include "platform/atomic_file.h"
#include "platform/jpeg_decoder.h"

namespace orvandi::merge {

// The top-left corner of a composition, rows top-down, B, G, R.
struct PairPreview {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgr;
};

struct PairJob {
  std::string firstPath;
  std::string secondPath;
  std::string outputPath;
  platform::PixelSize size;  // what the size check saw for every picture
  Direction direction = Direction::Horizontal;
};

struct ComposeOptions {
  const platform::FileOps* fileOps = nullptr;
  platform::PixelSize preview;                    // how much of the corner to keep; 0 x 0 for none
  std::function<bool()> abandoned;               // asked between blocks of rows
  // The rows of a pair go through two sets of blocks of about this size in
  // all (one set is written while the other fills); larger blocks mean
  // fewer, larger writes, which the kernel takes much more cheaply.
  std::int64_t blockBytes = 1 << 20;
};

// A pair written out but not yet given its name (see AtomicFile::commit), or
// what went wrong. Neither means the pair was abandoned; nothing then remains.
struct ComposedPair {
  std::optional<platform::AtomicFile> file;
  std::optional<PairFailure> failure;
  PairPreview preview;
};

ComposedPair composePair(const PairJob& job, const ComposeOptions& options);

}  // namespace orvandi::merge
