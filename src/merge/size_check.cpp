// SPDX-License-Identifier: MIT
#include "merge/size_check.h"

namespace orvandi::merge {

// Reads the photos' headers in list order and compares each size with that of the first header
// that could be read, ending at the first difference. refusesPhoto() sorts the errors: one that is
// the photo's own leaves a gap for that entry, another ends the check at once.
bool refusesPhoto(const Error& error) {
  return error.cause == Cause::None && error.jpeg != JpegFault::None && error.jpeg != JpegFault::Empty &&
         error.jpeg != JpegFault::NotJpeg;
}

Result<SizeCheck> ISS(const std::string& iPa, std::span<const std::string> entries, std::stop_token stop,
                      const HeaderReader& read, const std::function<void(std::size_t)>& checked,
                      formats::Orientation how, bool anySize) {
  SizeCheck check;
  if (entries.empty()) return check;
  check.headers.reserve(entries.size());
  check.refusals.reserve(entries.size());
  std::optional<Error> firstRefusal;
  bool compared = false;  // an entry has been read, and set the size
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The first entry is read even when a stop is already requested.
    if (i > 0 && stop.stop_requested()) {
      check.stopped = true;
      break;
    }
    auto header = read(iPa + entries[i]);
    if (!header) {
      if (!refusesPhoto(header.error())) return header.error();
      if (!firstRefusal) firstRefusal = header.error();
      if (checked) checked(i + 1);
      // The empty header keeps both lists in step with `entries`, so that index i means the same
      // photo in all three.
      check.headers.emplace_back();
      check.refusals.emplace_back(header.error());
      continue;
    }
    if (checked) checked(i + 1);
    const formats::PixelSize size = header->sizeAs(how);
    if (!compared) {
      compared = true;
      check.first = entries[i];
      check.reference = size;
    } else if (!anySize && size != check.reference) {
      check.differing = entries[i];
      check.differingSize = size;
      break;
    }
    check.headers.emplace_back(std::move(header).value());
    check.refusals.emplace_back();
  }
  if (!check.stopped && check.differing.empty() && !compared && firstRefusal) return *firstRefusal;
  if (check.stopped || !check.differing.empty()) {
    // A partial list could be taken for a full one, so an unfinished check hands on none.
    check.headers.clear();
    check.refusals.clear();
  }
  return check;
}

}  // namespace orvandi::merge
