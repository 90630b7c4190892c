// SPDX-License-Identifier: MIT
// Memory for one big buffer straight from the system, given back to it as
// the buffer goes: a photo's coefficients, which every core fills at once
// in a batch. Filled page by page, fresh memory costs the kernel a fault
// every 4 KiB, and faults of many threads of one process queue for the
// process's page tables; on huge pages one fault fills 2 MiB.
#pragma once

#include <cstddef>
#include <optional>

namespace orvandi::platform {

class MappedPages {
 public:
  // `bytes` of zeroed memory on pages of its own, asked for as huge pages
  // (Linux, where transparent huge pages are not turned off); nothing where
  // the system does not give them, or has not the memory. Elsewhere always
  // nothing: the caller's own allocator serves better there.
  static std::optional<MappedPages> map(std::size_t bytes) noexcept;

  MappedPages(MappedPages&& other) noexcept;
  MappedPages& operator=(MappedPages&& other) noexcept;
  MappedPages(const MappedPages&) = delete;
  MappedPages& operator=(const MappedPages&) = delete;
  ~MappedPages();

  void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  MappedPages(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace orvandi::platform
