// SPDX-License-Identifier: MIT
#include "platform/mapped_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>

namespace orvandi::platform {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Whether the kernel gives transparent huge pages to a process that asks:
// "always [madvise] never" names the mode in use in brackets; a system
// without the file has none.
bool hugePagesOffered() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  if (!in || !std::getline(in, modes)) return false;
  return modes.find("[never]") == std::string::npos;
}

}  // namespace

std::optional<MappedPages> MappedPages::map(std::size_t bytes) noexcept {
  if (bytes == 0 || bytes > SIZE_MAX / 2) return std::nullopt;
  try {
    if (!hugePagesOffered()) return std::nullopt;
  } catch (...) {  // the stream's own memory
    return std::nullopt;
  }
  // Whole huge pages, on a huge page's boundary: mapped with one spare,
  // then the ends cut off.
  const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return std::nullopt;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(mapped, aligned - start);
  if (const std::uintptr_t end = start + size + kHugePage; end > aligned + size) {
    munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  }
  void* data = reinterpret_cast<void*>(aligned);
  // Advice only: where it is refused the pages come 4 KiB at a time. They
  // are faulted in as they are first written, not all at once
  // (MADV_POPULATE_WRITE): in a virtual machine that gives the memory its
  // guest frees back to the host, filling them at once took every core in
  // turn, 4 times as long as each core faulting in its own.
  madvise(data, size, MADV_HUGEPAGE);
  return MappedPages(data, size);
}

MappedPages::MappedPages(MappedPages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedPages& MappedPages::operator=(MappedPages&& other) noexcept {
  if (this != &other) {
    if (data_) munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedPages::~MappedPages() {
  if (data_) munmap(data_, size_);
}

}  // namespace orvandi::platform
