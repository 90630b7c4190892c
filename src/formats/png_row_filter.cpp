// SPDX-License-Identifier: MIT
#include "formats/png_row_filter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace orvandi::formats {
namespace {

// How far a filtered row is from all zeros, as libpng's heuristic counts it:
// each byte taken as a signed number. The loops are plain ones that compilers
// vectorize: the smaller of a byte and its negation is its absolute value
// (128 for 128), summed in 32 bits over at most 2^24 bytes at a time.
std::uint64_t score(const std::uint8_t* p, std::size_t n) {
  std::uint64_t sum = 0;
  while (n > 0) {
    const std::size_t m = std::min<std::size_t>(n, std::size_t{1} << 24);
    std::uint32_t part = 0;
    for (std::size_t i = 0; i < m; ++i) part += std::min(p[i], static_cast<std::uint8_t>(-p[i]));
    sum += part;
    p += m;
    n -= m;
  }
  return sum;
}

// PNG's filters over one row of n bytes, `bpp` bytes a pixel, `prior` the
// row above (zeros for the top row): one loop each for the bytes with a
// pixel to their left, after those without.
void filterSub(const std::uint8_t* __restrict row, std::size_t n, std::size_t bpp, std::uint8_t* __restrict out) {
  const std::size_t b = std::min(bpp, n);
  for (std::size_t i = 0; i < b; ++i) out[i] = row[i];
  for (std::size_t i = b; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
}

void filterUp(const std::uint8_t* __restrict row, const std::uint8_t* __restrict prior, std::size_t n,
              std::uint8_t* __restrict out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
}

void filterAverage(const std::uint8_t* __restrict row, const std::uint8_t* __restrict prior, std::size_t n,
                   std::size_t bpp, std::uint8_t* __restrict out) {
  const std::size_t b = std::min(bpp, n);
  for (std::size_t i = 0; i < b; ++i) out[i] = static_cast<std::uint8_t>(row[i] - (prior[i] >> 1));
  for (std::size_t i = b; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + prior[i]) >> 1));
  }
}

void filterPaeth(const std::uint8_t* __restrict row, const std::uint8_t* __restrict prior, std::size_t n,
                 std::size_t bpp, std::uint8_t* __restrict out) {
  const std::size_t b = std::min(bpp, n);
  for (std::size_t i = 0; i < b; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prior[i]);  // predicts the byte above
  for (std::size_t i = b; i < n; ++i) {
    // With p = a + u - c: |p - a| = |u - c|, |p - u| = |a - c|, |p - c| = |(u - c) + (a - c)|;
    // all of them fit in 16 bits, which vectors hold twice as many of as 32.
    const std::int16_t a = row[i - bpp], u = prior[i], c = prior[i - bpp];
    const auto up = static_cast<std::int16_t>(u - c), left = static_cast<std::int16_t>(a - c);
    const auto pa = static_cast<std::int16_t>(std::abs(up)), pb = static_cast<std::int16_t>(std::abs(left)),
               pc = static_cast<std::int16_t>(std::abs(up + left));
    const auto predictor = static_cast<std::uint8_t>(((pa <= pb) & (pa <= pc)) ? a : (pb <= pc ? u : c));
    out[i] = static_cast<std::uint8_t>(row[i] - predictor);
  }
}


}  // namespace

void RowFilter::filter(const std::uint8_t* row, const std::uint8_t* prior, std::uint8_t* out) {
  std::uint8_t* sub = trial_.data();
  std::uint8_t* up = sub + n_;
  std::uint8_t* avg = up + n_;
  std::uint8_t* paeth = avg + n_;
  filterSub(row, n_, bpp_, sub);
  filterUp(row, prior, n_, up);
  filterAverage(row, prior, n_, bpp_, avg);
  filterPaeth(row, prior, n_, bpp_, paeth);
  const std::uint8_t* candidates[5] = {row, sub, up, avg, paeth};
  int best = 0;
  std::uint64_t bestScore = score(row, n_);
  for (int f = 1; f < 5; ++f) {
    const std::uint64_t s = score(candidates[f], n_);
    if (s < bestScore) {
      best = f;
      bestScore = s;
    }
  }
  out[0] = static_cast<std::uint8_t>(best);
  std::memcpy(out + 1, candidates[best], n_);
}

}  // namespace orvandi::formats
