#include "merge/compose.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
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

// Writes blocks on a thread of its own, so that the kernel's copy into the
// page cache overlaps the decoding of the next block. One block is in flight
// at a time: the caller fills the other meanwhile.
class BackgroundWriter {
 public:
  explicit BackgroundWriter(AtomicFile& file)
      : file_(file), thread_([this](std::stop_token stop) { run(stop); }) {}

  ~BackgroundWriter() {
    thread_.request_stop();
    thread_.join();
  }

  // Waits for the block before, then hands this one over; the first failure
  // is returned from then on.
  Result<void> write(std::int64_t offset, const std::uint8_t* data, std::size_t size) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
    if (error_) return *error_;
    pending_ = Block{offset, data, size};
    changed_.notify_all();
    return {};
  }

  // Waits for the last block.
  Result<void> finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
    if (error_) return *error_;
    return {};
  }

 private:
  struct Block {
    std::int64_t offset;
    const std::uint8_t* data;
    std::size_t size;
  };

  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (changed_.wait(lock, stop, [this] { return pending_.has_value(); })) {
      const Block block = *pending_;
      lock.unlock();
      auto written = error_ ? Result<void>() : file_.writeAt(block.offset, block.data, block.size);
      lock.lock();
      if (!written) error_ = written.error();
      pending_.reset();
      changed_.notify_all();
    }
  }

  AtomicFile& file_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<Block> pending_;
  std::optional<Error> error_;
  std::jthread thread_;  // last: started once the rest exists
};

class PairWriter {
 public:
  PairWriter(const PairJob& job, const ComposeOptions& options, const BmpLayout& layout,
             AtomicFile& file, PairPreview& preview)
      : job_(job), options_(options), layout_(layout), preview_(preview), writer_(file) {
    rowsPerBlock_ = std::clamp<std::int64_t>(options.blockBytes / layout.stride, 1, job.size.height);
    for (auto& block : blocks_) {
      block.assign(static_cast<std::size_t>(rowsPerBlock_ * layout.stride), 0);  // padding stays 0
    }
    rows_.resize(static_cast<std::size_t>(rowsPerBlock_));
    preview_.width = static_cast<int>(std::min<std::int64_t>(options.preview.width, layout.width));
    preview_.height = static_cast<int>(std::min<std::int64_t>(options.preview.height, layout.height));
    preview_.bgr.resize(static_cast<std::size_t>(preview_.width) * 3 * preview_.height);
  }

  // Decodes `pictures` rows of each decoder side by side (several decoders)
  // into the output rows from `top` down; sets `abandoned` and stops early
  // when asked to.
  std::optional<PairFailure> stream(std::span<JpegDecoder* const> pictures, std::int64_t top,
                                    bool& abandoned) {
    const std::int64_t height = job_.size.height;
    const std::size_t pictureBytes = static_cast<std::size_t>(job_.size.width) * 3;
    for (std::int64_t y0 = 0; y0 < height; y0 += rowsPerBlock_) {
      if (options_.abandoned && options_.abandoned()) {
        abandoned = true;
        return std::nullopt;
      }
      const std::int64_t n = std::min(rowsPerBlock_, height - y0);
      std::uint8_t* block = blocks_[next_].data();
      next_ ^= 1;
      // The block holds the rows bottom-up, as the file does.
      for (std::size_t p = 0; p < pictures.size(); ++p) {
        for (std::int64_t j = 0; j < n; ++j) {
          rows_[static_cast<std::size_t>(j)] = block + (n - 1 - j) * layout_.stride + p * pictureBytes;
        }
        auto read = pictures[p]->readRows({rows_.data(), static_cast<std::size_t>(n)});
        if (!read) return PairFailure{PairFailure::Kind::ReadPicture, read.error()};
      }
      keepPreview(block, top + y0, n);
      auto written = writer_.write(layout_.rowOffset(top + y0 + n - 1), block,
                                   static_cast<std::size_t>(n * layout_.stride));
      if (!written) return PairFailure{PairFailure::Kind::WriteOutput, written.error()};
    }
    return std::nullopt;
  }

  // Waits until every block is in the file.
  std::optional<PairFailure> finish() {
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

  const PairJob& job_;
  const ComposeOptions& options_;
  const BmpLayout& layout_;
  PairPreview& preview_;
  std::int64_t rowsPerBlock_ = 1;
  std::vector<std::uint8_t> blocks_[2];
  int next_ = 0;
  std::vector<std::uint8_t*> rows_;
  BackgroundWriter writer_;  // last: stops before the blocks go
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

  const bool horizontal = job.direction == Direction::Horizontal;
  std::optional<JpegDecoder> first, second;
  if (auto failure = openPicture(job.firstPath, job.size, first)) return fail(*failure);
  // Side by side needs both at once; one above the other opens the second
  // when the first is done, so only one decoder's buffers exist at a time.
  if (horizontal) {
    if (auto failure = openPicture(job.secondPath, job.size, second)) return fail(*failure);
  }

  auto created = AtomicFile::create(job.outputPath, *options.fileOps);
  if (!created) return fail({PairFailure::Kind::WriteOutput, created.error()});
  result.file.emplace(std::move(created).value());

  const auto header = layout->header();
  if (auto written = result.file->writeAt(0, header.data(), header.size()); !written) {
    return fail({PairFailure::Kind::WriteOutput, written.error()});
  }

  bool abandoned = false;
  std::optional<PairFailure> failure;
  {
    PairWriter writer(job, options, *layout, *result.file, result.preview);
    if (horizontal) {
      JpegDecoder* both[] = {&*first, &*second};
      failure = writer.stream(both, 0, abandoned);
    } else {
      JpegDecoder* top[] = {&*first};
      failure = writer.stream(top, 0, abandoned);
      first.reset();
      if (!failure && !abandoned) failure = openPicture(job.secondPath, job.size, second);
      if (!failure && !abandoned) {
        JpegDecoder* bottom[] = {&*second};
        failure = writer.stream(bottom, job.size.height, abandoned);
      }
    }
    if (!failure) failure = writer.finish();
  }  // the writer's thread has stopped: the file may go
  if (failure) return fail(*failure);
  if (abandoned) result.file.reset();
  return result;
}

}  // namespace orvandi::merge
