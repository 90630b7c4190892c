// SPDX-License-Identifier: MIT
// What the formats say of a picture whatever codes it: its size, the order
// of a pixel's colours, its colour space, and what of a photo an output
// carries beside the pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orvandi::formats {

struct PixelSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The colours of a decoded pixel, in the order they come in memory.
enum class PixelOrder { Bgr, Rgb };

// How the pictures of a pair are merged: as their files store the pixels,
// or turned as their EXIF orientation says, as viewers show them.
enum class Orientation { Stored, Shown };

// The colour space a picture is coded in.
enum class ColorSpace { Unknown, Gray, Rgb, YCbCr, Cmyk, Ycck };

// Pixels per metre across and down.
struct PixelDensity {
  std::uint32_t x = 0, y = 0;
  bool operator==(const PixelDensity&) const = default;
};

// What an output carries of its first photo beside the pixels, made fit
// for the output: its ICC profile where that describes the colour space the
// output is coded in, its EXIF edited for the joined picture (orientation
// 1, the picture's size, the thumbnail left out, the place left out where
// asked), and its density.
struct PhotoMetadata {
  std::vector<std::uint8_t> icc;   // the whole profile; empty for none
  std::vector<std::uint8_t> exif;  // the TIFF structure, "Exif\0\0" not included; empty for none
  std::optional<PixelDensity> density;
  bool operator==(const PhotoMetadata&) const = default;
};

}  // namespace orvandi::formats
