// SPDX-License-Identifier: MIT
// Work done at once on the threads that the batch's spare threads lend,
// its results taken in the order it was given, from one place: the thread
// that owns the InOrder (a pair's worker). The JPEG bands, the PNG
// segments and the tasks of runTasks() all go through it. Tasks start in
// the order given; the owner bounds how far ahead they run by taking the
// oldest before it gives more; what a task throws is kept and thrown again
// on the owner's thread when that task is taken, so that nothing a task
// throws ever reaches a lent thread's end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

#include "platform/spare_threads.h"

namespace orvandi::platform {

class InOrder {
 public:
  // Null `spare`: every task runs on the owner's thread, as it is given.
  explicit InOrder(SpareThreads* spare);
  // Tasks not started yet are dropped; those under way are waited for.
  ~InOrder();
  InOrder(const InOrder&) = delete;
  InOrder& operator=(const InOrder&) = delete;

  // Gives the next task. A thread is borrowed for it where more tasks wait
  // than the borrowed ones are free to take; where no borrowed thread is
  // at these tasks at all, it runs here and now (with any still waiting
  // before it). Throws only what allocating its place throws.
  void add(std::function<void()> task);

  // Tasks given and not taken yet.
  std::size_t pending() const;
  // Borrowed threads at these tasks now.
  std::size_t threads() const;
  // Whether the oldest task not taken yet has ended (false with none).
  bool oldestDone() const;

  // Waits for the oldest task not taken yet, running tasks still waiting on
  // this thread meanwhile (oldest first), and takes it: throws what it
  // threw. Not to be called with none pending.
  void takeOldest();

 private:
  struct Slot {
    std::function<void()> task;
    std::exception_ptr thrown;
    bool done = false;
  };

  // Runs the first task not started, the lock held on entry and on return.
  void runNext(std::unique_lock<std::mutex>& lock);
  void help();

  SpareThreads* const spare_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Slot> slots_;   // from the oldest not taken; stable as the deque grows and shrinks at its ends
  std::size_t started_ = 0;  // of slots_, those started (they start in order)
  std::size_t helpers_ = 0;  // borrowed threads still at these tasks
  std::size_t busy_ = 0;     // of them, those running a task now
};

// Runs task(i) for each i from 0 to count - 1 on this thread and the
// borrowed ones, at most `ahead` (at least 1) given beyond the oldest not
// yet taken, and then(i), where given, on this thread in order as each
// ends. `stop`, where given, is asked before each task: once it holds, no
// task starts any more, then() is not called for those that did not run,
// and the answer is false. What a task or then() throws is thrown here,
// once every task under way has ended; no task starts after it.
bool runInOrder(SpareThreads* spare, std::size_t count, std::size_t ahead,
                const std::function<void(std::size_t)>& task, const std::function<void(std::size_t)>& then = {},
                const std::function<bool()>& stop = {});

// Runs task(i) once for each i from 0 to count - 1, in no set order, on
// this thread and the borrowed ones; returns once all have ended. `stop`,
// where given, is asked before each task: once it holds, no task starts any
// more, and the answer is false. What a task throws is thrown here.
inline bool runTasks(SpareThreads* spare, std::size_t count, const std::function<void(std::size_t)>& task,
                     const std::function<bool()>& stop = {}) {
  return runInOrder(spare, count, count, task, {}, stop);
}

}  // namespace orvandi::platform
