// SPDX-License-Identifier: MIT
#include "platform/machine.h"
#include "platform/mapped_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <string_view>
#include <thread>

#include "fixtures.h"

#ifdef __linux__
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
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

#ifndef _WIN32
// The memory a process can have, as the kernel's files below a root of the
// test's own tell it: MemAvailable, and what each control group from the
// process's own up to its hierarchy's root leaves (limit less usage, the
// page cache the kernel reclaims first left out), in the layouts of
// cgroup v1 and v2, on a machine and in a container.
TEST(AvailableMemory, TheTightestOfTheMachineAndEachControlGroupAboveTheProcess) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  const auto bytes = [](std::int64_t mebibytes) { return std::to_string(mebibytes * kMiB) + "\n"; };
  const std::string meminfo = "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n";  // 8 GiB
  const std::string v2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
  const std::string v1Mount = "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
                              "37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
                              "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below the root
    std::optional<std::int64_t> room;
  };
  const Case cases[] = {
      {"v2: a limit on a group above the process's",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"proc/self/mountinfo", v2Mount},
        {"sys/fs/cgroup/user.slice/app.scope/memory.max", "max\n"},
        {"sys/fs/cgroup/user.slice/app.scope/memory.current", bytes(10)},
        {"sys/fs/cgroup/user.slice/memory.max", bytes(200)},
        {"sys/fs/cgroup/user.slice/memory.current", bytes(80)},
        {"sys/fs/cgroup/user.slice/memory.stat", "anon 1000\ninactive_file " + std::to_string(30 * kMiB) + "\n"}},
       150 * kMiB},
      {"v2: the process's own group the tightest",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"proc/self/mountinfo", v2Mount},
        {"sys/fs/cgroup/user.slice/app.scope/memory.max", bytes(100)},
        {"sys/fs/cgroup/user.slice/app.scope/memory.current", bytes(40)},
        {"sys/fs/cgroup/user.slice/memory.max", bytes(200)},
        {"sys/fs/cgroup/user.slice/memory.current", bytes(80)}},
       60 * kMiB},
      {"v2 in a container: its group is what the mount shows at its root",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "0::/docker/abc\n"},
        {"proc/self/mountinfo", "30 25 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/memory.max", bytes(120)},
        {"sys/fs/cgroup/memory.current", bytes(20)}},
       100 * kMiB},
      {"v1: the memory controller's group below the root",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "5:cpu:/\n4:memory:/grp/sub\n0::/\n"},
        {"proc/self/mountinfo", v1Mount},
        {"sys/fs/cgroup/memory/grp/sub/memory.limit_in_bytes", bytes(120)},
        {"sys/fs/cgroup/memory/grp/sub/memory.usage_in_bytes", bytes(30)},
        {"sys/fs/cgroup/memory/grp/sub/memory.stat", "cache 5\ntotal_inactive_file " + std::to_string(10 * kMiB) + "\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/memory.usage_in_bytes", bytes(5000)}},
       100 * kMiB},
      {"v1: the limit on a parent group",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "4:memory:/a/b\n"},
        {"proc/self/mountinfo", v1Mount},
        {"sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/a/b/memory.usage_in_bytes", bytes(10)},
        {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", bytes(300)},
        {"sys/fs/cgroup/memory/a/memory.usage_in_bytes", bytes(100)}},
       200 * kMiB},
      {"v1: controllers mounted together, without a mountinfo",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "3:cpu,memory:/x\n"},
        {"sys/fs/cgroup/memory/x/memory.limit_in_bytes", bytes(50)},
        {"sys/fs/cgroup/memory/x/memory.usage_in_bytes", bytes(10)}},
       40 * kMiB},
      {"a group over its limit leaves nothing",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "0::/full\n"},
        {"proc/self/mountinfo", v2Mount},
        {"sys/fs/cgroup/full/memory.max", bytes(100)},
        {"sys/fs/cgroup/full/memory.current", bytes(101)}},
       0},
      {"no control group with a limit: the machine's", {{"proc/meminfo", meminfo}, {"proc/self/cgroup", "0::/\n"}},
       8192 * kMiB},
      {"nothing to read", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    test::TempDir root;
    for (const auto& [path, text] : c.files) {
      const std::filesystem::path file = root.path() / path;
      std::filesystem::create_directories(file.parent_path());
      test::writeFile(file, std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    EXPECT_EQ(availableMemoryUnder(root.str()), c.room) << c.name;
  }
}
#endif

#ifdef __linux__
// In a control group of its own, limited to 120 MB, a process can have no
// more than that, whatever the machine has free (a child process, moved
// into the group, tells it through a pipe).
TEST(AvailableMemory, ARealControlGroupsLimitHolds) {
  constexpr std::int64_t kLimit = 120'000'000;
  std::string why;
  const auto group = test::MemoryGroup::make(kLimit, &why);
  if (!group) GTEST_SKIP() << why;
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe[0]);
    std::int64_t bytes = -2;
    if (group->enter()) bytes = availableMemory().value_or(-1);
    [[maybe_unused]] const auto written = ::write(pipe[1], &bytes, sizeof bytes);
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::int64_t bytes = 0;
  const auto got = ::read(pipe[0], &bytes, sizeof bytes);
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof bytes));
  ASSERT_NE(bytes, -2) << "the child could not enter the group";
  EXPECT_GE(bytes, 0);
  EXPECT_LE(bytes, kLimit);
}
#endif

TEST(AvailableMemory, TheMachineTellsIt) {
  const auto bytes = availableMemory();
  ASSERT_TRUE(bytes);
  EXPECT_GT(*bytes, 0);
}

#ifdef __linux__
// A process pinned to one processor (taskset -c 0) has one core, whatever
// the machine has.
// Mapped pages come zeroed, writable, at least as many as asked for and
// on a huge page's boundary, where the system offers huge pages (Linux
// but where they are turned off); elsewhere none are mapped, and the
// caller allocates as it would.
TEST(MappedPages, ZeroedWholeHugePagesWhereTheSystemOffersThem) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  EXPECT_FALSE(MappedPages::map(0));
  bool offered = false;
#ifdef __linux__
  std::ifstream modes("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  offered = modes && std::getline(modes, line) && line.find("[never]") == std::string::npos;
#endif
  for (const std::size_t bytes : {std::size_t{1}, kHuge, 5 * kHuge + 3}) {
    std::optional<MappedPages> pages = MappedPages::map(bytes);
    ASSERT_EQ(pages.has_value(), offered) << bytes;
    if (!pages) continue;
    EXPECT_GE(pages->size(), bytes);
    EXPECT_EQ(pages->size() % kHuge, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pages->data()) % kHuge, 0u);
    auto* p = static_cast<unsigned char*>(pages->data());
    EXPECT_TRUE(std::all_of(p, p + pages->size(), [](unsigned char b) { return b == 0; })) << bytes;
    std::fill(p, p + pages->size(), 0xA5);
    MappedPages moved = std::move(*pages);
    EXPECT_EQ(static_cast<unsigned char*>(moved.data())[moved.size() - 1], 0xA5);
  }
}

TEST(UsableCores, FollowTheAffinity) {
  EXPECT_GE(usableCores(), 1u);
  unsigned pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    ASSERT_EQ(sched_getaffinity(0, sizeof one, &one), 0);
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
