// SPDX-License-Identifier: MIT
// What the machine offers a batch: the cores this process may run on and
// the memory it can have now.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvandi::platform {

// The processors this process may run on, at least one: its CPU affinity
// (`taskset -c 0` makes it one), not the machine's count.
unsigned usableCores();

// The memory that can be had now without swapping, in bytes: the system's
// own estimate (MemAvailable on Linux, the available physical memory on
// Windows), or, on Linux, what the limits of the process's own control
// group and of each group above it leave, where that is less (cgroup v2:
// its group in the unified hierarchy; v1: its group in the memory
// controller's, each where /proc/self/mountinfo says it is mounted);
// nothing where none can be read.
std::optional<std::int64_t> availableMemory();

#ifndef _WIN32
// The same, with /proc and /sys read below `root` ("" for the system's own).
std::optional<std::int64_t> availableMemoryUnder(const std::string& root);
#endif

// How the C library's allocator serves a batch while this lives, where it
// can be told (glibc; elsewhere nothing: Windows' heap gives large blocks
// back as they are freed): at most `pools` pools (arenas) for the process's
// threads; the first batch decides, before its threads need more. Each pool
// keeps what was freed in it for the threads that use it: with one for
// every thread, a batch's helper threads keep freed decoders and rows that
// no later pair takes again, and the process grows far beyond what its
// pairs hold. When it goes, what the batch freed goes back to the system.
// (A photo's coefficients are not the pools': see formats' ZeroedMemory.)
class BatchAllocator {
 public:
  explicit BatchAllocator(unsigned pools);
  ~BatchAllocator();
  BatchAllocator(const BatchAllocator&) = delete;
  BatchAllocator& operator=(const BatchAllocator&) = delete;
};

// MemAvailable of a /proc/meminfo text, in bytes; nothing where it has none.
std::optional<std::int64_t> memAvailableIn(std::string_view meminfo);

// What a control group's limit leaves, from the texts of its memory.max and
// memory.current (cgroup v2) or memory.limit_in_bytes and
// memory.usage_in_bytes (v1), the usage counted without `reclaimable` bytes
// of it (the page cache the kernel gives back first: memory.stat's
// inactive files): nothing where there is no limit ("max") or a text is not
// a number; 0 where the group holds more than its limit.
std::optional<std::int64_t> cgroupRoom(std::string_view limit, std::string_view usage, std::int64_t reclaimable = 0);

}  // namespace orvandi::platform
