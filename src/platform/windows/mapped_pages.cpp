// SPDX-License-Identifier: MIT
#include "platform/mapped_pages.h"

#include <utility>

namespace orvandi::platform {

// Windows gives large pages only to an account holding the right to lock
// pages in memory; its heap maps big blocks of its own and gives them back.
std::optional<MappedPages> MappedPages::map(std::size_t) noexcept { return std::nullopt; }

MappedPages::MappedPages(MappedPages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedPages& MappedPages::operator=(MappedPages&& other) noexcept {
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

MappedPages::~MappedPages() = default;

}  // namespace orvandi::platform
