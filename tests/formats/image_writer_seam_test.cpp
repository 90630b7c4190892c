// SPDX-License-Identifier: MIT
// The writers' shared header stands on its own: it pulls in no libjpeg
// header and names no libjpeg type nor the JPEG format's own headers, and
// a pixel writer goes by the job's description of the photos alone.
#include "formats/image_writer.h"

#ifdef JPEG_LIB_VERSION
#error "formats/image_writer.h pulls in jpeglib.h"
#endif

// Had the header named these, even only declared them, these would clash.
enum class jpeg_decompress_struct : int {};
enum class jpeg_compress_struct : int {};
namespace orvandi::formats {
enum class JpegHeader : int {};
enum class JpegDecoder : int {};
}  // namespace orvandi::formats

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

// The tests' fixtures read JPEG with libjpeg, so this file does without them.
namespace orvandi {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) {
  const auto s = path.u8string();
  return std::string(s.begin(), s.end());
}

std::vector<std::uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh folder of the test's own, removed at its end.
struct Folder {
  fs::path path;
  Folder() : path(fs::temp_directory_path() / ("orvandi-seam-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

// The chunks of a PNG file by type, each one's data.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> pngChunks(const std::vector<std::uint8_t>& png) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> chunks;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
                                 std::uint32_t{png[at + 2]} << 8 | png[at + 3];
    if (at + 12 + length > png.size()) break;
    chunks.emplace_back(std::string(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                    png.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                        std::vector<std::uint8_t>(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                                  png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length)));
    at += 12 + length;
  }
  return chunks;
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 3]} << 24;
}

// A picture written from a job whose photos do not exist: whatever of them
// the writer carries, it has from the job's description.
std::vector<std::uint8_t> written(const formats::OutputFormat& format, const formats::OutputJob& job,
                                  const fs::path& path) {
  const platform::FileOps ops = platform::FileOps::system();
  auto file = platform::AtomicFile::create(utf8(path), ops);
  EXPECT_TRUE(file);
  if (!file) return {};
  auto writer = format.start(*file, job);
  EXPECT_TRUE(writer) << (writer ? "" : writer.error().reason);
  if (!writer) return {};
  std::vector<std::uint8_t> block(static_cast<std::size_t>((*writer)->rowPitch() * job.height), 0x80);
  EXPECT_TRUE((*writer)->putRows(0, block, job.height));
  EXPECT_TRUE((*writer)->finish());
  EXPECT_TRUE(file->commit());
  return readFile(path);
}

TEST(WriterSeam, PixelWritersCarryTheJobsMetadataWithoutOpeningThePhotos) {
  Folder dir;
  formats::OutputJob job{utf8(dir.path / "missing-a.jpg"), utf8(dir.path / "missing-b.jpg"), true,
                         8, 4};
  for (auto& photo : job.photos) photo = {{4, 4}, 3, formats::ColorSpace::YCbCr, false};
  // A made-up profile and EXIF: a writer copies them, it does not read them.
  job.metadata.icc = std::vector<std::uint8_t>(300, 0x5a);
  job.metadata.exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
  job.metadata.density = formats::PixelDensity{11811, 5906};  // 300 and 150 dpi

  for (const formats::OutputFormat* format : formats::outputFormats()) {
    if (format->name() == "png") {
      const auto png = written(*format, job, dir.path / "out.png");
      std::optional<std::vector<std::uint8_t>> exif, phys;
      bool icc = false;
      for (const auto& [type, data] : pngChunks(png)) {
        if (type == "eXIf") exif = data;
        if (type == "pHYs") phys = data;
        icc = icc || type == "iCCP";
      }
      EXPECT_TRUE(icc);
      EXPECT_EQ(exif, job.metadata.exif);
      ASSERT_TRUE(phys);
      EXPECT_EQ(*phys, (std::vector<std::uint8_t>{0, 0, 0x2e, 0x23, 0, 0, 0x17, 0x12, 1}));
    } else if (format->name() == "bmp") {
      const auto bmp = written(*format, job, dir.path / "out.bmp");
      ASSERT_GE(bmp.size(), 54u);
      EXPECT_EQ(le32(bmp, 38), 11811u);
      EXPECT_EQ(le32(bmp, 42), 5906u);
    }
  }

  // None carried where the job carries none: no chunk of it, BMP's own 96 dpi.
  job.metadata = {};
  for (const auto& [type, data] : pngChunks(written(*formats::findOutputFormat("png"), job, dir.path / "bare.png"))) {
    EXPECT_TRUE(type != "iCCP" && type != "eXIf" && type != "pHYs") << type;
  }
  const auto bare = written(*formats::findOutputFormat("bmp"), job, dir.path / "bare.bmp");
  ASSERT_GE(bare.size(), 54u);
  EXPECT_EQ(le32(bare, 38), 3780u);
}

}  // namespace
}  // namespace orvandi
