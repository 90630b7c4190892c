// SPDX-License-Identifier: MIT
// 24-bit BMP: BITMAPFILEHEADER, BITMAPINFOHEADER, then the rows bottom-up,
// each padded with zeros to a multiple of 4 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "formats/image_writer.h"
#include "platform/result.h"

namespace orvandi::formats {

inline constexpr std::int64_t kBmpHeaderBytes = 14 + 40;
// Many readers take the size fields as signed 32-bit numbers.
inline constexpr std::int64_t kMaxBmpFileBytes = 0x7fffffff;

struct BmpLayout {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t stride = 0;  // bytes per row, padding included
  std::int64_t fileBytes = 0;
  // The density the header tells, pixels per metre: 96 dpi unless the
  // first photo tells its own.
  std::uint32_t xPerMetre = 3780, yPerMetre = 3780;

  // Refuses sizes that are empty or whose file would exceed kMaxBmpFileBytes;
  // `path` names the file in the error.
  static Result<BmpLayout> forSize(std::int64_t width, std::int64_t height, const std::string& path);

  std::int64_t imageBytes() const { return stride * height; }
  // Where the row `y` (0 = top of the picture) starts in the file.
  std::int64_t rowOffset(std::int64_t y) const {
    return kBmpHeaderBytes + (height - 1 - y) * stride;
  }
  std::array<std::uint8_t, kBmpHeaderBytes> header() const;
};

// B, G, R pixels; rows may come in any order, each written where it belongs.
const OutputFormat& bmpFormat();

}  // namespace orvandi::formats
