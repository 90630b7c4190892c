// SPDX-License-Identifier: MIT
#include "merge/batch.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "merge/size_check.h"
#include "platform/folder_listing.h"
#include "platform/paths.h"
#include "platform/system_error.h"

namespace orvandi::merge {
namespace {

// What all the pairs under way may spend on their blocks of rows together:
// with 16 pairs under way the process stays well within 16 MiB.
constexpr std::int64_t kBlockBudget = 6 << 20;

// How often a batch waiting for its next pair looks whether it is to stop.
constexpr std::chrono::milliseconds kStopPoll{5};

// Pairs run on a pool of workers, each taking the next pair not yet started.
// The batch's own thread waits for the pairs in order, gives each its name
// (the rename that makes it visible) and reports it, so that what the front
// end is told is what one pair after another would give. A failed pair, or a stop,
// sets the limit below which pairs still count; the pairs beyond it never
// start or are abandoned and removed.
class PairPool {
 public:
  PairPool(std::vector<PairJob> jobs, const BatchOptions& options)
      : jobs_(std::move(jobs)),
        memory_(options.decodeBudget, jobs_.size()),
        reservations_(jobs_.size()),
        results_(jobs_.size()) {
    unsigned workers = options.jobs ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, jobs_.size()));
    composeOptions_.fileOps = &options.fileOps;
    composeOptions_.preview = options.preview;
    composeOptions_.blockBytes = std::clamp<std::int64_t>(kBlockBudget / (2 * workers), 64 << 10, 1 << 20);
    ahead_ = 2 * std::size_t{workers};
    composeOptions_.memory = &memory_;
    composeOptions_.reservations = &reservations_;
    composeOptions_.cores = std::max(1u, std::thread::hardware_concurrency());
    // As many workers as can be had; none at all is the caller's to report.
    try {
      for (unsigned w = 0; w < workers; ++w) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    }
  }

  bool started() const { return !workers_.empty(); }

  ~PairPool() {
    limitTo(0);
    workers_.clear();  // joins
  }

  // Waits for pair k; null once pair k is beyond the limit. A stop
  // requested meanwhile leaves the pairs not yet named to the pool, which
  // removes them. The stop is looked at every few milliseconds rather than
  // through a std::stop_callback, whose end waits on a semaphore that
  // MinGW's library may never wake.
  ComposedPair* await(std::size_t k, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (!done_.wait_for(lock, kStopPoll, [&] { return results_[k] || k >= limit_.load(); })) {
      if (stop.stop_requested()) {
        lock.unlock();
        limitTo(0);
        lock.lock();
      }
    }
    if (stop.stop_requested() && k < limit_.load()) {
      lock.unlock();
      limitTo(0);
      return nullptr;
    }
    return results_[k] && k < limit_.load() ? &*results_[k] : nullptr;
  }

  // The batch is done with pair k: its result goes, and a later pair may start.
  void release(std::size_t k) {
    std::lock_guard lock(mutex_);
    results_[k].reset();
    released_ = k + 1;
    room_.notify_all();
  }

  // Pairs from index `limit` on are not wanted any more: those not started
  // never start, those under way stop at their next block.
  void limitTo(std::size_t limit) {
    std::size_t current = limit_.load();
    while (limit < current && !limit_.compare_exchange_weak(current, limit)) {
    }
    {
      std::lock_guard lock(mutex_);
      room_.notify_all();
      done_.notify_all();
    }
    memory_.wake();
    reservations_.wake();
  }

  std::size_t limit() const { return limit_.load(); }

  // The workers start on the pairs (they wait from their start until now).
  void go() {
    {
      std::lock_guard lock(mutex_);
      going_ = true;
    }
    room_.notify_all();
  }

 private:
  void work() {
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return going_ || limit_.load() == 0; });
    }
    for (;;) {
      const std::size_t k = next_.fetch_add(1);
      if (k >= jobs_.size()) return;
      {
        // Finished pairs hold an open file and its disk space until the
        // batch takes them, so workers stay only a few pairs ahead.
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return k < released_ + ahead_ || k >= limit_.load(); });
      }
      if (k >= limit_.load()) {
        reservations_.pass(k);
        memory_.pass(k);
        return;
      }
      ComposeOptions options = composeOptions_;
      options.abandoned = [this, k] { return k >= limit_.load(std::memory_order_relaxed); };
      options.pair = k;
      ComposedPair pair = composePair(jobs_[k], options);
      // Nothing after a failed pair is wanted: the limit is set before its
      // turns pass, so that no later pair takes the disk space it could not.
      if (pair.failure) limitTo(k + 1);
      reservations_.pass(k);  // where it never got so far
      memory_.pass(k);
      std::lock_guard lock(mutex_);
      results_[k].emplace(std::move(pair));
      done_.notify_all();
    }
  }

  std::vector<PairJob> jobs_;
  MemoryGate memory_;
  PairTurns reservations_;
  ComposeOptions composeOptions_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> limit_{std::numeric_limits<std::size_t>::max()};
  std::mutex mutex_;
  std::condition_variable done_;
  std::condition_variable room_;
  bool going_ = false;        // go() was called
  std::size_t released_ = 0;  // pairs the batch is done with
  std::size_t ahead_ = 1;     // how far beyond them a pair may start
  std::vector<std::optional<ComposedPair>> results_;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

}  // namespace

namespace {

BatchOutcome checkAndMerge(BatchEvents& events, const std::string& folder, const std::vector<std::string>& entries,
                           Direction direction, const BatchOptions& options, std::stop_token stop) {
  if (!countIsValid(entries.size())) {
    events.warning(countWarning());
    return BatchOutcome::Refused;
  }
  const std::size_t pairs = entries.size() / 2;
  std::vector<std::string> outputs;
  outputs.reserve(pairs);
  std::unordered_set<std::string> taken;
  for (std::size_t k = 0; k < pairs; ++k) {
    outputs.push_back(outputName(entries[2 * k], entries[2 * k + 1], options.format->extension()));
    if (!taken.insert(platform::fileNameKey(outputs.back())).second) {
      events.warning(collisionWarning(outputs.back()));
      return BatchOutcome::Refused;
    }
  }
  const std::string dir = folderPath(folder);
  auto check = ISS(dir, entries, stop, options.readHeader,
                   [&](std::size_t pictures) { events.checked(pictures, entries.size()); });
  if (!check) {
    events.warning(PairFailure{PairFailure::Kind::ReadPicture, check.error()}.notice());
    return BatchOutcome::Refused;
  }
  if (check->stopped) return BatchOutcome::Stopped;
  if (!check->differing.empty()) {
    events.warning(sizeWarning(check->differing));
    return BatchOutcome::Refused;
  }

  std::string outDir = dir;
  if (!options.outputFolder.empty()) {
    outDir = folderPath(options.outputFolder);
  } else if (platform::isJpegName(outputs.front())) {
    outDir = folderPath(dir + outputSubfolder());
  }
  if (outDir != dir) {
    std::error_code ec;
    const auto path = platform::pathFromUtf8(outDir);
    std::filesystem::create_directory(path, ec);
    if (ec || !std::filesystem::is_directory(path, ec)) {
      Error error = platform::systemError(outDir, "making the output folder", ec ? ec.value() : ENOTDIR);
      events.failed(PairFailure{PairFailure::Kind::WriteOutput, error}.notice());
      return BatchOutcome::Failed;
    }
  }
  platform::removeStaleTempFiles(outDir, options.fileOps);

  std::vector<PairJob> jobs;
  jobs.reserve(pairs);
  for (std::size_t k = 0; k < pairs; ++k) {
    jobs.push_back({dir + entries[2 * k], dir + entries[2 * k + 1], outDir + outputs[k], check->reference, direction,
                    options.format});
  }

  PairPool pool(std::move(jobs), options);
  if (!pool.started()) {
    events.failed(threadFailure());
    return BatchOutcome::Failed;
  }
  events.started(pairs);
  pool.go();
  for (std::size_t k = 0; k < pairs; ++k) {
    ComposedPair* pair = pool.await(k, stop);
    if (!pair) return BatchOutcome::Stopped;
    if (!pair->failure) {
      if (auto saved = pair->file->commit(); !saved) {
        pair->failure = PairFailure{PairFailure::Kind::WriteOutput, saved.error()};
      }
    }
    if (pair->failure) {
      pool.limitTo(k);
      events.failed(pair->failure->notice());
      return BatchOutcome::Failed;
    }
    events.pairWritten({k, pairs, pair->file->path(), std::move(pair->preview), pair->kind});
    pool.release(k);
  }
  return BatchOutcome::Written;
}

}  // namespace

BatchOutcome runBatch(BatchEvents& events, const std::string& folder, const std::vector<std::string>& entries,
                      Direction direction, const BatchOptions& options, std::stop_token stop) {
  const BatchOutcome outcome = checkAndMerge(events, folder, entries, direction, options, stop);
  events.finished(outcome);
  return outcome;
}

}  // namespace orvandi::merge
