// SPDX-License-Identifier: MIT
#include "merge/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace orvandi::merge {
namespace {

// Scales a photo in two passes while its rows stream through: each input row is resampled across
// into a ring of rows, and each output row is a weighted sum down that ring. The constructor works
// out the weights for both directions once, and readRows() then moves two counters forward, input
// rows taken and output rows made. Neither counter goes back, so one Resampler serves one photo,
// from top to bottom.
constexpr int kPrecision = 32 - 8 - 2;  // bits of a weight's fraction
constexpr double kSupport = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos(double x) { return -kSupport <= x && x < kSupport ? sinc(x) * sinc(x / kSupport) : 0.0; }

std::uint8_t clip8(std::int32_t sum) {
  // With 22 fraction bits, a full 255 is about 1.07e9 against the int32 limit of 2.15e9, which
  // leaves room for overshoot. The filter's negative lobes can push a sum below 0 or above 255,
  // hence the clamp.
  const std::int32_t v = sum >> kPrecision;
  return static_cast<std::uint8_t>(std::clamp<std::int32_t>(v, 0, 255));
}

}  // namespace

ResampleWeights ResampleWeights::lanczos3(int from, int to) {
  ResampleWeights w;
  const double scale = static_cast<double>(from) / to;
  // When shrinking, the filter is stretched so that it covers all the input between output pixels:
  // 4000 to 1000 gives scale 4, support 12 and 25 taps. When enlarging it stays at its natural
  // width.
  const double filterScale = std::max(scale, 1.0);
  const double support = kSupport * filterScale;
  w.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
  w.first.resize(static_cast<std::size_t>(to));
  w.count.resize(static_cast<std::size_t>(to));
  w.weights.assign(static_cast<std::size_t>(to) * w.taps, 0);
  std::vector<double> k(static_cast<std::size_t>(w.taps));
  for (int i = 0; i < to; ++i) {
    // For 4 to 2, output pixel 0 is centred at 1.0, the edge between inputs 0 and 1; its range of
    // -4 to 7 is then cut to 0 to 4.
    const double centre = (i + 0.5) * scale;
    int lo = static_cast<int>(centre - support + 0.5);
    lo = std::max(lo, 0);
    int hi = static_cast<int>(centre + support + 0.5);
    hi = std::min(hi, from);
    const int n = std::min(hi - lo, w.taps);
    double total = 0;
    for (int x = 0; x < n; ++x) {
      k[x] = lanczos((x + lo - centre + 0.5) / filterScale);
      total += k[x];
    }
    for (int x = 0; x < n; ++x) {
      // Dividing by the total makes the weights sum to 1 even where the photo's edge cuts the
      // filter short, so edges do not darken. The half is added away from zero because the cast
      // truncates.
      const double v = (total != 0.0 ? k[x] / total : k[x]) * (1 << kPrecision);
      w.weights[static_cast<std::size_t>(i) * w.taps + x] = static_cast<std::int32_t>(v < 0 ? v - 0.5 : v + 0.5);
    }
    w.first[i] = lo;
    w.count[i] = n;
  }
  return w;
}

Resampler::Resampler(formats::PixelSize from, formats::PixelSize to) : from_(from), to_(to) {
  // A side of unchanged length gets no weights; its taps stay 0, which the other methods read as
  // "copy".
  if (from.width != to.width) across_ = ResampleWeights::lanczos3(from.width, to.width);
  if (from.height != to.height) down_ = ResampleWeights::lanczos3(from.height, to.height);
  window_ = from.height != to.height ? down_.taps : 1;
  rows_.resize(static_cast<std::size_t>(window_) * to.width * 3);
  input_.resize(static_cast<std::size_t>(from.width) * 3);
  if (down_.taps) sums_.resize(static_cast<std::size_t>(to.width) * 3);
}

std::int64_t Resampler::memoryBytes(formats::PixelSize from, formats::PixelSize to) {
  // Repeats the tap count of lanczos3() without building the tables, so the two must change
  // together. An unchanged side is counted as 7 taps, which errs on the high side.
  auto taps = [](int f, int t) { return static_cast<std::int64_t>(std::ceil(kSupport * std::max(1.0, double(f) / t))) * 2 + 1; };
  const std::int64_t window = taps(from.height, to.height);
  const std::int64_t weights = (taps(from.width, to.width) + 2) * to.width + (window + 2) * to.height;
  return window * to.width * 3 + std::int64_t{from.width} * 3 + weights * 4 + std::int64_t{to.width} * 12;
}

int Resampler::reductionFor(formats::PixelSize stored, formats::PixelSize to) {
  // Largest first: 4000 x 3000 drawn at 800 x 600 fails at 8 (500 wide) and 4 (1000 wide), and
  // passes at 2 (2000 x 1500).
  for (int r : {8, 4, 2}) {
    const formats::PixelSize reduced = formats::reducedSize(stored, r);
    if (reduced.width >= 2 * to.width && reduced.height >= 2 * to.height) return r;
  }
  return 1;
}

void Resampler::across(const std::uint8_t* in, std::uint8_t* out) const {
  if (across_.taps == 0) {
    std::memcpy(out, in, static_cast<std::size_t>(to_.width) * 3);
    return;
  }
  for (int x = 0; x < to_.width; ++x) {
    const std::int32_t* k = across_.weights.data() + static_cast<std::size_t>(x) * across_.taps;
    const std::uint8_t* p = in + static_cast<std::size_t>(across_.first[x]) * 3;
    // Starting from half a unit makes the shift in clip8() round to nearest.
    std::int32_t s0 = std::int32_t{1} << (kPrecision - 1), s1 = s0, s2 = s0;
    for (int i = 0; i < across_.count[x]; ++i, p += 3) {
      s0 += p[0] * k[i];
      s1 += p[1] * k[i];
      s2 += p[2] * k[i];
    }
    out[3 * x] = clip8(s0);
    out[3 * x + 1] = clip8(s1);
    out[3 * x + 2] = clip8(s2);
  }
}

Result<void> Resampler::readRows(std::span<std::uint8_t* const> rows, const Source& source) {
  const std::size_t stride = static_cast<std::size_t>(to_.width) * 3;
  auto take = [&]() -> Result<void> {
    if (auto got = source(input_.data()); !got) return got;
    // Overwrites the oldest row in the ring. No output row draws on more than window_ rows, so the
    // one lost lies before `first`: with a window of 7 and first = 3, row 9 replaces row 2.
    across(input_.data(), rows_.data() + static_cast<std::size_t>(read_ % window_) * stride);
    ++read_;
    return {};
  };
  for (std::uint8_t* out : rows) {
    if (made_ >= to_.height) return Error{{}, "scaling", "more rows asked for than the picture has"};
    const int first = down_.taps ? down_.first[made_] : made_;
    const int count = down_.taps ? down_.count[made_] : 1;
    while (read_ < first + count) {
      if (auto got = take(); !got) return got;
    }
    if (!down_.taps) {
      std::memcpy(out, rows_.data(), stride);
    } else {
      const std::int32_t* k = down_.weights.data() + static_cast<std::size_t>(made_) * down_.taps;
      std::fill(sums_.begin(), sums_.end(), std::int32_t{1} << (kPrecision - 1));
      for (int i = 0; i < count; ++i) {
        const std::uint8_t* row = rows_.data() + static_cast<std::size_t>((first + i) % window_) * stride;
        const std::int32_t w = k[i];
        std::int32_t* sum = sums_.data();
        for (std::size_t b = 0; b < stride; ++b) sum[b] += row[b] * w;
      }
      for (std::size_t b = 0; b < stride; ++b) out[b] = clip8(sums_[b]);
    }
    ++made_;
  }
  // Input rows below the last one needed are still taken, so that the source is left at its end.
  if (made_ == to_.height) {
    while (read_ < from_.height) {
      if (auto got = take(); !got) return got;
    }
  }
  return {};
}

}  // namespace orvandi::merge
