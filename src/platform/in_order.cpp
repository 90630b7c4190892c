// SPDX-License-Identifier: MIT
#include "platform/in_order.h"

#include <atomic>

namespace orvandi::platform {

InOrder::InOrder(SpareThreads* spare) : spare_(spare) {}

InOrder::~InOrder() {
  std::unique_lock lock(mutex_);
  // What has not started is dropped: the borrowed threads find no more.
  while (slots_.size() > started_) slots_.pop_back();
  changed_.wait(lock, [&] { return helpers_ == 0; });
}

void InOrder::runNext(std::unique_lock<std::mutex>& lock) {
  Slot& slot = slots_[started_++];
  lock.unlock();
  try {
    slot.task();
  } catch (...) {
    slot.thrown = std::current_exception();  // the exception itself, counted: no allocation
  }
  slot.task = nullptr;  // what it holds goes before it counts as done
  lock.lock();
  slot.done = true;
  changed_.notify_all();
}

void InOrder::add(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  slots_.push_back(Slot{std::move(task), nullptr, false});
  if (spare_) {
    if (slots_.size() - started_ <= helpers_ - busy_) return;  // a borrowed thread is free to take it
    ++helpers_;
    lock.unlock();
    bool posted = false;
    try {
      posted = spare_->post([this] { help(); });
    } catch (...) {  // no room to queue it: as if no thread were free
    }
    lock.lock();
    if (posted) return;
    --helpers_;
    changed_.notify_all();
    if (helpers_ > 0) return;  // those at work come to it
  }
  while (started_ < slots_.size()) runNext(lock);
}

void InOrder::help() {
  std::unique_lock lock(mutex_);
  while (started_ < slots_.size()) {
    ++busy_;
    runNext(lock);
    --busy_;
    lock.unlock();
    const bool crowded = spare_->crowded();  // more threads at work than cores: this one goes back
    lock.lock();
    if (crowded) break;
  }
  --helpers_;
  changed_.notify_all();
}

std::size_t InOrder::pending() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

std::size_t InOrder::threads() const {
  std::lock_guard lock(mutex_);
  return helpers_;
}

bool InOrder::oldestDone() const {
  std::lock_guard lock(mutex_);
  return !slots_.empty() && slots_.front().done;
}

void InOrder::takeOldest() {
  std::unique_lock lock(mutex_);
  while (!slots_.front().done) {
    if (started_ < slots_.size()) {
      runNext(lock);
    } else {
      changed_.wait(lock);
    }
  }
  std::exception_ptr thrown = std::move(slots_.front().thrown);
  slots_.pop_front();
  --started_;
  lock.unlock();
  if (thrown) std::rethrow_exception(thrown);
}

bool runInOrder(SpareThreads* spare, std::size_t count, std::size_t ahead,
                const std::function<void(std::size_t)>& task, const std::function<void(std::size_t)>& then,
                const std::function<bool()>& stop) {
  if (ahead == 0) ahead = 1;
  std::atomic<bool> stopped{false};
  // Whether each task given has run: then() is for those alone. A deque,
  // whose elements stay where they are as it grows.
  std::deque<char> ran;
  InOrder work(spare);
  std::size_t taken = 0;
  auto takeOne = [&] {
    const std::size_t i = taken++;
    try {
      work.takeOldest();  // after which what the task set is seen here
      if (ran[i] != 0 && then) then(i);
    } catch (...) {
      stopped = true;  // no task starts after it
      throw;
    }
  };
  for (std::size_t i = 0; i < count && !stopped.load(); ++i) {
    while (work.pending() >= ahead) takeOne();
    ran.push_back(0);
    char* didRun = &ran.back();
    work.add([&, i, didRun] {
      if (stopped.load(std::memory_order_relaxed)) return;
      if (stop && stop()) {
        stopped = true;
        return;
      }
      task(i);
      *didRun = 1;
    });
  }
  while (work.pending() > 0) takeOne();
  return !stopped.load();
}

}  // namespace orvandi::platform
