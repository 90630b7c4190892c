// SPDX-License-Identifier: MIT
// What the machine offers a batch: the cores this process may run on and
// the memory it can have now.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvandi::platform {

// The processors this process may run on, at least one: its CPU affinity
// (`taskset -c 0` makes it one), not the machine's count.
unsigned usableCores();

// The memory that can be had now without swapping, in bytes: the system's
// own estimate (MemAvailable on Linux, the available physical memory on
// Windows), or, on Linux, what the limit of the process's control group
// leaves, where that is less; nothing where neither can be read.
std::optional<std::int64_t> availableMemory();

// Lets the C library's allocator keep at most `pools` pools of memory for
// the process's threads, where it can be told (glibc's arenas; the first
// call before the threads need more pools decides). Each pool keeps what
// was freed in it for the threads that use it: with a pool for every
// thread, a batch's helper threads keep freed decoders and rows that no
// later pair takes again, and the process grows far beyond what its pairs
// hold at once. Elsewhere (Windows' heap gives large blocks back as they
// are freed) nothing.
void limitAllocatorPools(unsigned pools);

// MemAvailable of a /proc/meminfo text, in bytes; nothing where it has none.
std::optional<std::int64_t> memAvailableIn(std::string_view meminfo);

// What a control group's limit leaves, from the texts of its memory.max and
// memory.current (cgroup v2) or memory.limit_in_bytes and
// memory.usage_in_bytes (v1): nothing where there is no limit ("max") or a
// text is not a number; 0 where the group holds more than its limit.
std::optional<std::int64_t> cgroupRoom(std::string_view limit, std::string_view usage);

}  // namespace orvandi::platform
