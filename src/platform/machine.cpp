// SPDX-License-Identifier: MIT
#include "platform/machine.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace orvandi::platform {
namespace {

std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// A whole number that is the whole text, or nothing.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  // The parse must end exactly at the end of the text, so "12x", "12 34" and an empty text give
  // nothing, as do a negative number and one too large for 64 bits.
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || at != end || text.empty() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int64_t> memAvailableIn(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  while (!meminfo.empty()) {
    // Without a newline, find() gives npos and the rest of the text is the line; the clamp below
    // then leaves the text empty, which ends the loop.
    const std::size_t end = std::min(meminfo.find('\n'), meminfo.size());
    std::string_view line = meminfo.substr(0, end);
    meminfo.remove_prefix(std::min(end + 1, meminfo.size()));
    if (!line.starts_with(kKey)) continue;
    line = trimmed(line.substr(kKey.size()));
    std::int64_t unit = 1;
    if (line.ends_with("kB")) {
      unit = 1024;
      line = trimmed(line.substr(0, line.size() - 2));
    }
    const auto value = wholeNumber(line);
    // Checked by division before multiplying, since the product itself could overflow: "2048 kB"
    // gives 2048 * 1024 = 2097152.
    if (!value || *value > std::numeric_limits<std::int64_t>::max() / unit) return std::nullopt;
    return *value * unit;
  }
  return std::nullopt;
}

std::optional<std::int64_t> cgroupRoom(std::string_view limit, std::string_view usage, std::int64_t reclaimable) {
  const auto most = wholeNumber(trimmed(limit));  // "max": no limit
  const auto used = wholeNumber(trimmed(usage));
  if (!most || !used) return std::nullopt;
  // With limit 1000, usage 900 and 300 reclaimable, 600 are held and 400 are left. Both clamps
  // matter: a negative reclaimable counts as 0, and one above the usage cannot raise the room
  // beyond the limit.
  const std::int64_t held = std::max<std::int64_t>(0, *used - std::max<std::int64_t>(0, reclaimable));
  return std::max<std::int64_t>(0, *most - held);
}

}  // namespace orvandi::platform
