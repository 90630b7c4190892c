// SPDX-License-Identifier: MIT
#include <algorithm>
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

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

const OutputFormat* findOutputFormat(std::string_view name) {
  // By its name or by what users call it ("jpg", "JPEG"), in any letter case.
  for (const OutputFormat* format : outputFormats()) {
    if (sameLetters(format->name(), name) || sameLetters(format->label(), name)) return format;
  }
  return nullptr;
}

}  // namespace orvandi::formats
