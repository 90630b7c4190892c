// SPDX-License-Identifier: MIT
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace orvandi::platform {
namespace {

// Pins the platform's answers about free memory and usable processors. The memory parsers take
// plain text, so tables of texts check them on any machine, and an empty optional means that the
// text yields no number. The live calls depend on the machine and are held only to bounds, except
// for a thread that limits itself to one processor.
TEST(AvailableMemory, MemAvailableOfAMeminfoText) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> bytes;
  };
  const Case cases[] = {
      {"MemTotal:       24522404 kB\nMemFree:        18342000 kB\nMemAvailable:   21951668 kB\nBuffers: 2 kB\n",
       std::int64_t{21951668} * 1024},
      {"MemAvailable: 5 kB", 5 * 1024},                    // the last line, without its end
      {"MemTotal: 1000 kB\nMemFree: 500 kB\n", std::nullopt},  // a kernel before 3.14
      {"MemAvailable:    lots kB\n", std::nullopt},
      {"MemAvailable: 99999999999999999999 kB\n", std::nullopt},
      {"XMemAvailable: 3 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(memAvailableIn(c.text), c.bytes) << c.text;
}

// The room is the limit less the usage, 1073741824 - 268435456 = 805306368, and it stops at 0
// instead of going negative.
TEST(AvailableMemory, WhatAControlGroupsLimitLeaves) {
  struct Case {
    std::string_view limit, usage;
    std::optional<std::int64_t> room;
  };
  const Case cases[] = {
      {"1073741824\n", "268435456\n", 805306368},
      {"max\n", "268435456\n", std::nullopt},  // no limit
      {"100\n", "200\n", 0},                   // over its limit (the kernel reclaims)
      {"", "1\n", std::nullopt},
      {"1024\n", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cgroupRoom(c.limit, c.usage), c.room) << c.limit << " " << c.usage;
}

TEST(AvailableMemory, TheMachineTellsIt) {
  const auto bytes = availableMemory();
  ASSERT_TRUE(bytes);
  EXPECT_GT(*bytes, 0);
}

#ifdef __linux__
// A process pinned to one processor (taskset -c 0) has one core, whatever
// the machine has.
TEST(UsableCores, FollowTheAffinity) {
  EXPECT_GE(usableCores(), 1u);
  unsigned pinned = 0;
  // Affinity belongs to a thread, and pid 0 means the calling one, so the test's own thread keeps
  // its processors. A failed ASSERT leaves only the lambda; pinned then stays 0 and the last check
  // fails.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    ASSERT_EQ(sched_getaffinity(0, sizeof one, &one), 0);
    // The lowest processor already allowed, as processor 0 may be outside the set.
    int first = 0;
    while (!CPU_ISSET(first, &one)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    pinned = usableCores();
  }).join();
  EXPECT_EQ(pinned, 1u);
}
#endif

}  // namespace
}  // namespace orvandi::platform
