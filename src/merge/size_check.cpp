// SPDX-License-Identifier: MIT
#include "merge/size_check.h"

namespace orvandi::merge {

Result<SizeCheck> ISS(const std::string& iPa, std::span<const std::string> entries,
                      const std::function<bool()>& stop) {
  SizeCheck check;
  if (entries.empty()) return check;
  auto reference = formats::readJpegHeader(iPa + entries[0]);
  if (!reference) return reference.error();
  check.reference = reference->size;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (stop && i % 16 == 0 && stop()) {
      check.stopped = true;
      break;
    }
    auto header = formats::readJpegHeader(iPa + entries[i]);
    if (!header) return header.error();
    if (header->size.width != check.reference.width || header->size.height != check.reference.height) {
      check.differing = entries[i];
      break;
    }
  }
  return check;
}

}  // namespace orvandi::merge
