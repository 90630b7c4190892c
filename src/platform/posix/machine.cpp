// SPDX-License-Identifier: MIT
#include "platform/machine.h"

#include <sched.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

std::vector<std::string_view> fieldsOf(std::string_view line, char separator) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t cut = line.find(separator);
    fields.push_back(line.substr(0, cut));
    if (cut == std::string_view::npos) return fields;
    line.remove_prefix(cut + 1);
  }
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines = fieldsOf(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Where a control-group hierarchy is mounted: the group it shows at its
// mount point (a container sees its own group there) and that point.
struct Mount {
  std::string root;
  std::string point;
};

// The mount of the unified hierarchy (v2) or, with `controller`, of the v1
// hierarchy that has that controller, from /proc/self/mountinfo's text:
// "36 25 0:30 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory".
std::optional<Mount> cgroupMount(std::string_view mountinfo, std::string_view controller) {
  for (std::string_view line : linesOf(mountinfo)) {
    // Six fields, optional ones, "-", then the type, the source and the options.
    const std::vector<std::string_view> f = fieldsOf(line, ' ');
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 3 >= f.size()) continue;
    if (f[dash + 1] != (controller.empty() ? "cgroup2" : "cgroup")) continue;
    if (!controller.empty()) {
      const std::vector<std::string_view> options = fieldsOf(f[dash + 3], ',');
      if (std::find(options.begin(), options.end(), controller) == options.end()) continue;
    }
    return Mount{std::string(f[3]), std::string(f[4])};
  }
  return std::nullopt;
}

// The process's group in the hierarchy of `controller` (v1), or in the
// unified one (v2: controller empty), from /proc/self/cgroup's text:
// "4:memory:/user/app" or "0::/user.slice/app.scope".
std::optional<std::string> groupIn(std::string_view cgroups, std::string_view controller) {
  for (std::string_view line : linesOf(cgroups)) {
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view group = line.substr(second + 1);
    if (controller.empty()) {
      if (line.substr(0, first) == "0" && controllers.empty()) return std::string(group);
      continue;
    }
    const std::vector<std::string_view> names = fieldsOf(controllers, ',');
    if (std::find(names.begin(), names.end(), controller) != names.end()) return std::string(group);
  }
  return std::nullopt;
}

// A "key value" line's value in a memory.stat text, or nothing.
std::optional<std::int64_t> statValue(std::string_view stat, std::string_view key) {
  for (std::string_view line : linesOf(stat)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') continue;
    std::int64_t value = 0;
    const std::string_view digits = line.substr(key.size() + 1);
    const auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && at == digits.data() + digits.size()) return value;
  }
  return std::nullopt;
}

// The folders of the process's group and of each group above it, up to
// the hierarchy's mount point (below `root`), innermost first: a limit on
// any of them holds for the process.
std::vector<std::string> groupFolders(const std::string& root, const Mount& mount, std::string group) {
  // The group as seen below the mount's own group (a container's: "/").
  if (mount.root != "/" && (group == mount.root || group.starts_with(mount.root + "/"))) {
    group = group.substr(mount.root.size());
  }
  std::vector<std::string> folders;
  for (;;) {
    while (group.size() > 1 && group.back() == '/') group.pop_back();
    if (group.empty() || group == "/") break;
    if (group.find("/..") != std::string::npos) return {};
    folders.push_back(root + mount.point + (group.front() == '/' ? "" : "/") + group);
    const std::size_t cut = group.rfind('/');
    if (cut == std::string::npos) break;
    group.resize(cut);
  }
  folders.push_back(root + mount.point);
  return folders;
}

}  // namespace

std::optional<std::int64_t> availableMemoryUnder(const std::string& root) {
  std::optional<std::int64_t> room;
  const auto lower = [&](std::optional<std::int64_t> r) {
    if (r && (!room || *r < *room)) room = r;
  };
  if (const auto meminfo = kernelText(root + "/proc/meminfo")) lower(memAvailableIn(*meminfo));
  const std::string cgroups = kernelText(root + "/proc/self/cgroup").value_or("");
  const std::string mountinfo = kernelText(root + "/proc/self/mountinfo").value_or("");
  // What a group's limit leaves, its usage counted without the page cache
  // that the kernel reclaims first (the inactive files).
  const auto groupRoom = [&](const std::string& dir, const char* limit, const char* usage, const char* inactive) {
    const auto most = kernelText(dir + limit);
    const auto used = kernelText(dir + usage);
    if (!most || !used) return;
    const auto stat = kernelText(dir + "/memory.stat");
    lower(cgroupRoom(*most, *used, stat ? statValue(*stat, inactive).value_or(0) : 0));
  };
  // cgroup v2: the unified hierarchy's group and each above it.
  if (const auto group = groupIn(cgroups, "")) {
    const Mount mount = cgroupMount(mountinfo, "").value_or(Mount{"/", "/sys/fs/cgroup"});
    for (const std::string& dir : groupFolders(root, mount, *group)) {
      groupRoom(dir, "/memory.max", "/memory.current", "inactive_file");
    }
  }
  // cgroup v1: the memory controller's group and each above it.
  if (const auto group = groupIn(cgroups, "memory")) {
    const Mount mount = cgroupMount(mountinfo, "memory").value_or(Mount{"/", "/sys/fs/cgroup/memory"});
    for (const std::string& dir : groupFolders(root, mount, *group)) {
      groupRoom(dir, "/memory.limit_in_bytes", "/memory.usage_in_bytes", "total_inactive_file");
    }
  }
  return room;
}

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<std::int64_t> availableMemory() { return availableMemoryUnder(""); }

BatchAllocator::BatchAllocator(unsigned pools) {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(pools, 1u, 1024u)));
#else
  static_cast<void>(pools);
#endif
}

BatchAllocator::~BatchAllocator() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace orvandi::platform
