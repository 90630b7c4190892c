// SPDX-License-Identifier: MIT
#include "platform/in_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvandi::platform {
namespace {

// Work whose length falls with i, so that later tasks tend to end first.
void workFor(std::size_t i, std::size_t count) {
  volatile unsigned sum = 0;
  for (std::size_t k = 0; k < 2000 * (count - i); ++k) sum = sum + static_cast<unsigned>(k * k);
}

// Every task runs once and its result is taken in order on the caller's
// thread, however the tasks end, and no task starts more than `ahead`
// beyond the oldest not yet taken; with no pool, every task runs on the
// caller's thread.
TEST(InOrder, ResultsInOrderWithinTheLookAhead) {
  for (unsigned cores : {0u, 1u, 2u, 8u}) {
    for (std::size_t count : {0u, 1u, 5u, 200u}) {
      for (std::size_t ahead : {std::size_t{1}, std::size_t{3}, count + 1}) {
        const std::string label = std::to_string(cores) + " cores, " + std::to_string(count) + " tasks, " +
                                  std::to_string(ahead) + " ahead";
        std::optional<SpareThreads> spare;
        if (cores > 0) spare.emplace(cores);
        const std::thread::id caller = std::this_thread::get_id();
        std::vector<std::atomic<int>> runs(count);
        std::atomic<std::size_t> taken{0};
        std::atomic<int> beyond{0}, elsewhere{0}, thenElsewhere{0};
        std::vector<std::size_t> order;
        const bool ran = runInOrder(
            spare ? &*spare : nullptr, count, ahead,
            [&](std::size_t i) {
              if (i >= taken.load() + ahead) ++beyond;
              if (std::this_thread::get_id() != caller) ++elsewhere;
              workFor(i, count);
              ++runs[i];
            },
            [&](std::size_t i) {
              if (std::this_thread::get_id() != caller) ++thenElsewhere;
              order.push_back(i);
              ++taken;
            });
        EXPECT_TRUE(ran) << label;
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i], 1) << label << ", task " << i;
        std::vector<std::size_t> expected(count);
        for (std::size_t i = 0; i < count; ++i) expected[i] = i;
        EXPECT_EQ(order, expected) << label;
        EXPECT_EQ(beyond, 0) << label;
        EXPECT_EQ(thenElsewhere, 0) << label;
        if (cores <= 1) {
          EXPECT_EQ(elsewhere, 0) << label;
        }
      }
    }
  }
}

// The first task waits for the second, which only another thread (a lent
// one, or the caller taking what is still queued) can run: its result is
// still taken first.
TEST(InOrder, AnEarlierTaskThatWaitsForALaterOne) {
  for (unsigned cores : {2u, 4u}) {
    SpareThreads spare(cores);
    std::mutex mutex;
    std::condition_variable changed;
    bool second = false, waited = false;
    std::vector<std::size_t> order;
    runInOrder(
        &spare, 2, 2,
        [&](std::size_t i) {
          std::unique_lock lock(mutex);
          if (i == 1) {
            second = true;
            changed.notify_all();
          } else {
            waited = changed.wait_for(lock, std::chrono::minutes(1), [&] { return second; });
          }
        },
        [&](std::size_t i) { order.push_back(i); });
    EXPECT_TRUE(waited) << cores;
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1})) << cores;
  }
}

// What a task throws, on a lent thread or the caller's, reaches the caller
// (out of memory included), after every task under way has ended; no task
// starts after it, and then() is called for none from it on. What then()
// throws reaches the caller as well.
TEST(InOrder, WhatATaskThrowsReachesTheCaller) {
  enum class Thrower { Task, Then };
  for (unsigned cores : {0u, 1u, 4u}) {
    for (Thrower who : {Thrower::Task, Thrower::Then}) {
      for (bool outOfMemory : {false, true}) {
        const std::string label = std::to_string(cores) + " cores" + (who == Thrower::Then ? ", then()" : "") +
                                  (outOfMemory ? ", bad_alloc" : "");
        std::optional<SpareThreads> spare;
        if (cores > 0) spare.emplace(cores);
        std::atomic<int> running{0}, started{0};
        std::vector<std::size_t> taken;
        auto fail = [&] {
          if (outOfMemory) throw std::bad_alloc();
          throw std::runtime_error("task 7 went wrong");
        };
        bool thrown = false;
        try {
          runInOrder(
              spare ? &*spare : nullptr, 1000, 8,
              [&](std::size_t i) {
                ++running;
                ++started;
                workFor(i % 10, 10);
                --running;
                if (who == Thrower::Task && i == 7) fail();
              },
              [&](std::size_t i) {
                taken.push_back(i);
                if (who == Thrower::Then && i == 7) fail();
              });
        } catch (const std::bad_alloc&) {
          thrown = outOfMemory;
        } catch (const std::runtime_error& e) {
          thrown = !outOfMemory && std::string(e.what()) == "task 7 went wrong";
        }
        EXPECT_TRUE(thrown) << label;
        EXPECT_EQ(running, 0) << label;         // nothing still at work once it is thrown
        EXPECT_LE(started, 7 + 1 + 8) << label;  // those given within the look-ahead at most
        std::vector<std::size_t> expected;
        for (std::size_t i = 0; i < (who == Thrower::Then ? 8u : 7u); ++i) expected.push_back(i);
        EXPECT_EQ(taken, expected) << label;
      }
    }
  }
}

// Once the stop holds no task starts, then() is called only for the tasks
// that ran, in order, and the answer says so.
TEST(InOrder, NoTaskStartsOnceStopped) {
  for (unsigned cores : {0u, 1u, 4u}) {
    std::optional<SpareThreads> spare;
    if (cores > 0) spare.emplace(cores);
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> runs(1000);
    std::vector<std::size_t> taken;
    EXPECT_FALSE(runInOrder(
        spare ? &*spare : nullptr, 1000, 4,
        [&](std::size_t i) {
          ++runs[i];
          if (i == 5) stop = true;
        },
        [&](std::size_t i) { taken.push_back(i); }, [&] { return stop.load(); }))
        << cores;
    EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end())) << cores;  // taken in order
    // then() for exactly the tasks that ran: the one that stopped, and those
    // of its look-ahead that other threads started before the stop held
    // (which, beside it, need not be the ones before it); none past that
    // look-ahead ever starts.
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const bool wasTaken = std::find(taken.begin(), taken.end(), i) != taken.end();
      ASSERT_EQ(runs[i], wasTaken ? 1 : 0) << cores << ", task " << i;
      if (i == 5) {
        ASSERT_TRUE(wasTaken) << cores;
      }
      if (i >= 5 + 4) {
        ASSERT_EQ(runs[i], 0) << cores << ", task " << i;
      }
    }
    if (cores == 0) {  // all on this thread, one after another
      EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    }
  }
}

// The class itself: results taken one at a time while more are given, the
// oldest's end seen without waiting, what a task threw thrown when it is
// taken, and a task given with no thread free run at once.
TEST(InOrder, TakenOneAtATimeOrRunHereWithNoThreadFree) {
  SpareThreads spare(3);
  std::atomic<int> ran{0};
  {
    InOrder work(&spare);
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    work.add([&] {
      std::unique_lock lock(mutex);
      opened.wait(lock, [&] { return open; });
      ++ran;
    });
    EXPECT_EQ(work.pending(), 1u);
    EXPECT_FALSE(work.oldestDone());
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
    work.takeOldest();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(work.pending(), 0u);
    EXPECT_FALSE(work.oldestDone());
    work.add([&] { throw std::runtime_error("second"); });
    EXPECT_THROW(work.takeOldest(), std::runtime_error);
  }
  {
    // Both lent threads held: what is given after waits, and is dropped.
    SpareThreads busy(3);
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    auto hold = [&] {
      std::unique_lock lock(mutex);
      opened.wait(lock, [&] { return open; });
    };
    std::optional<SpareThreads::Loan> a = busy.lend(hold), b = busy.lend(hold);
    ASSERT_TRUE(a && b);
    std::atomic<int> later{0};
    {
      InOrder work(&busy);
      work.add([&] { ++later; });  // no thread to be had: runs here, now
      EXPECT_EQ(later, 1);
      EXPECT_TRUE(work.oldestDone());
    }
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
}

}  // namespace
}  // namespace orvandi::platform
