// SPDX-License-Identifier: MIT
#include "platform/machine.h"

#include <sched.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

namespace orvandi::platform {
namespace {

// A small text file of the kernel's whole, or nothing.
std::optional<std::string> kernelText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// The process's own group in the unified hierarchy (cgroup v2): the path
// after "0::" in /proc/self/cgroup, "/" where there is none.
std::string unifiedGroup() {
  const auto groups = kernelText("/proc/self/cgroup");
  if (!groups) return "/";
  std::istringstream lines(*groups);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return "/";
}

}  // namespace

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<std::int64_t> availableMemory() {
  std::optional<std::int64_t> room;
  const auto lower = [&](std::optional<std::int64_t> r) {
    if (r && (!room || *r < *room)) room = r;
  };
  if (const auto meminfo = kernelText("/proc/meminfo")) lower(memAvailableIn(*meminfo));
  const auto groupRoom = [&](const std::string& dir, const char* limit, const char* usage) {
    const auto most = kernelText(dir + limit);
    const auto used = kernelText(dir + usage);
    if (most && used) lower(cgroupRoom(*most, *used));
  };
  // A limit may be set on the process's group or on any group above it;
  // a container sees its own group as the root.
  for (std::string group = unifiedGroup();;) {
    while (group.size() > 1 && group.back() == '/') group.pop_back();
    groupRoom("/sys/fs/cgroup" + (group == "/" ? std::string() : group), "/memory.max", "/memory.current");
    const std::size_t cut = group.rfind('/');
    if (cut == std::string::npos || group == "/") break;
    group = cut == 0 ? "/" : group.substr(0, cut);
  }
  groupRoom("/sys/fs/cgroup/memory", "/memory.limit_in_bytes", "/memory.usage_in_bytes");  // cgroup v1
  return room;
}

#if defined(__GLIBC__)
namespace {
constexpr int kKeptBlock = 32 << 20;                       // the largest block the pools serve
constexpr int kKeptWhileBatch = std::numeric_limits<int>::max();  // nothing trimmed
constexpr int kTrimAfter = 2 * kKeptBlock;                  // as glibc's own rule sets it beside kKeptBlock
}  // namespace
#endif

BatchAllocator::BatchAllocator(unsigned pools, bool keepPages) : keepPages_(keepPages) {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(pools, 1u, 1024u)));
  if (keepPages_) {
    mallopt(M_MMAP_THRESHOLD, kKeptBlock);
    mallopt(M_TRIM_THRESHOLD, kKeptWhileBatch);
  }
#else
  static_cast<void>(pools);
#endif
}

BatchAllocator::~BatchAllocator() {
#if defined(__GLIBC__)
  if (keepPages_) mallopt(M_TRIM_THRESHOLD, kTrimAfter);
  malloc_trim(0);
#endif
}

}  // namespace orvandi::platform
