// SPDX-License-Identifier: MIT
#include <algorithm>
#include <array>

#include "formats/bmp_writer.h"
#include "formats/image_writer.h"
#include "formats/jpeg_writer.h"
#include "formats/png_writer.h"
#include "platform/ascii.h"

namespace orvandi::formats {
namespace {

struct Entry {
  const OutputFormat& (*format)();
  FormatWords words;
};

// A new format is a writer of its own and a line here: the default first.
constexpr std::array<Entry, 3> kEntries{{
    {&bmpFormat, {"BMP 图片", "BMP 图片", "BMP"}},
    {&jpegFormat,
     {"JPEG 图片（能无损拼接时不重新编码，保存在子文件夹“合并”中）", "JPEG 图片，能无损拼接时不重新编码",
      "JPEG, joined without re-encoding where the photos allow it"}},
    {&pngFormat, {"PNG 图片", "PNG 图片，无损压缩", "PNG, compressed without loss"}},
}};

bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return platform::asciiLower(x) == platform::asciiLower(y);
         });
}

}  // namespace

std::span<const OutputFormat* const> outputFormats() {
  static const std::array<const OutputFormat*, kEntries.size()> formats = [] {
    std::array<const OutputFormat*, kEntries.size()> all{};
    std::transform(kEntries.begin(), kEntries.end(), all.begin(), [](const Entry& e) { return &e.format(); });
    return all;
  }();
  return formats;
}

const FormatWords& OutputFormat::words() const {
  // By name, so that a format made apart (a test's PNG with small segments)
  // has the words of its kind.
  for (const Entry& entry : kEntries) {
    if (entry.format().name() == name()) return entry.words;
  }
  static constexpr FormatWords kNone{};
  return kNone;
}

const OutputFormat* findOutputFormat(std::string_view name) {
  // By its name or by what users call it ("jpg", "JPEG"), in any letter case.
  for (const OutputFormat* format : outputFormats()) {
    if (sameLetters(format->name(), name) || sameLetters(format->label(), name)) return format;
  }
  return nullptr;
}

}  // namespace orvandi::formats
