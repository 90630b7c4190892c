// SPDX-License-Identifier: MIT
// Other projects' test photos (tests/photos, see its README.md: progressive,
// arithmetic, CMYK, odd sampling and sizes, EXIF and ICC, restart markers,
// damaged ones) through every output format, side by side and one above the
// other: each photo with itself and with a copy whose quantization steps all
// differ by one, in both orders. The fuzz targets' checks (join_oracle.h):
// djpeg's verdict, its pixels in BMP and PNG, a JPEG that decodes without a
// warning and a lossless join that keeps the photos' coefficients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "join_oracle.h"
#include "formats/image_writer.h"

namespace orvandi::formats {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> photos() {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(test::u8(ORVANDI_TEST_PHOTOS))) {
    std::string extension = entry.path().extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".jpg" || extension == ".jpeg") found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

class OtherPhotos : public testing::TestWithParam<fs::path> {};

TEST(OtherPhotosFolder, HoldsPhotos) { EXPECT_GE(photos().size(), 10u) << ORVANDI_TEST_PHOTOS; }

TEST_P(OtherPhotos, EveryFormatAgreesWithDjpeg) {
  const test::TempDir dir;
  const std::vector<std::uint8_t> bytes = test::readFile(GetParam());
  auto photoAt = [&](const char* name, std::vector<std::uint8_t> content) {
    const fs::path path = dir.path() / name;
    test::writeFile(path, content);
    fuzz::Photo photo{test::utf8(path), std::move(content), std::nullopt, 0};
    photo.reference = fuzz::djpegDecode(photo.bytes);
    return photo;
  };
  const fuzz::Photo photo = photoAt("a.jpg", bytes);
  const fuzz::Photo copy = photoAt("b.jpg", fuzz::withOtherTables(bytes));
  auto header = readJpegHeader(photo.path);
  if (!header) {
    // What the size check refuses never reaches a composition; djpeg refuses it too.
    EXPECT_FALSE(photo.reference) << header.error().message();
    return;
  }
  const auto copyHeader = readJpegHeader(copy.path);
  ASSERT_TRUE(copyHeader) << copyHeader.error().message();
  ASSERT_EQ(copyHeader->size, header->size);
  fuzz::Photo first = photo, second = copy;
  first.components = second.components = header->components;
  ASSERT_NE(first.bytes, second.bytes) << "the copy has the same tables";

  const platform::FileOps ops = platform::FileOps::system();
  for (const OutputFormat* format : outputFormats()) {
    fuzz::OutputSink sink;
    sink.ops = &ops;
    sink.path = test::utf8(dir.path() / ("out" + std::string(format->extension())));
    sink.take = [&](merge::ComposedPair& pair) {
      EXPECT_TRUE(pair.file->commit());
      const auto written = test::readFile(test::u8(sink.path));
      fs::remove(test::u8(sink.path));
      return written;
    };
    const std::pair<const fuzz::Photo*, const fuzz::Photo*> pairs[] = {
        {&first, &first}, {&first, &second}, {&second, &first}};
    for (const auto& [a, b] : pairs) {
      for (merge::Direction direction : {merge::Direction::Horizontal, merge::Direction::Vertical}) {
        EXPECT_EQ(fuzz::checkPair(*a, *b, header->size, direction, *format, sink), "")
            << (a == &first ? "the photo" : "its copy") << " with " << (b == &first ? "the photo" : "its copy");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Photos, OtherPhotos, testing::ValuesIn(photos()),
                         [](const testing::TestParamInfo<fs::path>& info) {
                           std::string name = info.param.stem().string();
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace orvandi::formats
