// SPDX-License-Identifier: MIT
// Walks a raw deflate stream block by block, decoding its Huffman codes but
// producing nothing, to find where its last block begins and where it ends:
// what joining deflate streams end to end needs to know.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace orvandi::formats {

// Where a raw deflate stream's last block begins (its final bit) and where
// the stream ends, in bits from its first byte's lowest; none when the bytes
// do not begin with a whole deflate stream that zlib would inflate (its
// distances aside, which are not followed).
struct DeflateEnds {
  std::uint64_t lastBlock = 0;
  std::uint64_t end = 0;
};
std::optional<DeflateEnds> findDeflateEnds(std::span<const std::uint8_t> stream);

}  // namespace orvandi::formats
