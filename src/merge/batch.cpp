// SPDX-License-Identifier: MIT
#include "merge/batch.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <new>
#include <utility>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "merge/layout.h"
#include "merge/size_check.h"
#include "platform/file_times.h"
#include "platform/folder_checks.h"
#include "platform/folder_listing.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/system_error.h"

namespace orvandi::merge {
namespace {

// What all the pairs under way may spend on their blocks of rows together:
// with 16 pairs under way the process stays well within 16 MiB.
constexpr std::int64_t kBlockBudget = 6 << 20;

// How often a batch waiting for its next pair looks whether it is to stop.
constexpr std::chrono::milliseconds kStopPoll{5};

// What an exception said: its what() where it has one.
std::string whatWasThrown(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return {};
}

// Pairs run on a pool of workers, each taking the next pair not yet started.
// The batch's own thread waits for the pairs in order, gives each its name
// (the rename that makes it visible) and reports it, so that what the front
// end is told is what one pair after another would give. A failed pair (but
// one whose photo alone is at fault), or a stop, sets the limit below which
// pairs still count; the pairs beyond it never start or are abandoned and
// removed.
class PairPool {
 public:
  PairPool(std::vector<PairJob> jobs, const BatchOptions& options, std::int64_t decodeBudget,
           std::int64_t availableMemory, platform::SpareThreads& spare)
      : jobs_(std::move(jobs)),
        memory_(decodeBudget, jobs_.size()),
        results_(jobs_.size()),
        memoryShort_(jobs_.size(), 0),
        thrown_(jobs_.size()) {
    unsigned workers = options.jobs ? options.jobs : spare.cores();
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, jobs_.size()));
    composeOptions_.fileOps = &options.fileOps;
    composeOptions_.preview = options.preview;
    composeOptions_.blockBytes = std::clamp<std::int64_t>(kBlockBudget / (2 * workers), 64 << 10, 1 << 20);
    ahead_ = 2 * std::size_t{workers};
    composeOptions_.memory = &memory_;
    composeOptions_.availableMemory = availableMemory;
    composeOptions_.spare = &spare;
    // As many workers as can be had; none at all is the caller's to report
    // (as threads refused, or as the bad_alloc that kept the first from
    // being made: there is none to join then).
    workers_.reserve(workers);
    try {
      for (unsigned w = 0; w < workers; ++w) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
      if (workers_.empty()) throw;
    }
  }

  bool started() const { return !workers_.empty(); }
  // The most the pairs under way together were counted for.
  std::int64_t countedPeak() const { return memory_.peak(); }
  std::size_t workers() const { return workers_.size(); }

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
    if (!results_[k] || k >= limit_.load()) return nullptr;
    if (thrown_[k]) {
      // What the worker could not tell, told here as the pair's failure,
      // named by its photos: the pair ends, the batch goes on.
      const PairJob& job = jobs_[k];
      results_[k]->failure = PairFailure{PairFailure::Kind::Unexpected,
                                         Error{job.outputPath, "composing", whatWasThrown(thrown_[k])}, nullptr,
                                         job.firstPath, job.secondPath};
      thrown_[k] = nullptr;
    }
    if (memoryShort_[k]) {
      // Told here, on the batch's thread, where the worker had not the
      // memory to tell it.
      const PairJob& job = jobs_[k];
      results_[k]->failure = PairFailure{PairFailure::Kind::OutOfMemory,
                                         Error{job.outputPath, "composing", "out of memory", Cause::OutOfMemory},
                                         nullptr, job.firstPath, job.secondPath};
    }
    return &*results_[k];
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
        memory_.pass(k);
        return;
      }
      ComposedPair pair;
      try {
        ComposeOptions options = composeOptions_;
        options.abandoned = [this, k] { return k >= limit_.load(std::memory_order_relaxed); };
        options.pair = k;
        pair = composePair(jobs_[k], options);
      } catch (const std::bad_alloc&) {
        memoryShort_[k] = true;  // not even its failure could be made
      } catch (...) {
        thrown_[k] = std::current_exception();  // for the batch's thread to tell
      }
      // Nothing after a failed pair is wanted. A pair skipped for its photo
      // holds no space, and the rest go on.
      if (pair.failure && !pair.failure->onlyThisPair()) limitTo(k + 1);
      memory_.pass(k);  // where it never got so far
      std::lock_guard lock(mutex_);
      results_[k].emplace(std::move(pair));
      done_.notify_all();
    }
  }

  std::vector<PairJob> jobs_;
  MemoryGate memory_;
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
  // A pair whose worker could not even make its failure (out of memory),
  // or what composing it threw: the batch's thread tells it.
  std::vector<char> memoryShort_;
  std::vector<std::exception_ptr> thrown_;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

}  // namespace

namespace {

// Where a batch's outputs go, as looked at before anything is written.
struct OutputFolder {
  std::string path;     // with its closing separator
  bool there = true;    // false: missing, to be made
  bool photos = false;  // the photos' own folder, by identity
};

// Looks at `outDir` beside the photos' folder `dir`; a notice where it
// cannot take outputs at all.
std::optional<Notice> lookAt(const std::string& dir, OutputFolder& out) {
  out.there = true;
  out.photos = out.path == dir;
  if (out.photos) return std::nullopt;
  auto identity = platform::folderIdentity(out.path);
  if (!identity) {
    if (identity.error().cause == Cause::NotFound) {
      out.there = false;
      return std::nullopt;
    }
    Error error = identity.error();
    error.file = shownFolder(out.path);
    return outputFolderFailure(error, false);
  }
  // The photos were read from there a moment ago: a folder that cannot be
  // looked at now is the listing's kind of failure.
  auto photos = platform::folderIdentity(dir);
  if (!photos) return folderFailure(photos.error());
  out.photos = *photos == *identity;
  return std::nullopt;
}

// What the photos' own folder may not take: outputs that the photo list
// would show (a later run would pair them), and an output in the place of a
// photo of the batch. A file of the output's name that is no photo of the
// batch is taken for an earlier output of this pair, and replaced.
std::optional<Notice> amongPhotos(const OutputFolder& out, const std::vector<std::string>& entries,
                                  const std::vector<std::string>& outputs) {
  if (!out.photos) return std::nullopt;
  if (std::any_of(outputs.begin(), outputs.end(), [](const std::string& o) { return platform::isJpegName(o); })) {
    return outputsAmongPhotosWarning(shownFolder(out.path));
  }
  std::unordered_set<std::string> photos;
  for (const std::string& entry : entries) photos.insert(platform::fileNameKey(entry));
  for (const std::string& output : outputs) {
    if (photos.contains(platform::fileNameKey(output))) return outputIsPhotoWarning(output);
  }
  return std::nullopt;
}

// The folders this batch made for its outputs go again, innermost first and
// each only while empty, unless an output was written.
class MadeFolders {
 public:
  MadeFolders() = default;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders() {
    if (keep_) return;
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) platform::removeEmptyFolder(*it);
  }
  void add(std::string path) { paths_.push_back(std::move(path)); }
  void keep() { keep_ = true; }

 private:
  std::vector<std::string> paths_;
  bool keep_ = false;
};

// The folders that are missing on the way to `path` and `path` itself,
// outermost first: those a batch makes for its outputs.
std::vector<std::string> missingFolders(const std::string& path) {
  std::vector<std::string> missing;
  for (std::string folder = shownFolder(path);;) {
    missing.push_back(folder);
    std::size_t cut = folder.size();
    while (cut > 0 && !platform::isPathSeparator(folder[cut - 1])) --cut;
    if (cut == 0) break;
    std::string above = shownFolder(folder.substr(0, cut));
    if (above == folder) break;
    auto there = platform::folderIdentity(above);
    if (there || there.error().cause != Cause::NotFound) break;  // a folder, or what makeFolder will name
    folder = std::move(above);
  }
  std::reverse(missing.begin(), missing.end());
  return missing;
}

// A pair that failed for want of room while other pairs may have held some:
// it is tried again alone, whether it found the disk full as it set its
// whole size aside (BMP: each pair does so as it starts, without waiting
// for the pairs before it) or as it wrote. Alone, the pairs before it hold
// what they were written in and none after it any.
bool mayFitAlone(const PairFailure& failure) {
  const Error& e = failure.error;
  if (failure.kind != PairFailure::Kind::WriteOutput) return false;
  return e.cause == Cause::DiskFull || e.cause == Cause::OverQuota;
}

// A photo not found because its folder is gone: every later pair fails so.
bool photosFolderGone(const PairFailure& failure, const std::string& dir) {
  if (failure.error.cause != Cause::NotFound) return false;
  auto there = platform::folderIdentity(dir);
  return !there && there.error().cause == Cause::NotFound;
}

// A step of a batch: the value the next step takes, or how the batch ended
// (the step has told the events why).
template <class T>
struct Step {
  Step(T next) : value(std::move(next)) {}
  Step(BatchOutcome ended) : end(ended) {}
  std::optional<T> value;
  BatchOutcome end = BatchOutcome::Failed;
};

// What the batch is to write: an output name for each pair, no two of them
// one file, and the folder they go to, looked at.
struct Plan {
  std::string dir;  // the photos' folder, with its closing separator
  std::vector<std::string> outputs;
  OutputFolder out;
};

// The plan, the photos' sizes checked against it.
struct Admitted {
  Plan plan;
  SizeCheck check;
};

// Every pair's job, its output folder in place.
struct Ready {
  std::string dir;  // the photos' folder
  std::vector<PairJob> jobs;
};

Step<Plan> planOutputs(BatchEvents& events, const std::string& folder, const std::vector<std::string>& entries,
                       const BatchOptions& options) {
  if (!countIsValid(entries.size())) {
    events.warning(countWarning(entries.size()));
    return BatchOutcome::Refused;
  }
  const std::size_t pairs = entries.size() / 2;
  Plan plan{folderPath(folder), {}, {}};
  plan.outputs.reserve(pairs);
  std::unordered_set<std::string> taken;
  for (std::size_t k = 0; k < pairs; ++k) {
    plan.outputs.push_back(outputName(entries[2 * k], entries[2 * k + 1], options.format->extension()));
    if (!taken.insert(platform::fileNameKey(plan.outputs.back())).second) {
      events.warning(collisionWarning(plan.outputs.back()));
      return BatchOutcome::Refused;
    }
    if (!platform::nameFits(plan.outputs.back())) {
      events.warning(nameTooLongWarning(entries[2 * k], entries[2 * k + 1]));
      return BatchOutcome::Refused;
    }
  }
  plan.out.path = plan.dir;
  if (!options.outputFolder.empty()) {
    plan.out.path = folderPath(options.outputFolder);
  } else if (platform::isJpegName(plan.outputs.front())) {
    plan.out.path = folderPath(plan.dir + outputSubfolder());
  }
  if (auto refusal = lookAt(plan.dir, plan.out); refusal || (refusal = amongPhotos(plan.out, entries, plan.outputs))) {
    events.warning(*refusal);
    return BatchOutcome::Refused;
  }
  return plan;
}

Step<Admitted> admit(BatchEvents& events, Plan plan, const std::vector<std::string>& entries,
                     const BatchOptions& options, const std::stop_token& stop) {
  auto check = ISS(plan.dir, entries, stop, options.readHeader,
                   [&](std::size_t pictures) { events.checked(pictures, entries.size()); }, options.orientation,
                   options.layout.fit != Fit::Refuse);
  if (!check) {
    events.warning(PairFailure{PairFailure::Kind::ReadPicture, check.error()}.notice());
    return BatchOutcome::Refused;
  }
  if (check->stopped) return BatchOutcome::Stopped;
  if (!check->differing.empty()) {
    events.warning(sizeWarning(check->differing, check->differingSize, check->first, check->reference));
    return BatchOutcome::Refused;
  }
  return Admitted{std::move(plan), std::move(*check)};
}

// Makes the output folder where it is missing (every folder on the way:
// --output A/B/C), each one made noted in `made`; then every pair's job.
Step<Ready> makeReady(BatchEvents& events, Admitted admitted, const std::vector<std::string>& entries,
                      Direction direction, const BatchOptions& options, MadeFolders& made) {
  Plan& plan = admitted.plan;
  OutputFolder& out = plan.out;
  const std::string outDir = out.path;
  if (!out.there) {
    bool madeLast = false;
    for (const std::string& missing : missingFolders(outDir)) {
      auto making = platform::makeFolder(missing);
      if (!making) {
        Error error = making.error();
        error.file = missing;
        events.failed(outputFolderFailure(error, true));
        return BatchOutcome::Failed;
      }
      if (*making) made.add(missing);
      madeLast = *making;
    }
    if (!madeLast) {
      // Something of that name came meanwhile.
      if (auto refusal = lookAt(plan.dir, out); refusal || (refusal = amongPhotos(out, entries, plan.outputs))) {
        events.failed(*refusal);
        return BatchOutcome::Failed;
      }
      if (!out.there) {
        Error gone = platform::systemError(shownFolder(outDir), "making the folder", ENOENT);
        events.failed(outputFolderFailure(gone, false));
        return BatchOutcome::Failed;
      }
    }
  }
  platform::removeStaleTempFiles(outDir, options.fileOps);

  Ready ready{plan.dir, {}};
  const std::size_t pairs = plan.outputs.size();
  SizeCheck& check = admitted.check;
  ready.jobs.reserve(pairs);
  for (std::size_t k = 0; k < pairs; ++k) {
    // Each pair laid out from its own two photos as the options say (a
    // photo whose header was refused has none: its pair reads it again, and
    // is laid out then, or skipped for it).
    ready.jobs.push_back({plan.dir + entries[2 * k], plan.dir + entries[2 * k + 1], outDir + plan.outputs[k],
                          check.reference, direction, options.format, options.orientation,
                          std::move(check.headers[2 * k]), std::move(check.headers[2 * k + 1]), options.output,
                          options.layout});
  }
  return ready;
}

// What the pools of one batch share as they write its pairs.
struct Writing {
  BatchEvents& events;
  const std::vector<std::string>& entries;
  const BatchOptions& options;
  const Ready& ready;
  MadeFolders& made;
  bool skipped = false;  // a pair was skipped for its photo
  std::int64_t counted = 0;  // the most the pairs under way in a pool were counted for
};

// What the batch does after one pair's result.
enum class Verdict {
  Next,        // the pair was written or skipped: on to the next
  AloneAgain,  // the pool goes; the pair is tried again alone
  Failed,      // the batch ends, told so
};

// Pair k (of `pool`, whose first is `from`) named and told, or skipped, or
// its failure judged; `single`: no pair was ever under way beside it.
Verdict settle(Writing& w, std::size_t k, ComposedPair& pair, PairPool& pool, std::size_t from, bool single) {
  const std::size_t pairs = w.ready.jobs.size();
  if (!pair.failure) {
    if (auto saved = pair.file->commit(); !saved) {
      pair.failure = PairFailure{PairFailure::Kind::WriteOutput, saved.error()};
      if (saved.error().cause == Cause::OutOfMemory) {  // the temporary name's: the pair's need
        PairFailure& failure = *pair.failure;
        failure.kind = PairFailure::Kind::OutOfMemory;
        failure.error.bytesNeeded = pair.countedBytes > 0 ? pair.countedBytes : -1;
        failure.firstPhoto = w.ready.jobs[k].firstPath;
        failure.secondPhoto = w.ready.jobs[k].secondPath;
      }
    } else if (w.options.keepDate) {
      // The output is whole either way: a file system that keeps no such
      // times (or refuses them) leaves it its own.
      (void)platform::copyFileTimes(w.ready.jobs[k].firstPath, pair.file->path());
    }
  }
  // A pair short of memory beside others is tried again alone, with
  // the whole budget and the machine's memory to itself; alone, it is
  // skipped, and the pairs after it (which may need less) go on.
  if (pair.failure && pair.failure->kind == PairFailure::Kind::OutOfMemory && !single) {
    pool.limitTo(k - from);
    return Verdict::AloneAgain;
  }
  if (pair.failure && pair.failure->onlyThisPair() && !photosFolderGone(*pair.failure, w.ready.dir)) {
    w.events.pairSkipped({k, pairs, w.entries[2 * k], w.entries[2 * k + 1], pair.failure->notice()});
    w.skipped = true;
    pool.release(k - from);
    return Verdict::Next;
  }
  if (pair.failure) {
    pool.limitTo(k - from);
    if (!single && mayFitAlone(*pair.failure)) return Verdict::AloneAgain;
    Error& error = pair.failure->error;
    if (error.cause == Cause::DiskFull && error.bytesNeeded >= 0 && error.bytesFree < 0) {
      // What is free with this pair's file gone and nothing after it
      // under way; figures that do not tell why it failed are left out.
      pair.file.reset();
      std::int64_t free = 0;
      if (w.options.fileOps.freeSpace(w.ready.jobs[k].outputPath, &free) == 0 && free < error.bytesNeeded) {
        error.bytesFree = free;
      }
    }
    w.events.failed(pair.failure->notice());
    return Verdict::Failed;
  }
  w.events.pairWritten({k, pairs, pair.file->path(), std::move(pair.preview), pair.kind, w.entries[2 * k],
                        w.entries[2 * k + 1], pair.quality});
  w.made.keep();
  pool.release(k - from);
  return Verdict::Next;
}

// The pairs run on a pool from `from` on. On a nearly full disk a pair may
// find no room because pairs after it took it first: the pool then goes,
// and with it what they held, and that pair is tried again alone, on a
// pool of its own, with every pair before it written; only a pair that
// fails so is the first that does not fit. The rest go on in a new pool.
// So the pairs written are those one pair after another would give, on
// any number of workers.
BatchOutcome writePairs(Writing& w, const std::stop_token& stop) {
  const BatchOptions& options = w.options;
  const std::vector<PairJob>& jobs = w.ready.jobs;
  const std::size_t pairs = jobs.size();
  // The threads that help the pairs under way, whichever pool runs them,
  // and what their decoders may hold, as the machine is now.
  const unsigned threads = options.threads ? options.threads : platform::usableCores();
  // A pool of the allocator for each pair under way and one for the batch's
  // own thread, before any thread of the batch allocates: the helpers share
  // them, and what a pair frees is there for the next pair wherever it runs,
  // so the process holds about what the pairs under way hold.
  const std::size_t pools = std::min<std::size_t>(options.jobs ? options.jobs : threads, pairs);
  const platform::BatchAllocator allocator(static_cast<unsigned>(pools) + 1);
  platform::SpareThreads spare(threads);
  const std::optional<std::int64_t> available =
      options.availableMemory > 0 ? std::optional(options.availableMemory) : platform::availableMemory();
  const std::int64_t decodeBudget = options.decodeBudget > 0 ? options.decodeBudget : decodeBudgetFor(available);
  std::size_t from = 0;
  bool alone = false;  // the next pool is pair `from` alone
  bool announced = false;
  while (from < pairs) {
    if (stop.stop_requested()) return BatchOutcome::Stopped;
    const std::size_t to = alone ? from + 1 : pairs;
    PairPool pool({jobs.begin() + static_cast<std::ptrdiff_t>(from), jobs.begin() + static_cast<std::ptrdiff_t>(to)},
                  options, decodeBudget, available.value_or(-1), spare);
    if (!pool.started()) {
      w.events.failed(threadFailure());
      return BatchOutcome::Failed;
    }
    struct Tally {  // however the pool ends
      Writing& w;
      const PairPool& pool;
      ~Tally() { w.counted = std::max(w.counted, pool.countedPeak()); }
    } tally{w, pool};
    if (!announced) {
      w.events.started(pairs);
      // A pair too large for the format fails the batch before any is
      // written, whichever pair it is (one whose photo the check could not
      // read is laid out, and so checked, once it is read).
      for (const PairJob& job : jobs) {
        const std::optional<PairLayout> layout = job.plannedLayout();
        if (!layout) continue;
        if (auto fits = options.format->checkSize(layout->width, layout->height, job.outputPath); !fits) {
          w.events.failed(PairFailure{PairFailure::Kind::TooLarge, fits.error(), options.format}.notice());
          return BatchOutcome::Failed;
        }
      }
    }
    announced = true;
    pool.go();
    const bool single = pool.workers() == 1;  // no pair ever under way beside another
    std::size_t k = from;
    for (; k < to; ++k) {
      ComposedPair* pair = pool.await(k - from, stop);
      if (!pair) return BatchOutcome::Stopped;
      const Verdict verdict = settle(w, k, *pair, pool, from, single);
      if (verdict == Verdict::Failed) return BatchOutcome::Failed;
      if (verdict == Verdict::AloneAgain) break;
    }
    alone = k < to;
    from = k;
  }
  return w.skipped ? BatchOutcome::Skipped : BatchOutcome::Written;
}

// The batch's steps, each taking what the one before gave: the plan of its
// outputs, the size check that admits the photos, the output folder made
// and the jobs, then the pairs written.
BatchOutcome checkAndMerge(BatchEvents& events, const std::string& folder, const std::vector<std::string>& entries,
                           Direction direction, const BatchOptions& options, std::stop_token stop) {
  Step<Plan> plan = planOutputs(events, folder, entries, options);
  if (!plan.value) return plan.end;
  Step<Admitted> admitted = admit(events, std::move(*plan.value), entries, options, stop);
  if (!admitted.value) return admitted.end;
  MadeFolders made;  // before the pools: their files go first
  Step<Ready> ready = makeReady(events, std::move(*admitted.value), entries, direction, options, made);
  if (!ready.value) return ready.end;
  Writing writing{events, entries, options, *ready.value, made};
  const BatchOutcome outcome = writePairs(writing, stop);
  if (writing.counted > 0) events.counted(writing.counted);
  return outcome;
}

}  // namespace

std::int64_t decodeBudgetFor(std::optional<std::int64_t> available) {
  if (!available) return kLeastDecodeBudget;
  return std::min(std::max(kLeastDecodeBudget, *available / 4), std::max<std::int64_t>(0, *available));
}

namespace {

// The entries in pair order as the options pair them, or the refusal told.
Step<std::vector<std::string>> pairUp(BatchEvents& events, const std::vector<std::string>& entries,
                                      const BatchOptions& options) {
  Pairs pairs = pairEntries(entries, options.pairBy, options.swap);
  if (pairs.refusal) {
    events.warning(*pairs.refusal);
    return BatchOutcome::Refused;
  }
  return std::move(pairs.entries);
}

// Each admitted pair as it would be written, then told in pair order, a
// stop heeded between two.
BatchOutcome planPairs(BatchEvents& events, const Admitted& admitted, const std::vector<std::string>& entries,
                       Direction direction, const BatchOptions& options, const std::stop_token& stop,
                       std::vector<PlannedPair>& planned) {
  const Plan& plan = admitted.plan;
  const SizeCheck& check = admitted.check;
  bool skipped = false;
  for (std::size_t k = 0; k < plan.outputs.size(); ++k) {
    PlannedPair pair{entries[2 * k], entries[2 * k + 1], plan.out.path + plan.outputs[k]};
    const std::optional<formats::JpegHeader>* headers[2] = {&check.headers[2 * k], &check.headers[2 * k + 1]};
    for (std::size_t h = 0; h < 2 && !pair.skipped; ++h) {
      // Refused at its header, as the check read it: the run reads it
      // again, and skips its pair where it is refused again.
      if (!*headers[h]) pair.skipped = PairFailure{PairFailure::Kind::ReadPicture, *check.refusals[2 * k + h]}.notice();
    }
    if (pair.skipped) {
      skipped = true;
      planned.push_back(std::move(pair));
      continue;
    }
    const formats::JpegHeader& first = **headers[0];
    const formats::JpegHeader& second = **headers[1];
    const PairLayout layout = planPair(first.sizeAs(options.orientation), second.sizeAs(options.orientation),
                                       direction, options.layout);
    pair.width = layout.width;
    pair.height = layout.height;
    if (auto fits = options.format->checkSize(layout.width, layout.height, pair.outputPath); !fits) {
      // As the batch: a pair too large fails it before any pair is written.
      planned.clear();
      events.failed(PairFailure{PairFailure::Kind::TooLarge, fits.error(), options.format}.notice());
      return BatchOutcome::Failed;
    }
    const formats::OutputJob job = describeOutput(plan.dir + pair.first, plan.dir + pair.second, direction, layout,
                                                  {first, second}, options.orientation, options.output);
    pair.kind = plannedKind(*options.format, job, layout);
    planned.push_back(std::move(pair));
  }
  for (std::size_t k = 0; k < planned.size(); ++k) {
    if (stop.stop_requested()) {
      planned.resize(k);
      return BatchOutcome::Stopped;
    }
    events.pairPlanned(planned[k], k, planned.size());
  }
  return skipped ? BatchOutcome::Skipped : BatchOutcome::Written;
}

BatchOutcome checkAndPlan(BatchEvents& events, const std::string& folder, const std::vector<std::string>& entries,
                          Direction direction, const BatchOptions& options, std::stop_token stop,
                          std::vector<PlannedPair>& planned) {
  Step<Plan> plan = planOutputs(events, folder, entries, options);
  if (!plan.value) return plan.end;
  Step<Admitted> admitted = admit(events, std::move(*plan.value), entries, options, stop);
  if (!admitted.value) return admitted.end;
  return planPairs(events, *admitted.value, entries, direction, options, stop, planned);
}

// Tells what ended the batch on its own thread, where telling it can be
// had: a want of memory, or another exception by what it said.
void tellBatchFailed(BatchEvents& events, const std::string& folder, std::exception_ptr thrown) noexcept {
  try {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
      events.failed(batchOutOfMemory(folder));
    } catch (const std::exception& e) {
      events.failed(batchError(folder, e.what()));
    } catch (...) {
      events.failed(batchError(folder, {}));
    }
  } catch (...) {  // the telling itself failed: the outcome still says it
  }
}

}  // namespace

BatchOutcome runBatch(BatchEvents& events, const std::string& folder, const std::vector<std::string>& entries,
                      Direction direction, const BatchOptions& options, std::stop_token stop) {
  BatchOutcome outcome = BatchOutcome::Failed;
  try {
    Step<std::vector<std::string>> paired = pairUp(events, entries, options);
    outcome = paired.value ? checkAndMerge(events, folder, *paired.value, direction, options, stop) : paired.end;
  } catch (...) {
    // Memory the batch itself needed (beside a pair's, which costs only
    // that pair) could not be had, or anything else went wrong on its own
    // thread: the pairs written stay, and the batch ends failed, told so
    // where telling it can be had.
    outcome = BatchOutcome::Failed;
    tellBatchFailed(events, folder, std::current_exception());
  }
  events.finished(outcome);
  return outcome;
}

BatchOutcome planBatch(BatchEvents& events, const std::string& folder, const std::vector<std::string>& entries,
                       Direction direction, std::vector<PlannedPair>& planned, const BatchOptions& options,
                       std::stop_token stop) {
  BatchOutcome outcome = BatchOutcome::Failed;
  planned.clear();
  try {
    Step<std::vector<std::string>> paired = pairUp(events, entries, options);
    outcome = paired.value ? checkAndPlan(events, folder, *paired.value, direction, options, stop, planned)
                           : paired.end;
  } catch (...) {
    // As runBatch: the plan ends failed, told so where telling it can be had.
    outcome = BatchOutcome::Failed;
    planned.clear();
    tellBatchFailed(events, folder, std::current_exception());
  }
  events.finished(outcome);
  return outcome;
}

}  // namespace orvandi::merge
