// SPDX-License-Identifier: MIT
#include "platform/spare_threads.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

namespace orvandi::platform {

// Counts the threads at work against a number of cores, lends pool threads while there is room,
// and spreads numbered tasks over them. post() queues a task for a thread set aside, work() runs
// it and gives the thread back, and lend() and runTasks() learn of its end through `after`. mutex_
// guards the counters and the queue but is released while a task or `after` runs, so either may
// call back in.
SpareThreads::SpareThreads(unsigned cores) : cores_(std::max(1u, cores)) { threads_.reserve(cores_ - 1); }

SpareThreads::~SpareThreads() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  queued_.notify_all();
  // work() returns only on an empty queue, so tasks already queued still run before the joins end.
  for (std::thread& thread : threads_) thread.join();
}

SpareThreads::AtWork::AtWork(SpareThreads* threads) : threads_(threads) {
  if (!threads_) return;
  std::lock_guard lock(threads_->mutex_);
  ++threads_->atWork_;
}

SpareThreads::AtWork::~AtWork() {
  if (!threads_) return;
  std::lock_guard lock(threads_->mutex_);
  --threads_->atWork_;
}

bool SpareThreads::post(std::function<void()> task, std::function<void(std::exception_ptr)> after) {
  {
    std::lock_guard lock(mutex_);
    if (atWork_ >= cores_) return false;
    if (idle_ == 0) {
      if (cannotGrow_ || threads_.size() + 1 >= cores_) return false;
      try {
        threads_.emplace_back([this] { work(); });  // it waits for the lock, then finds the task
      } catch (const std::system_error&) {
        cannotGrow_ = true;  // not asked again: a refusal costs the system a try each time
        return false;
      } catch (const std::bad_alloc&) {
        return false;  // the caller does the work itself
      }
      ++idle_;
    }
    try {
      queue_.push_back({std::move(task), std::move(after)});
    } catch (const std::bad_alloc&) {
      return false;  // the thread made stays idle
    }
    --idle_;
    ++atWork_;
  }
  queued_.notify_one();
  return true;
}

std::optional<SpareThreads::Loan> SpareThreads::lend(std::function<void()> task) {
  std::shared_ptr<Loan::Ended> ended;
  try {
    ended = std::make_shared<Loan::Ended>();
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // the caller does the work itself
  }
  const bool posted = post(std::move(task), [ended](std::exception_ptr thrown) {
    std::lock_guard lock(ended->mutex);
    ended->thrown = std::move(thrown);
    ended->ended = true;
    ended->changed.notify_all();
  });
  if (!posted) return std::nullopt;
  return Loan(std::move(ended));
}

void SpareThreads::Loan::wait() {
  if (!ended_) return;
  std::unique_lock lock(ended_->mutex);
  ended_->changed.wait(lock, [&] { return ended_->ended; });
}

void SpareThreads::Loan::join() {
  wait();
  if (ended_ && ended_->thrown) std::rethrow_exception(std::exchange(ended_->thrown, nullptr));
}

bool SpareThreads::crowded() const {
  std::lock_guard lock(mutex_);
  return atWork_ > cores_;
}

void SpareThreads::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing
    Queued queued = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    std::exception_ptr thrown;
    try {
      queued.task();
    } catch (...) {
      thrown = std::current_exception();  // the exception object is made already: this takes no memory
    }
    queued.task = nullptr;  // what it holds goes before the thread counts as idle
    lock.lock();
    --atWork_;
    ++idle_;
    if (queued.after) {
      lock.unlock();
      queued.after(std::move(thrown));
      queued.after = nullptr;
      lock.lock();
    }
  }
}

}  // namespace orvandi::platform
