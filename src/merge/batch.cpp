// SPDX-License-Identifier: MIT
#include "merge/batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "merge/size_check.h"
#include "platform/folder_listing.h"

namespace orvandi::merge {
namespace {

// What all the pairs under way may spend on their blocks of rows together:
// with 16 pairs under way the process stays well within 16 MiB.
constexpr std::int64_t kBlockBudget = 6 << 20;

// Pairs run on a pool of workers, each taking the next pair not yet started.
// The batch's own thread waits for the pairs in order, gives each its name
// (the rename that makes it visible) and reports it, so that what the host
// sees is what one pair after another would give. A failed pair, or a stop,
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

  // Waits for pair k, running `idle` each time `interval` has passed (other
  // pairs finishing meanwhile do not hold it off); null once pair k is
  // beyond the limit.
  template <class Idle>
  ComposedPair* await(std::size_t k, std::chrono::milliseconds interval, Idle idle) {
    using Clock = std::chrono::steady_clock;
    auto due = Clock::now() + interval;
    std::unique_lock lock(mutex_);
    while (!results_[k] && k < limit_.load()) {
      done_.wait_until(lock, due);
      if (Clock::now() >= due) {
        lock.unlock();
        idle();
        lock.lock();
        due = Clock::now() + interval;
      }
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
    }
    memory_.wake();
    reservations_.wake();
  }

  std::size_t limit() const { return limit_.load(); }

 private:
  void work() {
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
  std::size_t released_ = 0;  // pairs the batch is done with
  std::size_t ahead_ = 1;     // how far beyond them a pair may start
  std::vector<std::optional<ComposedPair>> results_;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

}  // namespace

BatchOutcome runBatch(BatchHost& host, const std::string& folder,
                      const std::vector<std::string>& entries, Direction direction,
                      const BatchOptions& options) {
  if (!countIsValid(entries.size())) {
    host.showWarning(std::string(kCountWarning));
    return BatchOutcome::Refused;
  }
  const std::size_t pairs = entries.size() / 2;
  std::vector<std::string> outputs;
  outputs.reserve(pairs);
  std::unordered_set<std::string> taken;
  for (std::size_t k = 0; k < pairs; ++k) {
    outputs.push_back(outputName(entries[2 * k], entries[2 * k + 1], options.format->extension()));
    if (!taken.insert(platform::fileNameKey(outputs.back())).second) {
      host.showWarning(collisionWarning(outputs.back()));
      return BatchOutcome::Refused;
    }
  }
  const std::string dir = folderPath(folder);
  auto check = ISS(dir, entries, [&] { return host.stopRequested(); });
  if (!check) {
    host.showWarning(PairFailure{PairFailure::Kind::ReadPicture, check.error()}.message());
    return BatchOutcome::Refused;
  }
  if (check->stopped) return BatchOutcome::Stopped;
  if (!check->differing.empty()) {
    host.showWarning(sizeWarning(check->differing));
    return BatchOutcome::Refused;
  }

  host.lockControls();
  platform::removeStaleTempFiles(dir, options.fileOps);

  std::vector<PairJob> jobs;
  jobs.reserve(pairs);
  for (std::size_t k = 0; k < pairs; ++k) {
    jobs.push_back({dir + entries[2 * k], dir + entries[2 * k + 1], dir + outputs[k], check->reference, direction,
                    options.format});
  }

  BatchOutcome outcome = BatchOutcome::Written;
  std::optional<std::string> failure;
  {
    PairPool pool(std::move(jobs), options);
    if (!pool.started()) {
      failure = threadFailure();
      outcome = BatchOutcome::Failed;
    }
    auto pump = [&] {
      host.processEvents();
      if (host.stopRequested()) pool.limitTo(0);
    };
    for (std::size_t k = 0; k < pairs && !failure; ++k) {
      pump();
      ComposedPair* pair = k < pool.limit() ? pool.await(k, options.pumpInterval, pump) : nullptr;
      if (!pair) {
        outcome = BatchOutcome::Stopped;
        break;
      }
      if (!pair->failure) {
        if (auto saved = pair->file->commit(); !saved) {
          pair->failure = PairFailure{PairFailure::Kind::WriteOutput, saved.error()};
        }
      }
      if (pair->failure) {
        pool.limitTo(k);
        failure = pair->failure->message();
        outcome = BatchOutcome::Failed;
        break;
      }
      host.selectEntry(2 * k);
      host.selectEntry(2 * k + 1);
      host.pairWritten({k, pairs, pair->file->path(), std::move(pair->preview)});
      pool.release(k);
    }
  }  // the pool removes whatever was not committed

  if (failure) host.showWarning(*failure);
  host.unlockControls();
  return outcome;
}

}  // namespace orvandi::merge
