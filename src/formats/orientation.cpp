// SPDX-License-Identifier: MIT
#include "formats/orientation.h"

#include <cstring>

namespace orvandi::formats {

// Maps the shown row's first pixel into the stored picture with storedPoint, then copies pixels
// from there: along one stored row for orientations 1 to 4, along one stored column for 5 to 8.
void shownRow(const std::uint8_t* pixels, std::size_t stride, PixelSize stored, int orientation, int y,
              std::uint8_t* out) {
  const PixelSize shown = shownSize(stored, orientation);
  if (!swapsSides(orientation)) {
    // Along a stored row, forwards or backwards.
    const StoredPoint from = storedPoint(stored, orientation, 0, y);
    const std::uint8_t* row = pixels + static_cast<std::size_t>(from.y) * stride;
    if (orientation == 1 || orientation == 4) {
      std::memcpy(out, row, static_cast<std::size_t>(shown.width) * 3);
      return;
    }
    // Orientations 2 and 3 reverse whole pixels, so the three bytes of each keep their order.
    for (int x = 0; x < shown.width; ++x) std::memcpy(out + 3 * x, row + 3 * (shown.width - 1 - x), 3);
    return;
  }
  // Down or up a stored column.
  const StoredPoint from = storedPoint(stored, orientation, 0, y);
  const StoredPoint next = storedPoint(stored, orientation, shown.width > 1 ? 1 : 0, y);
  // Signed because orientations 6 and 7 climb the column: stored 4 x 3, stride 12, orientation 6,
  // y 0 gives offsets 24, 12, 0.
  const std::ptrdiff_t step = (next.y - from.y) * static_cast<std::ptrdiff_t>(stride);
  std::ptrdiff_t at = from.y * static_cast<std::ptrdiff_t>(stride) + 3 * std::ptrdiff_t{from.x};
  for (int x = 0; x < shown.width; ++x, at += step) std::memcpy(out + 3 * x, pixels + at, 3);
}

}  // namespace orvandi::formats
