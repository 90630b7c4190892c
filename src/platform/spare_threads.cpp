// SPDX-License-Identifier: MIT
#include "platform/spare_threads.h"

#include <algorithm>
#include <system_error>

namespace orvandi::platform {

SpareThreads::SpareThreads(unsigned cores) : cores_(std::max(1u, cores)) { threads_.reserve(cores_ - 1); }

SpareThreads::~SpareThreads() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  queued_.notify_all();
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

bool SpareThreads::post(std::function<void()> task, std::function<void()> after) {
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
      }
      ++idle_;
    }
    queue_.push_back({std::move(task), std::move(after)});
    --idle_;
    ++atWork_;
  }
  queued_.notify_one();
  return true;
}

std::optional<SpareThreads::Loan> SpareThreads::lend(std::function<void()> task) {
  auto ended = std::make_shared<Loan::Ended>();
  const bool posted = post(std::move(task), [ended] {
    std::lock_guard lock(ended->mutex);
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
    queued.task();
    queued.task = nullptr;  // what it holds goes before the thread counts as idle
    lock.lock();
    --atWork_;
    ++idle_;
    if (queued.after) {
      lock.unlock();
      queued.after();
      queued.after = nullptr;
      lock.lock();
    }
  }
}

}  // namespace orvandi::platform
