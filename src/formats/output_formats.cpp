// SPDX-License-Identifier: MIT
#include <array>

#include "formats/bmp_writer.h"
#include "formats/image_writer.h"
#include "formats/jpeg_writer.h"
#include "formats/png_writer.h"

namespace orvandi::formats {

std::span<const OutputFormat* const> outputFormats() {
  // A new format is a writer of its own and a line here.
  static const std::array<const OutputFormat*, 3> formats{&bmpFormat(), &jpegFormat(), &pngFormat()};
  return formats;
}

const OutputFormat* findOutputFormat(std::string_view name) {
  for (const OutputFormat* format : outputFormats()) {
    if (format->name() == name) return format;
  }
  return nullptr;
}

}  // namespace orvandi::formats
