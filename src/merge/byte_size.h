// SPDX-License-Identifier: MIT
// A file size as users write it: bytes, or KiB and MiB as K and M
// ("500000", "200K", "2M", "1.5M", "300KiB").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvandi::merge {

// The largest size taken: 1 TiB.
inline constexpr std::int64_t kMostBytes = std::int64_t{1} << 40;

// The bytes `text` says, or none where it is no size (empty, no number, an
// unknown unit, 0 or less than a byte, more than kMostBytes). Units in any
// letter case: K, KB, KiB (1024 bytes), M, MB, MiB (1024 K).
std::optional<std::int64_t> parseByteSize(std::string_view text);

// A size as parseByteSize reads it back: "2M" or "200K" where it is whole
// in those units, else its bytes.
std::string byteSizeText(std::int64_t bytes);

}  // namespace orvandi::merge
