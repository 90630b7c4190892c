// SPDX-License-Identifier: MIT
// A photo's orientation as its EXIF block records it (the way the camera was
// held), and the turns that show its pixels as viewers show them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/jpeg_decoder.h"

namespace orvandi::formats {

// The Orientation (tag 0x0112) of IFD0 in an APP1 segment's data ("Exif\0\0"
// first): 1 to 8, or 1 where the block holds none, or one that cannot be
// read with confidence (a table outside the block, a value that is no single
// integer from 1 to 8). Reads only bytes checked to lie inside the block.
int exifOrientation(const std::uint8_t* data, std::size_t size);

// Whether a photo of this orientation (1 to 8) shows with its sides swapped
// (5 to 8: turned a quarter, or mirrored across a diagonal).
constexpr bool swapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// The size of a picture stored at `stored` as shown at `orientation`.
constexpr PixelSize shownSize(PixelSize stored, int orientation) {
  return swapsSides(orientation) ? PixelSize{stored.height, stored.width} : stored;
}

// Where shown pixel (x, y) of a picture stored at `stored` lies in the
// stored picture, for orientation 1 to 8: 2 mirrored left to right, 3 turned
// half round, 4 mirrored top to bottom, 5 mirrored across the diagonal from
// the top left, 6 turned a quarter clockwise, 7 mirrored across the other
// diagonal, 8 turned a quarter counter-clockwise.
struct StoredPoint {
  int x = 0;
  int y = 0;
};
constexpr StoredPoint storedPoint(PixelSize stored, int orientation, int x, int y) {
  const int w = stored.width, h = stored.height;
  switch (orientation) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {y, h - 1 - x};
    case 7: return {w - 1 - y, h - 1 - x};
    case 8: return {w - 1 - y, x};
    default: return {x, y};
  }
}

// Shown row `y` of a picture of 3-byte pixels stored whole at `pixels`
// (rows `stride` bytes apart) into `out` (shown width * 3 bytes).
void shownRow(const std::uint8_t* pixels, std::size_t stride, PixelSize stored, int orientation, int y,
              std::uint8_t* out);

}  // namespace orvandi::formats
