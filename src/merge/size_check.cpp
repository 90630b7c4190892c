// SPDX-License-Identifier: MIT
#include "merge/size_check.h"

namespace orvandi::merge {

Result<SizeCheck> ISS(const std::string& iPa, std::span<const std::string> entries, std::stop_token stop,
                      const HeaderReader& read, const std::function<void(std::size_t)>& checked,
                      formats::Orientation how, bool anySize) {
  SizeCheck check;
  if (entries.empty()) return check;
  auto reference = read(iPa + entries[0]);
  if (!reference) return reference.error();
  if (checked) checked(1);
  check.first = entries[0];
  check.reference = reference->sizeAs(how);
  check.headers.reserve(entries.size());
  check.headers.push_back(std::move(reference).value());
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (stop.stop_requested()) {
      check.stopped = true;
      break;
    }
    auto header = read(iPa + entries[i]);
    if (!header) return header.error();
    if (checked) checked(i + 1);
    if (const formats::PixelSize size = header->sizeAs(how); !anySize && size != check.reference) {
      check.differing = entries[i];
      check.differingSize = size;
      break;
    }
    check.headers.push_back(std::move(header).value());
  }
  if (check.stopped || !check.differing.empty()) check.headers.clear();
  return check;
}

}  // namespace orvandi::merge
