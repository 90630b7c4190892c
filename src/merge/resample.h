// SPDX-License-Identifier: MIT
// A photo's rows brought down to another size as they stream: a Lanczos
// filter of three lobes, sampled at the pixels' centres, across each row
// then down the columns, in 8-bit steps with the weights in fixed point (as
// the image libraries that users compare with do it), over a window of rows
// that slides down the photo.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "formats/jpeg_decoder.h"
#include "platform/result.h"

namespace orvandi::merge {

// The weights of each output pixel along one side: output pixel i takes
// the input pixels first[i] .. first[i] + count[i] - 1.
struct ResampleWeights {
  int taps = 0;  // weights kept per output pixel
  std::vector<int> first;
  std::vector<int> count;
  std::vector<std::int32_t> weights;  // taps per output pixel, in fixed point

  static ResampleWeights lanczos3(int from, int to);
};

class Resampler {
 public:
  // Takes the next input row (its width * 3 bytes) into the given place.
  using Source = std::function<Result<void>(std::uint8_t* row)>;

  // Three bytes a pixel, in whatever order.
  Resampler(formats::PixelSize from, formats::PixelSize to);

  // What it holds: its window of rows, the input row and the weights.
  static std::int64_t memoryBytes(formats::PixelSize from, formats::PixelSize to);

  // The libjpeg reduction (1, 2, 4 or 8) that a photo of `stored` pixels,
  // to be drawn at `to`, is best decoded at first: the largest that leaves
  // it at least twice `to` on both sides.
  static int reductionFor(formats::PixelSize stored, formats::PixelSize to);

  // The next rows.size() output rows, taking input rows from `source` as
  // they are needed; the call that makes the last row takes every input
  // row that is left.
  Result<void> readRows(std::span<std::uint8_t* const> rows, const Source& source);

 private:
  void across(const std::uint8_t* in, std::uint8_t* out) const;

  formats::PixelSize from_, to_;
  ResampleWeights across_, down_;
  int window_ = 0;                  // rows kept, each to_.width * 3 bytes
  std::vector<std::uint8_t> rows_;  // input row r resampled across at r % window_
  std::vector<std::uint8_t> input_;
  std::vector<std::int32_t> sums_;  // an output row's sums down the window
  int read_ = 0;  // input rows taken
  int made_ = 0;  // output rows made
};

}  // namespace orvandi::merge
