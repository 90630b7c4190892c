#include "merge/size_check.h"

namespace orvandi::merge {

Result<SizeCheck> ISS(const std::string& iPa, std::span<const std::string> entries) {
  SizeCheck check;
  if (entries.empty()) return check;
  auto reference = platform::readJpegSize(iPa + entries[0]);
  if (!reference) return reference.error();
  check.reference = *reference;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    auto size = platform::readJpegSize(iPa + entries[i]);
    if (!size) return size.error();
    if (size->width != check.reference.width || size->height != check.reference.height) {
      check.differing = entries[i];
      break;
    }
  }
  return check;
}

}  // namespace orvandi::merge
