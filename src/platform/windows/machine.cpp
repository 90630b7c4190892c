// SPDX-License-Identifier: MIT
#include "platform/machine.h"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <thread>

namespace orvandi::platform {

unsigned usableCores() {
  DWORD_PTR process = 0, system = 0;
  // hardware_concurrency() may give 0 where the count is unknown; the answer is at least 1.
  const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return machine;
  // One bit stands for each processor allowed: a process held to the mask 0xF on 16 processors
  // gets 4.
  const auto mask = static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  // The mask covers one group of 64 processors: a process left to run
  // anywhere may have more.
  return process == system ? std::max(mask, machine) : mask;
}

std::optional<std::int64_t> availableMemory() {
  MEMORYSTATUSEX status{};
  // The call fails unless the structure's size is set first.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  // Physical memory free now, capped so that the unsigned count cannot turn negative.
  return static_cast<std::int64_t>(
      std::min<DWORDLONG>(status.ullAvailPhys, static_cast<DWORDLONG>(std::numeric_limits<std::int64_t>::max())));
}

BatchAllocator::BatchAllocator(unsigned) {}

BatchAllocator::~BatchAllocator() = default;

}  // namespace orvandi::platform
