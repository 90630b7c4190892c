// SPDX-License-Identifier: MIT
#include "merge/compose.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/bmp_layout.h"

namespace orvandi::merge {

bool MemoryGate::enter(std::size_t k, std::int64_t bytes, const std::function<bool()>& abandoned) {
  std::unique_lock lock(mutex_);
  auto mayEnter = [&] { return turn_ == k && (inUse_ == 0 || inUse_ + bytes <= budget_); };
  changed_.wait(lock, [&] { return mayEnter() || abandoned(); });
  if (!mayEnter()) {
    passLocked(k);
    return false;
  }
  inUse_ += bytes;
  passLocked(k);
  return true;
}

void MemoryGate::leave(std::int64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    inUse_ -= bytes;
  }
  changed_.notify_all();
}

void MemoryGate::pass(std::size_t k) {
  std::lock_guard lock(mutex_);
  passLocked(k);
}

void MemoryGate::passLocked(std::size_t k) {
  if (k >= passed_.size() || passed_[k]) return;
  passed_[k] = true;
  while (turn_ < passed_.size() && passed_[turn_]) ++turn_;
  changed_.notify_all();
}

std::int64_t MemoryGate::inUse() const {
  std::lock_guard lock(mutex_);
  return inUse_;
}

void MemoryGate::wake() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

bool PairTurns::await(std::size_t k, const std::function<bool()>& abandoned) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return turn_ == k || abandoned(); });
  if (turn_ == k) return true;
  lock.unlock();
  pass(k);
  return false;
}

void PairTurns::pass(std::size_t k) {
  {
    std::lock_guard lock(mutex_);
    if (k >= passed_.size() || passed_[k]) return;
    passed_[k] = true;
    while (turn_ < passed_.size() && passed_[turn_]) ++turn_;
  }
  changed_.notify_all();
}

void PairTurns::wake() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

namespace {

using platform::AtomicFile;
using platform::BmpLayout;
using platform::JpegDecoder;

// Runs `second` on a thread of its own beside `first` where `threads` allows
// and a thread can be had, or else after it.
template <class First, class Second>
void besideEachOther(bool threads, First first, Second second) {
  std::optional<std::jthread> thread;
  try {
    if (threads) thread.emplace(second);
  } catch (const std::system_error&) {
  }
  if (!thread) {
    first();
    second();
    return;
  }
  first();
}

// One picture of the pair and where its rows go in the composition.
struct Lane {
  JpegDecoder* decoder;
  std::int64_t top;     // the output row that its first row becomes
  std::size_t column;   // the byte where its pixels start within an output row
  int group;            // the block it fills: lanes side by side share one
};

// Streams both pictures of a pair into the output, each decoded on a thread
// of its own where that is wanted and can be had: side by side they fill the two halves of
// the same rows, one above the other they fill rows of their own. The rows
// go through two sets of blocks; whichever lane finishes a step last writes
// that step's blocks while the other goes on filling the other set.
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
    for (auto& rows : rows_) rows.resize(static_cast<std::size_t>(rowsPerBlock_));
    preview_.width = static_cast<int>(std::min<std::int64_t>(options.preview.width, layout.width));
    preview_.height = static_cast<int>(std::min<std::int64_t>(options.preview.height, layout.height));
    preview_.bgr.resize(static_cast<std::size_t>(preview_.width) * 3 * preview_.height);
  }

  // Sets `abandoned` when asked to stop early.
  std::optional<PairFailure> run(const std::array<Lane, 2>& lanes, bool& abandoned) {
    lanes_ = &lanes;
    std::optional<std::jthread> second;
    try {
      if (options_.laneThreads) second.emplace([this] { stream(1); });
    } catch (const std::system_error&) {
    }
    if (second) {
      stream(0);
      second.reset();  // joins
    } else {
      // No thread wanted or to be had: both lanes here, lane 0's part of
      // each step first, then lane 1's, which writes it.
      for (std::uint32_t step = 0; step < steps() && runStep(0, step) && runStep(1, step); ++step) {
      }
    }
    abandoned = abandoned_;
    for (auto& failure : failures_) {
      if (failure) return failure;
    }
    return std::nullopt;
  }

 private:
  static constexpr int kSets = 2;

  std::uint32_t steps() const { return static_cast<std::uint32_t>((height_ + rowsPerBlock_ - 1) / rowsPerBlock_); }

  void stream(std::size_t l) {
    for (std::uint32_t step = 0; step < steps(); ++step) {
      if (!runStep(l, step)) return;
    }
  }

  // One lane's part of one step; false once the lane is to stop.
  bool runStep(std::size_t l, std::uint32_t step) {
    const Lane& lane = (*lanes_)[l];
    const int set = static_cast<int>(step % kSets);
    if (!waitForSet(set, step)) return false;
    if (options_.abandoned && options_.abandoned()) {
      abandoned_ = true;
      stop(0);
      return false;
    }
    const std::int64_t y0 = step * rowsPerBlock_;
    const std::int64_t n = std::min(rowsPerBlock_, height_ - y0);
    std::uint8_t* block = blocks_[set][lane.group].data();
    std::vector<std::uint8_t*>& rows = rows_[l];
    // The block holds the rows bottom-up, as the file does.
    for (std::int64_t j = 0; j < n; ++j) rows[j] = block + (n - 1 - j) * layout_.stride + lane.column;
    if (auto read = lane.decoder->readRows({rows.data(), static_cast<std::size_t>(n)}); !read) {
      // The first picture goes on to this step, so that of two broken
      // pictures the one failing first (the first one on a tie) is named.
      failures_[l] = PairFailure{PairFailure::Kind::ReadPicture, read.error()};
      stop(l == 0 ? 0 : step + 1);
      return false;
    }
    bool last;
    {
      std::lock_guard lock(mutex_);
      last = ++arrived_[set] == 2;
      if (last) arrived_[set] = 0;
    }
    if (!last) return true;
    if (!writeStep(set, y0, n)) return false;
    {
      std::lock_guard lock(mutex_);
      freeFrom_[set] = step + kSets;
    }
    changed_.notify_all();
    return true;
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
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return step >= stopAt_ || freeFrom_[set] >= step; });
    return step < stopAt_;
  }

  // No lane starts `step` or a later one.
  void stop(std::uint32_t step) {
    {
      std::lock_guard lock(mutex_);
      stopAt_ = std::min(stopAt_, step);
    }
    changed_.notify_all();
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
  std::array<std::vector<std::uint8_t*>, 2> rows_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<int, kSets> arrived_{};                 // lanes done with the set's current step
  std::array<std::uint32_t, kSets> freeFrom_{0, 1};  // first step each set may hold
  std::uint32_t stopAt_ = UINT32_MAX;
  std::atomic<bool> abandoned_{false};
  std::array<std::optional<PairFailure>, 3> failures_;  // lane 0, lane 1, writing
};

// Memory taken from the gate, given back when this goes.
class Taken {
 public:
  Taken(MemoryGate* gate, std::int64_t bytes) : gate_(gate), bytes_(bytes) {}
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  ~Taken() { gate_->leave(bytes_); }

 private:
  MemoryGate* gate_;
  std::int64_t bytes_;
};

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

// Nothing, once started; a failure, or nothing with `abandoned` set when
// the pair was given up on while the scans were read.
std::optional<PairFailure> startPicture(JpegDecoder& decoder, const std::function<bool()>& stop,
                                        std::atomic<bool>& abandoned) {
  auto started = decoder.start(stop);
  if (started) return std::nullopt;
  if (started.error().sysErrno == ECANCELED) {
    abandoned = true;
    return std::nullopt;
  }
  return PairFailure{PairFailure::Kind::ReadPicture, started.error()};
}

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

  std::optional<Taken> taken;  // declared first: the decoders go before their memory is given back
  std::optional<JpegDecoder> first, second;
  if (auto failure = openPicture(job.firstPath, job.size, first)) return fail(*failure);
  if (auto failure = openPicture(job.secondPath, job.size, second)) return fail(*failure);

  const std::function<bool()> givenUp = [&] { return options.abandoned && options.abandoned(); };
  // The output and its disk space, before any work goes into the pair.
  if (options.reservations && !options.reservations->await(options.pair, givenUp)) return result;
  auto created = AtomicFile::create(job.outputPath, *options.fileOps);
  if (!created) return fail({PairFailure::Kind::WriteOutput, created.error()});
  result.file.emplace(std::move(created).value());
  if (auto reserved = result.file->reserve(layout->fileBytes); !reserved) {
    return fail({PairFailure::Kind::WriteOutput, reserved.error()});
  }
  if (options.reservations) options.reservations->pass(options.pair);

  // The decoders' memory, taken from the gate until both are gone.
  const std::int64_t memory = first->header().decodeBytes + second->header().decodeBytes;
  if (options.memory) {
    if (!options.memory->enter(options.pair, memory, givenUp)) return result;
    taken.emplace(options.memory, memory);
  }
  // Both at once: starting a progressive picture decodes all of its scans.
  std::optional<PairFailure> firstFailure, secondFailure;
  std::atomic<bool> stoppedWhileStarting{false};
  besideEachOther(options.laneThreads, [&] { firstFailure = startPicture(*first, givenUp, stoppedWhileStarting); },
                  [&] { secondFailure = startPicture(*second, givenUp, stoppedWhileStarting); });
  if (firstFailure) return fail(*firstFailure);
  if (secondFailure) return fail(*secondFailure);
  if (stoppedWhileStarting) return result;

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
