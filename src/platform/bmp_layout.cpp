// SPDX-License-Identifier: MIT
#include "platform/bmp_layout.h"

namespace orvandi::platform {
namespace {

// Stores the low 16 bits of v with the low byte first, whatever the host's byte order: 0x1234
// becomes 34 12. Higher bits are dropped.
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Low half first, so the four bytes come out little-endian too: 0x12345678 becomes 78 56 34 12.
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v & 0xffff);
  put16(p + 2, v >> 16);
}

}  // namespace

// Fills a layout only for sizes that pass both checks. header() narrows these numbers to 32 bits
// without checking them again, so a picture too large has to be refused here.
Result<BmpLayout> BmpLayout::forSize(std::int64_t width, std::int64_t height,
                                     const std::string& path) {
  if (width <= 0 || height <= 0) {
    return Error{path, "laying out BMP", "the picture has no pixels"};
  }
  BmpLayout l;
  l.width = width;
  l.height = height;
  // Three bytes a pixel, rounded up to a multiple of 4 as BMP rows require: width 5 gives 15 bytes
  // and a stride of 16, while width 4 gives 12 and stays 12.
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

// The fields fill 54 bytes without a gap, 14 for the file header and 40 for the info header; each
// offset is the previous one plus that field's size.
std::array<std::uint8_t, kBmpHeaderBytes> BmpLayout::header() const {
  // 96 / 0.0254 is 3779.5, rounded up.
  constexpr std::uint32_t kPixelsPerMetre = 3780;  // 96 dpi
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
  // Must agree with the three bytes a pixel that forSize() counts in the stride.
  put16(p + 28, 24);                                            // biBitCount
  put32(p + 30, 0);                                             // biCompression = BI_RGB
  put32(p + 34, static_cast<std::uint32_t>(imageBytes()));      // biSizeImage
  put32(p + 38, kPixelsPerMetre);                               // biXPelsPerMeter
  put32(p + 42, kPixelsPerMetre);                               // biYPelsPerMeter
  put32(p + 46, 0);                                             // biClrUsed
  put32(p + 50, 0);                                             // biClrImportant
  return h;
}

}  // namespace orvandi::platform
