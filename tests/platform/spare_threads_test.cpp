// SPDX-License-Identifier: MIT
#include "platform/spare_threads.h"
#include "platform/in_order.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvandi::platform {
namespace {

// Holds the tasks that reach it until it opens.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // Waits for the gate; false where it stayed shut for a minute (a task
  // that no other thread ever let through).
  bool pass() {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, std::chrono::minutes(1), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Lets its threads on once all of them have come (std::latch waits on an
// atomic, whose wake-ups MinGW's library may lose).
class Meeting {
 public:
  explicit Meeting(unsigned threads) : left_(threads) {}
  void arriveAndWait() {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) all_.notify_all();
    all_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  unsigned left_;
};

// The threads inside a task at each moment (a thread inside several nested
// ones once), and the most there ever were.
class Crowd {
 public:
  class Inside {
   public:
    explicit Inside(Crowd& crowd) : crowd_(crowd) {
      std::lock_guard lock(crowd_.mutex_);
      ++crowd_.depth_[std::this_thread::get_id()];
      crowd_.most_ = std::max(crowd_.most_, crowd_.depth_.size());
    }
    ~Inside() {
      std::lock_guard lock(crowd_.mutex_);
      if (--crowd_.depth_[std::this_thread::get_id()] == 0) crowd_.depth_.erase(std::this_thread::get_id());
    }

   private:
    Crowd& crowd_;
  };
  std::size_t most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::map<std::thread::id, int> depth_;
  std::size_t most_ = 0;
};

// Work long enough for the threads' tasks to overlap.
void busyWork() {
  volatile unsigned sum = 0;
  for (unsigned i = 0; i < 20000; ++i) sum = sum + i * i;
}

// Every task runs exactly once, whatever the pool and the number of tasks,
// from a caller counted at work or not, and without a pool at all.
TEST(SpareThreads, EveryTaskRunsOnce) {
  for (unsigned cores : {0u, 1u, 2u, 8u}) {
    for (std::size_t count : {0u, 1u, 2u, 7u, 1000u}) {
      for (bool atWork : {false, true}) {
        const std::string label =
            std::to_string(cores) + " cores, " + std::to_string(count) + " tasks" + (atWork ? ", at work" : "");
        std::optional<SpareThreads> spare;
        if (cores > 0) spare.emplace(cores);
        SpareThreads* threads = spare ? &*spare : nullptr;
        const SpareThreads::AtWork work(atWork ? threads : nullptr);
        std::vector<std::atomic<int>> runs(count);
        EXPECT_TRUE(runTasks(threads, count, [&](std::size_t i) { ++runs[i]; })) << label;
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i], 1) << label << ", task " << i;
      }
    }
  }
}

// With every thread lent (or none made: one core), a caller gets none and
// does every task itself, at once; once the threads are back, they help.
TEST(SpareThreads, WithNoThreadFreeTheCallerDoesTheTasksItself) {
  for (unsigned cores : {1u, 3u}) {
    SpareThreads spare(cores);
    Gate held;
    std::vector<SpareThreads::Loan> loans;
    for (unsigned t = 1; t < cores; ++t) {
      auto loan = spare.lend([&] { held.pass(); });
      ASSERT_TRUE(loan) << cores;
      loans.push_back(std::move(*loan));
    }
    EXPECT_FALSE(spare.post([] {})) << cores;
    EXPECT_FALSE(spare.lend([] {})) << cores;
    std::mutex mutex;
    std::set<std::thread::id> ran;
    EXPECT_TRUE(runTasks(&spare, 50, [&](std::size_t) {
      std::lock_guard lock(mutex);
      ran.insert(std::this_thread::get_id());
    }));
    EXPECT_EQ(ran, std::set<std::thread::id>{std::this_thread::get_id()}) << cores;
    held.open();
    loans.clear();  // waits for their ends
    if (cores == 1) continue;
    // Whichever thread takes the first task waits for the second, which
    // only another thread can take.
    Gate second;
    std::atomic<bool> passed{false};
    EXPECT_TRUE(runTasks(&spare, 2, [&](std::size_t i) {
      if (i == 0) {
        passed = second.pass();
      } else {
        second.open();
      }
    }));
    EXPECT_TRUE(passed);
  }
}

// Pairs, each on a worker of its own counted at work, borrow a thread for
// their second picture, and both spread tasks that spread tasks in turn,
// while the other pairs want the same cores: every task runs once, nothing
// waits for a thread that never comes, and no more threads are ever at work
// than there are cores (or pairs, where the pairs are more).
TEST(SpareThreads, NestedUseFromManyPairsEndsWithinTheCores) {
  for (unsigned cores : {1u, 2u, 5u}) {
    for (unsigned pairs : {1u, 3u, 8u}) {
      const std::string label = std::to_string(cores) + " cores, " + std::to_string(pairs) + " pairs";
      SpareThreads spare(cores);
      Crowd crowd;
      std::atomic<int> runs{0};
      Meeting started(pairs);  // every pair at work before any borrows
      auto spread = [&] {
        runTasks(&spare, 6, [&](std::size_t) {
          const Crowd::Inside inside(crowd);
          runTasks(&spare, 4, [&](std::size_t) {
            const Crowd::Inside nested(crowd);
            busyWork();
            ++runs;
          });
        });
      };
      std::vector<std::thread> workers;
      for (unsigned p = 0; p < pairs; ++p) {
        workers.emplace_back([&] {
          const SpareThreads::AtWork atWork(&spare);
          const Crowd::Inside inside(crowd);
          started.arriveAndWait();
          std::optional<SpareThreads::Loan> second = spare.lend([&] {
            const Crowd::Inside lane(crowd);
            spread();
          });
          spread();
          if (!second) spread();
        });
      }
      for (std::thread& worker : workers) worker.join();
      EXPECT_EQ(runs, static_cast<int>(pairs * 2 * 6 * 4)) << label;
      EXPECT_LE(crowd.most(), std::max(cores, pairs)) << label;
    }
  }
}

// Once the stop holds no task starts any more, and the answer says so: on
// one thread exactly the tasks up to the one that stopped ran.
TEST(SpareThreads, NoTaskStartsOnceStopped) {
  for (unsigned cores : {0u, 1u, 4u}) {
    std::optional<SpareThreads> spare;
    if (cores > 0) spare.emplace(cores);
    std::atomic<int> ran{0};
    std::atomic<bool> stop{false};
    EXPECT_FALSE(runTasks(
        spare ? &*spare : nullptr, 1000,
        [&](std::size_t i) {
          ++ran;
          if (i == 5) stop = true;
          busyWork();
        },
        [&] { return stop.load(); }))
        << cores;
    if (cores <= 1) {
      EXPECT_EQ(ran, 6) << cores;
    } else {
      EXPECT_LE(ran, 6 + static_cast<int>(cores)) << cores;  // those the other threads had begun
    }
  }
}

// What a task throws, on a lent thread or on the caller's, reaches the
// caller, once every task under way has ended (they share its state); the
// tasks not yet started never start. The thread that threw goes on
// working for the next caller.
TEST(SpareThreads, WhatATaskThrowsIsCarriedToTheCaller) {
  SpareThreads spare(4);
  struct Case {
    const char* name;
    std::size_t throwing;  // the task that throws
  };
  for (const Case& c : {Case{"the first task (the caller's own)", 0}, Case{"a later task", 5}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> running{0}, ran{0};
    bool caught = false;
    try {
      runTasks(&spare, 64, [&](std::size_t i) {
        ++running;
        if (i == c.throwing) {
          --running;
          throw std::runtime_error("task " + std::to_string(i));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ran;
        --running;
      });
    } catch (const std::runtime_error& e) {
      caught = true;
      EXPECT_EQ(std::string(e.what()), "task " + std::to_string(c.throwing));
      EXPECT_EQ(running.load(), 0);  // no task still under way
    }
    EXPECT_TRUE(caught);
    EXPECT_LT(ran.load(), 63);  // stopped as it was thrown
  }
  // A loan's task: join() throws what it threw, and the thread is lent again.
  auto loan = spare.lend([] { throw std::runtime_error("lent"); });
  ASSERT_TRUE(loan);
  EXPECT_THROW(loan->join(), std::runtime_error);
  std::atomic<bool> again{false};
  auto next = spare.lend([&] { again = true; });
  ASSERT_TRUE(next);
  next->join();
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace orvandi::platform
