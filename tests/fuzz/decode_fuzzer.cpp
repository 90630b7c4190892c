// SPDX-License-Identifier: MIT
// Arbitrary bytes as a JPEG: the header read, then the streaming decode of a
// pair made of that picture into the rows of a BMP file. Every write must
// land inside the file that the layout promises, and the verdict must be
// djpeg's: libjpeg read as djpeg reads (4096 bytes at a time through stdio)
// is the oracle. Whatever is merged is exactly its decode, a picture that it
// refuses is never merged, and one that it decodes is never refused as bad
// data.
#include <unistd.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "merge/compose.h"
#include "formats/bmp_writer.h"
#include "formats/jpeg_decoder.h"

namespace {

// Large enough for every kind of picture, small enough to keep runs fast.
constexpr std::int64_t kMaxPixels = 1 << 22;

struct MemoryFile {
  int fd = ::memfd_create("orvandi-fuzz", 0);
  ~MemoryFile() { ::close(fd); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
};

// The oracle's decode as B, G, R rows (CMYK converted as djpeg converts
// it, R = C * K / 255); nothing where it refuses the picture.
std::optional<std::vector<std::uint8_t>> referenceDecode(const std::uint8_t* data, std::size_t size) {
  FILE* file = ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (!file) __builtin_trap();
  auto image = orvandi::test::decodeAsDjpeg(file);
  std::fclose(file);
  if (!image) return std::nullopt;
  if (image->channels == 3) return std::move(image->pixels);
  std::vector<std::uint8_t> bgr(image->pixels.size() / 4 * 3);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      orvandi::test::referenceBgr(*image, x, y, bgr.data() + (static_cast<std::size_t>(y) * image->width + x) * 3);
    }
  }
  return bgr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvandi;
  static const MemoryFile input;
  static const MemoryFile output;
  if (::ftruncate(input.fd, 0) != 0 || ::pwrite(input.fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  auto header = formats::readJpegHeader(input.path());
  if (!header) return 0;
  const formats::PixelSize picture = header->size;
  const std::int64_t pixels = std::int64_t{picture.width} * picture.height;
  if (pixels <= 0 || pixels > kMaxPixels) return 0;

  std::optional<std::optional<std::vector<std::uint8_t>>> reference;  // computed once, where needed
  for (merge::Direction direction : {merge::Direction::Horizontal, merge::Direction::Vertical}) {
    const merge::MergedSize merged = merge::mergedSize(picture, direction);
    auto layout = formats::BmpLayout::forSize(merged.width, merged.height, "fuzz.bmp");
    if (!layout) continue;
    std::vector<std::uint8_t> file(static_cast<std::size_t>(layout->fileBytes));
    // The output is a memory file of this process, emptied for each run
    // (never a file that other processes share, whose lock they would queue on).
    platform::FileOps ops = platform::FileOps::system();
    ops.createUnnamed = [](const std::string&, platform::FileHandle* out) -> platform::SystemCode {
      if (::ftruncate(output.fd, 0) != 0) return static_cast<platform::SystemCode>(errno);
      *out = ::dup(output.fd);
      return *out < 0 ? static_cast<platform::SystemCode>(errno) : 0;
    };
    ops.write = [&file](platform::FileHandle, const void* bytes, std::size_t n, std::int64_t offset,
                        std::size_t* written) -> platform::SystemCode {
      if (offset < 0 || static_cast<std::size_t>(offset) + n > file.size()) __builtin_trap();
      std::memcpy(file.data() + offset, bytes, n);
      *written = n;
      return 0;
    };
    merge::ComposeOptions options;
    options.fileOps = &ops;
    options.preview = {16, 16};
    options.blockBytes = 64 << 10;
    // As stored, the oracle's pixels (the turns have tests of their own).
    merge::PairJob job{input.path(), input.path(), "fuzz.bmp", picture, direction, &formats::bmpFormat(),
                       formats::Orientation::Stored};
    merge::ComposedPair pair = merge::composePair(job, options);
    if (pair.failure) {
      const Error& error = pair.failure->error;
      if (error.reason.empty()) __builtin_trap();  // failures say why
      if (pair.failure->kind != merge::PairFailure::Kind::ReadPicture || error.jpeg == JpegFault::None) continue;
      if (!reference) reference = referenceDecode(data, size);
      if (*reference) __builtin_trap();  // refused as bad data what djpeg decodes
      continue;
    }
    if (!pair.file) __builtin_trap();  // neither written nor failed, though nothing asked it to stop

    // Merged: djpeg's decode must agree, pixel for pixel, with the first picture.
    if (!reference) reference = referenceDecode(data, size);
    if (!*reference) __builtin_trap();  // merged what djpeg refuses
    const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * 3;
    for (int y = 0; y < picture.height; ++y) {
      const std::uint8_t* got = file.data() + layout->rowOffset(y);
      if (std::memcmp(got, (*reference)->data() + y * rowBytes, rowBytes) != 0) __builtin_trap();
    }
  }
  return 0;
}
