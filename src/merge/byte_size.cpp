// SPDX-License-Identifier: MIT
#include "merge/byte_size.h"

#include <cctype>
#include <cmath>

#include "platform/ascii.h"

namespace orvandi::merge {

// Reads a size in one pass, digits, fraction, then unit, summing in a double; the way back picks
// the largest unit dividing the count exactly, so nothing is rounded.
std::optional<std::int64_t> parseByteSize(std::string_view text) {
  std::size_t i = 0;
  double whole = 0;
  bool digits = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    whole = whole * 10 + (text[i] - '0');
    digits = true;
    // Already above kMostBytes in any unit, so a long run of digits ends here.
    if (whole > 1e15) return std::nullopt;
  }
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, scale /= 10) {
      whole += (text[i] - '0') * scale;
      digits = true;
    }
  }
  // Digits on either side of the point suffice: "5." and ".5M" pass, "." and "K" do not.
  if (!digits) return std::nullopt;
  const std::string unit = platform::asciiLower(text.substr(i));
  double factor = 0;
  if (unit.empty() || unit == "b") {
    factor = 1;
  } else if (unit == "k" || unit == "kb" || unit == "kib") {
    factor = 1024;
  } else if (unit == "m" || unit == "mb" || unit == "mib") {
    factor = 1024 * 1024;
  } else {
    return std::nullopt;
  }
  // "1.5K" gives 1536; "0.5" floors to 0 and is refused below.
  const double bytes = std::floor(whole * factor);
  if (bytes < 1 || bytes > static_cast<double>(kMostBytes)) return std::nullopt;
  return static_cast<std::int64_t>(bytes);
}

std::string byteSizeText(std::int64_t bytes) {
  // M is tried before K: 1572864 is no whole M, so it becomes "1536K".
  if (bytes > 0 && bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + "M";
  if (bytes > 0 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + "K";
  return std::to_string(bytes);
}

}  // namespace orvandi::merge
