// SPDX-License-Identifier: MIT
// One pair of photos composed into one output as a batch composes it, and
// everything about the result checked against djpeg's reading of the photos
// (libjpeg fed 4096 bytes at a time): a photo it refuses is refused, and
// named; a pair it decodes is written; BMP and PNG pixels are its pixels; a
// JPEG output decodes without a warning, and a lossless join holds the
// photos' own coefficients (a requantized one the first photo's). Shared by
// the fuzz targets and the test over other projects' photos.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "merge/compose.h"

namespace orvandi::fuzz {

// A photo of a pair: the path the composition opens, its bytes, and djpeg's
// decode of them (nothing where djpeg refuses it).
struct Photo {
  std::string path;
  std::vector<std::uint8_t> bytes;
  std::optional<test::Image> reference;
  int components = 0;  // in the frame, as the header read tells
};

// djpeg's decode of `bytes`: libjpeg fed 4096 bytes at a time.
std::optional<test::Image> djpegDecode(const std::vector<std::uint8_t>& bytes);

// The same photo with every quantization step of every DQT segment changed
// by one (up where it can go up, else down), done on the bytes: the same
// picture, whose join with the original must requantize.
std::vector<std::uint8_t> withOtherTables(const std::vector<std::uint8_t>& bytes);

// Where the output goes: the file operations the composition writes
// through, the path it is given, and how to take the bytes of the file
// written (not yet committed) once the composition returns.
struct OutputSink {
  const platform::FileOps* ops = nullptr;
  std::string path;
  std::function<std::vector<std::uint8_t>(merge::ComposedPair&)> take;
};

// Composes `first` and `second` (both of `size`, as the size check saw)
// into `format`, as a batch does, and checks the result; empty where all
// holds, else what is wrong.
std::string checkPair(const Photo& first, const Photo& second, formats::PixelSize size, merge::Direction direction,
                      const formats::OutputFormat& format, const OutputSink& sink);

}  // namespace orvandi::fuzz
