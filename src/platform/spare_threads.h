// SPDX-License-Identifier: MIT
// Threads made once for a batch and lent to whatever part of a pair can use
// one: the second picture's decoding, the bands of a JPEG's Huffman coding,
// the segments of a PNG's deflating. A thread is lent only while a core is
// free, the callers' own threads at work (the pairs' workers) counted among
// the cores, so that one pair alone keeps every core busy and many pairs ask
// for no more than there are. Nobody ever waits for a thread to come free:
// a caller that gets none does the work itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace orvandi::platform {

class SpareThreads {
 public:
  // Room for `cores` threads at work at once (at least one): up to
  // cores - 1 threads work beside the callers', made as they are first
  // wanted (as many as the system grants) and kept until this goes.
  explicit SpareThreads(unsigned cores);
  ~SpareThreads();  // joins the threads; every task lent has ended by then
  SpareThreads(const SpareThreads&) = delete;
  SpareThreads& operator=(const SpareThreads&) = delete;

  unsigned cores() const { return cores_; }

  // While it lives, a thread of the caller's own (a pair's worker) is at
  // work and takes one of the cores. Null counts nothing.
  class AtWork {
   public:
    explicit AtWork(SpareThreads* threads);
    ~AtWork();
    AtWork(const AtWork&) = delete;
    AtWork& operator=(const AtWork&) = delete;

   private:
    SpareThreads* threads_;
  };

  // Hands `task` to a thread now, if a core is free and a thread is idle
  // (or can be made); false, `task` not run, otherwise. `after`, where
  // given, runs on that thread once it counts as idle again, so that
  // whoever it tells of the task's end finds the thread free for more; it
  // gets what the task threw (null where it ended), to carry to whoever
  // waits for it. `after` may not throw; a task without one may throw
  // nothing (what it throws is lost, the thread goes on).
  bool post(std::function<void()> task, std::function<void(std::exception_ptr)> after = {});

  // A task handed over by lend(): its end is waited for when this goes.
  class Loan {
   public:
    Loan(Loan&&) noexcept = default;
    Loan& operator=(Loan&& other) noexcept {
      wait();
      ended_ = std::move(other.ended_);
      return *this;
    }
    ~Loan() { wait(); }
    // Waits for the task's end.
    void wait();
    // Waits for the task's end, then throws here what it threw, if anything.
    void join();

   private:
    friend class SpareThreads;
    struct Ended {
      std::mutex mutex;
      std::condition_variable changed;
      bool ended = false;
      std::exception_ptr thrown;
    };
    explicit Loan(std::shared_ptr<Ended> ended) : ended_(std::move(ended)) {}
    std::shared_ptr<Ended> ended_;
  };

  // As post(), with the task's end to wait for; nothing where no thread
  // could be had.
  std::optional<Loan> lend(std::function<void()> task);

  // More threads are at work than there are cores (pairs started while
  // others had every core): a lent thread done with a task goes back
  // rather than take another.
  bool crowded() const;

 private:
  void work();

  const unsigned cores_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  struct Queued {
    std::function<void()> task;
    std::function<void(std::exception_ptr)> after;
  };
  std::deque<Queued> queue_;  // each with a thread set aside for it
  unsigned idle_ = 0;          // threads waiting for a task and not set aside
  unsigned atWork_ = 0;        // the callers' threads at work and the threads lent
  bool cannotGrow_ = false;    // the system refused a thread
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvandi::platform
