// SPDX-License-Identifier: MIT
#include "merge/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace orvandi::merge {
namespace {

using formats::PixelSize;

// Rows of `size` from a function of (x, y, channel).
template <class Pixel>
std::vector<std::uint8_t> picture(PixelSize size, Pixel pixel) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(size.width) * size.height * 3);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x)
      for (int c = 0; c < 3; ++c) p[(static_cast<std::size_t>(y) * size.width + x) * 3 + c] = pixel(x, y, c);
  return p;
}

// Scales `in` through a Resampler, `chunk` output rows a call; counts the input rows it took.
std::vector<std::uint8_t> scaled(const std::vector<std::uint8_t>& in, PixelSize from, PixelSize to, int chunk,
                                 int& taken) {
  // One Resampler serves the whole picture, so whatever it holds between calls carries over, and
  // the chunks have to ask for output rows in order from the top.
  Resampler resampler(from, to);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(to.width) * to.height * 3);
  taken = 0;
  auto source = [&](std::uint8_t* row) -> Result<void> {
    // A read beyond the last input row gets an error instead of running off the end of `in`; the
    // EXPECT_TRUE on readRows then shows a failure passed on.
    if (taken >= from.height) return Error{"in", "reading", "past the end"};
    std::copy_n(in.data() + static_cast<std::size_t>(taken++) * from.width * 3, from.width * 3, row);
    return {};
  };
  for (int y = 0; y < to.height; y += chunk) {
    std::vector<std::uint8_t*> rows;
    // The last chunk is cut at the picture's end: with 30 output rows and chunks of 7, the fifth
    // call asks for rows 28 and 29 alone.
    for (int j = y; j < std::min(to.height, y + chunk); ++j) rows.push_back(out.data() + static_cast<std::size_t>(j) * to.width * 3);
    EXPECT_TRUE(resampler.readRows(rows, source));
  }
  return out;
}

// The filter as written, in double precision, at pixel centres, each side
// in turn; the resampler's 8-bit steps stay within a level or two of it.
double lanczos(double x) {
  // At zero the quotient would be 0/0, so its limit, 1, is given directly.
  auto sinc = [](double v) { return v == 0 ? 1.0 : std::sin(std::numbers::pi * v) / (std::numbers::pi * v); };
  return std::abs(x) < 3 ? sinc(x) * sinc(x / 3) : 0;
}
std::vector<double> reference1d(const std::vector<double>& in, int to) {
  const int from = static_cast<int>(in.size());
  // When shrinking, the filter widens with the scale so that it covers every input pixel: 60 to 45
  // gives scale 4/3 and support 4. When enlarging, support stays 3.
  const double scale = double(from) / to, support = 3 * std::max(1.0, scale);
  std::vector<double> out(static_cast<std::size_t>(to));
  for (int i = 0; i < to; ++i) {
    const double centre = (i + 0.5) * scale;
    double sum = 0, total = 0;
    // Takes the pixels whose centres lie within the support, cut at the edges. For 60 to 45 and i
    // = 0, the centre is 0.667 and x runs from 0 to 4.
    for (int x = std::max(0, int(centre - support + 0.5)); x < std::min(from, int(centre + support + 0.5)); ++x) {
      const double w = lanczos((x + 0.5 - centre) / std::max(1.0, scale));
      sum += w * in[x];
      total += w;
    }
    // Dividing by the weights' sum keeps the brightness, also at the edges, where part of the
    // filter falls outside the input.
    out[i] = sum / total;
  }
  return out;
}

TEST(Resampler, FollowsTheFilterAndTakesEveryInputRow) {
  const struct {
    PixelSize from, to;
  } cases[] = {{{60, 40}, {45, 30}}, {{37, 101}, {9, 25}}, {{64, 64}, {64, 17}}, {{50, 7}, {13, 7}}, {{3, 3}, {1, 1}}};
  for (const auto& c : cases) {
    const auto in = picture(c.from, [](int x, int y, int ch) {
      // Values stay within 28 to 228, so the cast cannot wrap, and the phase differs by channel,
      // so mixed-up channels would show.
      return static_cast<std::uint8_t>(128 + 100 * std::sin(0.3 * x + ch) * std::cos(0.2 * y));
    });
    for (int chunk : {1, 7, 1000}) {
      int taken = 0;
      const auto out = scaled(in, c.from, c.to, chunk, taken);
      EXPECT_EQ(taken, c.from.height) << "every row read, to the decoder's end";
      int worst = 0;
      for (int ch = 0; ch < 3; ++ch) {
        // Across each row, then down each column.
        std::vector<std::vector<double>> across;
        for (int y = 0; y < c.from.height; ++y) {
          std::vector<double> row;
          for (int x = 0; x < c.from.width; ++x) row.push_back(in[(std::size_t(y) * c.from.width + x) * 3 + ch]);
          // A side that keeps its length is copied: at scale 1 the filter weighs every neighbour
          // zero anyway.
          across.push_back(c.to.width == c.from.width ? row : reference1d(row, c.to.width));
        }
        for (int x = 0; x < c.to.width; ++x) {
          std::vector<double> column;
          for (int y = 0; y < c.from.height; ++y) column.push_back(across[y][x]);
          const auto down = c.to.height == c.from.height ? column : reference1d(column, c.to.height);
          for (int y = 0; y < c.to.height; ++y) {
            // The filter has negative weights, so a sum can leave the range a byte holds.
            const double want = std::clamp(down[y], 0.0, 255.0);
            const int got = out[(std::size_t(y) * c.to.width + x) * 3 + ch];
            // Rounds to the nearest level: a difference of 2.4 counts as 2 and passes, 2.5 counts
            // as 3 and fails.
            worst = std::max(worst, static_cast<int>(std::abs(got - want) + 0.5));
          }
        }
      }
      EXPECT_LE(worst, 2) << c.from.width << "x" << c.from.height << " to " << c.to.width << "x" << c.to.height;
    }
  }
}

// Equality is exact here: weights summing to slightly less than one would darken 255.
TEST(Resampler, KeepsAFlatColourFlat) {
  const auto in = picture({97, 61}, [](int, int, int ch) { return static_cast<std::uint8_t>(ch == 0 ? 0 : ch == 1 ? 255 : 77); });
  int taken = 0;
  const auto out = scaled(in, {97, 61}, {31, 20}, 3, taken);
  for (std::size_t i = 0; i < out.size(); i += 3) {
    ASSERT_EQ(out[i], 0);
    ASSERT_EQ(out[i + 1], 255);
    ASSERT_EQ(out[i + 2], 77);
  }
}

// For 1000x750, halving leaves 2000x1500, just twice the target, while a quarter would leave too
// little. Reduced sizes count rounded up: 15 by 4 is 4, enough for 2.
TEST(Resampler, ReducesFirstOnlyWhereTwiceTheSizeIsLeft) {
  const struct {
    PixelSize stored, to;
    int reduction;
  } cases[] = {
      {{4000, 3000}, {2250, 3000}, 1}, {{4000, 3000}, {2000, 1500}, 1}, {{4000, 3000}, {1000, 750}, 2},
      {{4000, 3000}, {999, 749}, 2},   {{4000, 3000}, {250, 187}, 8},   {{4000, 3000}, {500, 375}, 4},
      {{17, 17}, {1, 1}, 8},           {{15, 15}, {2, 2}, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Resampler::reductionFor(c.stored, c.to), c.reduction) << c.to.width << "x" << c.to.height;
  }
}

}  // namespace
}  // namespace orvandi::merge
