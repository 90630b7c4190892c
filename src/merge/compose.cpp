#include "merge/compose.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/bmp_layout.h"

namespace orvandi::merge {
namespace {

using platform::AtomicFile;
using platform::BmpLayout;
using platform::JpegDecoder;

std::optional<PairFailure> openPicture(const std::string& path, platform::PixelSize expected,
                                       std::optional<JpegDecoder>& decoder) {
  auto opened = JpegDecoder::open(path);
  if (!opened) return PairFailure{PairFailure::Kind::ReadPicture, opened.error()};
  if (opened->size() != expected) {
    return PairFailure{PairFailure::Kind::SizeChanged, Error{path, "checking the size", "changed"}};
  }
  decoder.emplace(std::move(opened).value());
  return std::nullopt;
}

// One picture of the pair and where its rows go in the composition.
struct Lane {
  JpegDecoder* decoder;
  std::int64_t top;     // the output row that its first row becomes
  std::size_t column;   // the byte where its pixels start within an output row
  int group;            // the block it fills: lanes side by side share one
};

// Streams both pictures of a pair into the output, each decoded on a thread
// of its own: side by side they fill the two halves of the same rows, one
// above the other they fill rows of their own. The rows go through two sets
// of blocks; whichever lane finishes a step last writes that step's blocks
// while the other goes on filling the other set, so the lanes seldom wait
// for each other and almost never need waking.
class PairStreamer {
 public:
  PairStreamer(const ComposeOptions& options, const BmpLayout& layout, int groups, std::int64_t height,
               AtomicFile& file, PairPreview& preview)
      : options_(options), layout_(layout), groups_(groups), height_(height), file_(file), preview_(preview) {
    rowsPerBlock_ = std::clamp<std::int64_t>(options.blockBytes / groups / layout.stride, 1, height);
    for (auto& set : blocks_) {
      for (int g = 0; g < groups; ++g) {
        set[g].assign(static_cast<std::size_t>(rowsPerBlock_ * layout.stride), 0);  // padding stays 0
      }
    }
    preview_.width = static_cast<int>(std::min<std::int64_t>(options.preview.width, layout.width));
    preview_.height = static_cast<int>(std::min<std::int64_t>(options.preview.height, layout.height));
    preview_.bgr.resize(static_cast<std::size_t>(preview_.width) * 3 * preview_.height);
  }

  // Sets `abandoned` when asked to stop early.
  std::optional<PairFailure> run(const std::array<Lane, 2>& lanes, bool& abandoned) {
    lanes_ = &lanes;
    {
      std::jthread second([this] { stream(1); });
      stream(0);
    }
    abandoned = abandoned_;
    for (auto& failure : failures_) {
      if (failure) return failure;
    }
    return std::nullopt;
  }

 private:
  static constexpr int kSets = 2;

  void stream(std::size_t l) {
    const Lane& lane = (*lanes_)[l];
    std::vector<std::uint8_t*> rows(static_cast<std::size_t>(rowsPerBlock_));
    for (std::uint32_t step = 0; static_cast<std::int64_t>(step) * rowsPerBlock_ < height_; ++step) {
      const int set = static_cast<int>(step % kSets);
      if (!waitForSet(set, step)) return;
      if (options_.abandoned && options_.abandoned()) {
        abandoned_ = true;
        stop(0);
        return;
      }
      const std::int64_t y0 = step * rowsPerBlock_;
      const std::int64_t n = std::min(rowsPerBlock_, height_ - y0);
      std::uint8_t* block = blocks_[set][lane.group].data();
      // The block holds the rows bottom-up, as the file does.
      for (std::int64_t j = 0; j < n; ++j) rows[j] = block + (n - 1 - j) * layout_.stride + lane.column;
      if (auto read = lane.decoder->readRows({rows.data(), static_cast<std::size_t>(n)}); !read) {
        // The first picture goes on to this step, so that of two broken
        // pictures the one failing first (the first one on a tie) is named.
        failures_[l] = PairFailure{PairFailure::Kind::ReadPicture, read.error()};
        stop(l == 0 ? 0 : step + 1);
        return;
      }
      // The lane arriving second writes the step; arrivals are reset before
      // the set can be used again, since that waits for this write.
      if (arrived_[set].fetch_add(1, std::memory_order_acq_rel) == 0) continue;
      arrived_[set].store(0, std::memory_order_relaxed);
      if (!writeStep(set, y0, n)) return;
      freeFrom_[set].store(step + kSets, std::memory_order_release);
      freeFrom_[set].notify_all();
    }
  }

  bool writeStep(int set, std::int64_t y0, std::int64_t n) {
    for (int g = 0; g < groups_; ++g) {
      const std::int64_t top = (*lanes_)[g].top + y0;  // lane g starts group g
      const std::uint8_t* block = blocks_[set][g].data();
      keepPreview(block, top, n);
      if (auto written = file_.writeAt(layout_.rowOffset(top + n - 1), block, static_cast<std::size_t>(n * layout_.stride));
          !written) {
        failures_[2] = PairFailure{PairFailure::Kind::WriteOutput, written.error()};
        stop(0);
        return false;
      }
    }
    return true;
  }

  // Waits until `set` has been written for the step before, so that it may
  // be filled for `step`; false once the pair stops before `step`.
  bool waitForSet(int set, std::uint32_t step) {
    for (;;) {
      if (step >= stopAt_.load(std::memory_order_acquire)) return false;
      const std::uint32_t free = freeFrom_[set].load(std::memory_order_acquire);
      if (free >= step) return true;
      freeFrom_[set].wait(free, std::memory_order_acquire);
    }
  }

  // No lane starts `step` or a later one. Every step before it that a lane
  // may still take has its set free already, so waiters can be let go.
  void stop(std::uint32_t step) {
    std::uint32_t current = stopAt_.load();
    while (step < current && !stopAt_.compare_exchange_weak(current, step)) {
    }
    for (auto& free : freeFrom_) {
      free.fetch_add(1u << 30, std::memory_order_release);  // a change, so that waiters wake
      free.notify_all();
    }
  }

  void keepPreview(const std::uint8_t* block, std::int64_t top, std::int64_t n) {
    const std::size_t bytes = static_cast<std::size_t>(preview_.width) * 3;
    for (std::int64_t y = top; y < top + n && y < preview_.height; ++y) {
      const std::uint8_t* row = block + (n - 1 - (y - top)) * layout_.stride;
      std::memcpy(preview_.bgr.data() + y * bytes, row, bytes);
    }
  }

  const ComposeOptions& options_;
  const BmpLayout& layout_;
  const int groups_;
  const std::int64_t height_;  // of one picture
  AtomicFile& file_;
  PairPreview& preview_;
  const std::array<Lane, 2>* lanes_ = nullptr;
  std::int64_t rowsPerBlock_ = 1;
  std::array<std::array<std::vector<std::uint8_t>, 2>, kSets> blocks_;
  std::array<std::atomic<int>, kSets> arrived_{};
  std::array<std::atomic<std::uint32_t>, kSets> freeFrom_{0, 1};  // first step each set may hold
  std::atomic<std::uint32_t> stopAt_{UINT32_MAX};
  std::atomic<bool> abandoned_{false};
  std::array<std::optional<PairFailure>, 3> failures_;  // lane 0, lane 1, writing
};

}  // namespace

ComposedPair composePair(const PairJob& job, const ComposeOptions& options) {
  ComposedPair result;
  auto fail = [&](PairFailure failure) {
    result.file.reset();
    result.failure = std::move(failure);
    return std::move(result);
  };

  const MergedSize merged = mergedSize(job.size, job.direction);
  auto layout = BmpLayout::forSize(merged.width, merged.height, job.outputPath);
  if (!layout) return fail({PairFailure::Kind::TooLarge, layout.error()});

  // Both at once: starting a progressive picture decodes all of its scans.
  std::optional<JpegDecoder> first, second;
  std::optional<PairFailure> firstFailure, secondFailure;
  {
    std::jthread opener([&] { secondFailure = openPicture(job.secondPath, job.size, second); });
    firstFailure = openPicture(job.firstPath, job.size, first);
  }
  if (firstFailure) return fail(*firstFailure);
  if (secondFailure) return fail(*secondFailure);

  auto created = AtomicFile::create(job.outputPath, *options.fileOps);
  if (!created) return fail({PairFailure::Kind::WriteOutput, created.error()});
  result.file.emplace(std::move(created).value());

  if (auto reserved = result.file->reserve(layout->fileBytes); !reserved) {
    return fail({PairFailure::Kind::WriteOutput, reserved.error()});
  }
  const auto header = layout->header();
  if (auto written = result.file->writeAt(0, header.data(), header.size()); !written) {
    return fail({PairFailure::Kind::WriteOutput, written.error()});
  }

  const bool horizontal = job.direction == Direction::Horizontal;
  const std::size_t width = static_cast<std::size_t>(job.size.width) * 3;
  const std::array<Lane, 2> lanes =
      horizontal ? std::array<Lane, 2>{Lane{&*first, 0, 0, 0}, Lane{&*second, 0, width, 0}}
                 : std::array<Lane, 2>{Lane{&*first, 0, 0, 0}, Lane{&*second, job.size.height, 0, 1}};
  bool abandoned = false;
  std::optional<PairFailure> failure;
  {
    PairStreamer streamer(options, *layout, horizontal ? 1 : 2, job.size.height, *result.file, result.preview);
    failure = streamer.run(lanes, abandoned);
  }  // both lanes have stopped: the file may go
  if (failure) return fail(*failure);
  if (abandoned) result.file.reset();
  return result;
}

}  // namespace orvandi::merge
