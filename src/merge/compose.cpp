#include "merge/compose.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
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

// Blocks are filled and written in two sets: while the writer's thread
// copies one set into the file, the decoders fill the other.
constexpr int kSets = 2;

// Writes blocks on a thread of its own, so that the kernel's copy into the
// page cache overlaps the decoding of the next blocks.
class BlockWriter {
 public:
  explicit BlockWriter(AtomicFile& file)
      : file_(file), thread_([this](std::stop_token stop) { run(stop); }) {}

  ~BlockWriter() {
    thread_.request_stop();
    thread_.join();
  }

  // Waits until the blocks of `set` are written, so that it may be refilled.
  void waitFor(int set) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queued_[set] == 0; });
  }

  // Queues a block of `set`; the first failure is returned from then on.
  Result<void> write(int set, std::int64_t offset, const std::uint8_t* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    if (error_) return *error_;
    queue_.push_back({set, offset, data, size});
    ++queued_[set];
    changed_.notify_all();
    return {};
  }

  // Waits for every block.
  Result<void> finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && !writing_; });
    if (error_) return *error_;
    return {};
  }

 private:
  struct Block {
    int set;
    std::int64_t offset;
    const std::uint8_t* data;
    std::size_t size;
  };

  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (changed_.wait(lock, stop, [this] { return !queue_.empty(); })) {
      const Block block = queue_.front();
      queue_.pop_front();
      writing_ = true;
      lock.unlock();
      auto written = error_ ? Result<void>() : file_.writeAt(block.offset, block.data, block.size);
      lock.lock();
      writing_ = false;
      if (!written && !error_) error_ = written.error();
      --queued_[block.set];
      changed_.notify_all();
    }
  }

  AtomicFile& file_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Block> queue_;
  std::array<int, kSets> queued_{};
  bool writing_ = false;
  std::optional<Error> error_;
  std::jthread thread_;  // last: started once the rest exists
};

// Runs one task at a time on a thread of its own.
class Helper {
 public:
  Helper() : thread_([this](std::stop_token stop) { run(stop); }) {}

  ~Helper() {
    thread_.request_stop();
    thread_.join();
  }

  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    task_ = std::move(task);
    changed_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !task_; });
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (changed_.wait(lock, stop, [this] { return static_cast<bool>(task_); })) {
      lock.unlock();
      task_();
      lock.lock();
      task_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::function<void()> task_;
  std::jthread thread_;  // last
};

// One picture of the pair and where its rows go in the composition.
struct Lane {
  JpegDecoder* decoder;
  std::int64_t top;     // the output row that its first row becomes
  std::size_t column;   // the byte where its pixels start within an output row
  int group;            // the block it fills: lanes side by side share one
};

// Streams both pictures of a pair into the output, each decoded on its own
// thread: side by side they fill the two halves of the same rows, one above
// the other they fill rows of their own.
class PairStreamer {
 public:
  PairStreamer(const ComposeOptions& options, const BmpLayout& layout, int groups, std::int64_t height,
               AtomicFile& file, PairPreview& preview)
      : options_(options), layout_(layout), groups_(groups), height_(height), preview_(preview),
        writer_(file) {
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

  // Sets `abandoned` and stops early when asked to.
  std::optional<PairFailure> run(const std::array<Lane, 2>& lanes, bool& abandoned) {
    std::array<std::vector<std::uint8_t*>, 2> rows;
    for (auto& r : rows) r.resize(static_cast<std::size_t>(rowsPerBlock_));
    std::array<Result<void>, 2> read;
    for (std::int64_t y0 = 0, step = 0; y0 < height_; y0 += rowsPerBlock_, ++step) {
      if (options_.abandoned && options_.abandoned()) {
        abandoned = true;
        break;
      }
      const int set = static_cast<int>(step % kSets);
      const std::int64_t n = std::min(rowsPerBlock_, height_ - y0);
      writer_.waitFor(set);
      auto decode = [&, set, n](std::size_t l) {
        const Lane& lane = lanes[l];
        std::uint8_t* block = blocks_[set][lane.group].data();
        // The block holds the rows bottom-up, as the file does.
        for (std::int64_t j = 0; j < n; ++j) rows[l][j] = block + (n - 1 - j) * layout_.stride + lane.column;
        read[l] = lane.decoder->readRows({rows[l].data(), static_cast<std::size_t>(n)});
      };
      helper_.post([&] { decode(1); });
      decode(0);
      helper_.wait();
      for (const Result<void>& r : read) {
        if (!r) return PairFailure{PairFailure::Kind::ReadPicture, r.error()};
      }
      for (int g = 0; g < groups_; ++g) {
        const std::int64_t top = lanes[g].top + y0;  // lane g starts group g
        keepPreview(blocks_[set][g].data(), top, n);
        auto written = writer_.write(set, layout_.rowOffset(top + n - 1), blocks_[set][g].data(),
                                     static_cast<std::size_t>(n * layout_.stride));
        if (!written) return PairFailure{PairFailure::Kind::WriteOutput, written.error()};
      }
    }
    if (auto written = writer_.finish(); !written) {
      return PairFailure{PairFailure::Kind::WriteOutput, written.error()};
    }
    return std::nullopt;
  }

 private:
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
  PairPreview& preview_;
  std::int64_t rowsPerBlock_ = 1;
  std::array<std::array<std::vector<std::uint8_t>, 2>, kSets> blocks_;
  Helper helper_;
  BlockWriter writer_;  // last: stops before the blocks go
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

  std::optional<JpegDecoder> first, second;
  if (auto failure = openPicture(job.firstPath, job.size, first)) return fail(*failure);
  if (auto failure = openPicture(job.secondPath, job.size, second)) return fail(*failure);

  auto created = AtomicFile::create(job.outputPath, *options.fileOps);
  if (!created) return fail({PairFailure::Kind::WriteOutput, created.error()});
  result.file.emplace(std::move(created).value());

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
  }  // the writer's thread has stopped: the file may go
  if (failure) return fail(*failure);
  if (abandoned) result.file.reset();
  return result;
}

}  // namespace orvandi::merge
