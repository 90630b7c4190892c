// SPDX-License-Identifier: MIT
// PNG's five row filters and the choice between them that libpng makes by
// default: the filter whose bytes, taken as signed numbers, have the
// smallest sum of absolute values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvandi::formats {

// The row's bytes filtered with each of PNG's five filters; the one with the
// smallest score (the first of equals) goes to out (its type byte, then n
// bytes). `prior` is the row above, zeros for the top row.
class RowFilter {
 public:
  // Rows of `rowBytes`, `bpp` bytes a pixel.
  RowFilter(std::size_t rowBytes, std::size_t bpp) : n_(rowBytes), bpp_(bpp), trial_(4 * rowBytes) {}

  void filter(const std::uint8_t* row, const std::uint8_t* prior, std::uint8_t* out);

 private:
  std::size_t n_;
  std::size_t bpp_;
  std::vector<std::uint8_t> trial_;  // the four filtered trials
};

}  // namespace orvandi::formats
