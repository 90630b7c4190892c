// SPDX-License-Identifier: MIT
#include "formats/bmp_writer.h"

#include <algorithm>
#include <optional>


namespace orvandi::formats {
namespace {

void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v & 0xffff);
  put16(p + 2, v >> 16);
}

}  // namespace

Result<BmpLayout> BmpLayout::forSize(std::int64_t width, std::int64_t height,
                                     const std::string& path) {
  if (width <= 0 || height <= 0) {
    return Error{path, "laying out BMP", "the picture has no pixels"};
  }
  BmpLayout l;
  l.width = width;
  l.height = height;
  l.stride = (width * 3 + 3) / 4 * 4;
  // Both factors are below 2^32 here (JPEG sides are 16-bit), so the product fits.
  l.fileBytes = kBmpHeaderBytes + l.stride * height;
  if (l.fileBytes > kMaxBmpFileBytes) {
    return Error{path, "laying out BMP",
                 std::to_string(width) + " x " + std::to_string(height) + " pixels make a file of " +
                     std::to_string(l.fileBytes) + " bytes, more than a BMP file can hold (" +
                     std::to_string(kMaxBmpFileBytes) + ")"};
  }
  return l;
}

std::array<std::uint8_t, kBmpHeaderBytes> BmpLayout::header() const {
  std::array<std::uint8_t, kBmpHeaderBytes> h{};
  std::uint8_t* p = h.data();
  // BITMAPFILEHEADER
  p[0] = 'B';
  p[1] = 'M';
  put32(p + 2, static_cast<std::uint32_t>(fileBytes));         // bfSize
  put32(p + 6, 0);                                             // bfReserved1, bfReserved2
  put32(p + 10, static_cast<std::uint32_t>(kBmpHeaderBytes));  // bfOffBits
  // BITMAPINFOHEADER
  put32(p + 14, 40);                                            // biSize
  put32(p + 18, static_cast<std::uint32_t>(width));             // biWidth
  put32(p + 22, static_cast<std::uint32_t>(height));            // biHeight > 0: bottom-up
  put16(p + 26, 1);                                             // biPlanes
  put16(p + 28, 24);                                            // biBitCount
  put32(p + 30, 0);                                             // biCompression = BI_RGB
  put32(p + 34, static_cast<std::uint32_t>(imageBytes()));      // biSizeImage
  put32(p + 38, xPerMetre);                                     // biXPelsPerMeter
  put32(p + 42, yPerMetre);                                     // biYPelsPerMeter
  put32(p + 46, 0);                                             // biClrUsed
  put32(p + 50, 0);                                             // biClrImportant
  return h;
}

namespace {

class BmpWriter final : public ImageWriter {
 public:
  BmpWriter(platform::AtomicFile& file, const BmpLayout& layout) : file_(file), layout_(layout) {}

  std::int64_t rowPitch() const override { return layout_.stride; }

  // Each block holds its rows bottom-up, as the file does.
  std::int64_t rowOffset(std::int64_t j, std::int64_t rows) const override { return (rows - 1 - j) * layout_.stride; }

  // The block goes out in one write, where its bottom row belongs.
  Result<void> putRows(std::int64_t top, std::span<std::uint8_t> block, std::int64_t rows) override {
    return file_.writeAt(layout_.rowOffset(top + rows - 1), block.data(),
                         static_cast<std::size_t>(layout_.stride) * static_cast<std::size_t>(rows));
  }

  Result<void> finish() override { return {}; }

 private:
  platform::AtomicFile& file_;
  const BmpLayout layout_;
};

class BmpFormat final : public OutputFormat {
 public:
  std::string_view name() const override { return "bmp"; }
  std::string_view label() const override { return "BMP"; }
  std::string_view extension() const override { return ".bmp"; }
  PixelOrder pixelOrder() const override { return PixelOrder::Bgr; }
  bool acceptsAnyOrder() const override { return true; }
  Limit limit() const override { return {Limit::Of::FileBytes, kMaxBmpFileBytes}; }

  Result<void> checkSize(std::int64_t width, std::int64_t height, const std::string& path) const override {
    auto layout = BmpLayout::forSize(width, height, path);
    if (!layout) return layout.error();
    return {};
  }

  // The first photo's EXIF may tell its density.
  bool keepsMarkers() const override { return true; }

  // Each block goes into the file as it is: the writer keeps no rows.
  std::int64_t writerMemoryBytes(const OutputJob&) const override { return sizeof(BmpWriter); }

  // The whole file's disk space first, so that a full disk shows before
  // any decoding goes into it, then the header.
  Result<std::unique_ptr<ImageWriter>> start(platform::AtomicFile& file, const OutputJob& job) const override {
    auto layout = BmpLayout::forSize(job.width, job.height, file.path());
    if (!layout) return layout.error();
    if (auto reserved = file.reserve(layout->fileBytes); !reserved) return reserved.error();
    // The first photo's density where it tells one (else the header's 96 dpi).
    const std::optional<PixelDensity>& density = job.metadata.density;
    if (density) {
      layout->xPerMetre = std::min<std::uint32_t>(density->x, 0x7fffffff);
      layout->yPerMetre = std::min<std::uint32_t>(density->y, 0x7fffffff);
    }
    const auto header = layout->header();
    if (auto written = file.writeAt(0, header.data(), header.size()); !written) return written.error();
    return std::unique_ptr<ImageWriter>(std::make_unique<BmpWriter>(file, *layout));
  }
};

}  // namespace

const OutputFormat& bmpFormat() {
  static const BmpFormat format;
  return format;
}

}  // namespace orvandi::formats
