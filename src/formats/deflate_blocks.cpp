// SPDX-License-Identifier: MIT
#include "formats/deflate_blocks.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace orvandi::formats {
namespace {

// A raw deflate stream's bits, least significant first as deflate packs
// them, with zeros past its end (which `overrun` tells).
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The next 57 bits at least.
  std::uint64_t peek() const {
    const std::size_t at = static_cast<std::size_t>(pos_ >> 3);
    const std::size_t n = at < bytes_.size() ? std::min<std::size_t>(8, bytes_.size() - at) : 0;
    std::uint64_t word = 0;
    if (n == 8 && std::endian::native == std::endian::little) {
      std::memcpy(&word, bytes_.data() + at, 8);
    } else {
      for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{bytes_[at + i]} << (8 * i);
    }
    return word >> (pos_ & 7);
  }
  std::uint32_t take(unsigned bits) {
    const auto value = static_cast<std::uint32_t>(peek() & ((std::uint64_t{1} << bits) - 1));
    pos_ += bits;
    return value;
  }
  void skip(std::uint64_t bits) { pos_ += bits; }
  void toByte() { pos_ = (pos_ + 7) & ~std::uint64_t{7}; }
  std::uint64_t position() const { return pos_; }
  bool overrun() const { return pos_ > 8 * std::uint64_t{bytes_.size()}; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

constexpr unsigned kMaxCodeBits = 15;
// The extra bits after the codes of lengths 257 .. 285 and of distances 0 .. 29.
constexpr std::array<std::uint8_t, 29> kLengthExtraBits{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> kDistanceExtraBits{0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A canonical Huffman code of deflate's (codes of up to 15 bits), read from
// the stream's next bits: codes of up to kFastBits in one look-up, longer
// ones bit by bit from there. The look-up table is made for every block:
// its size is a code's share of both costs.
template <unsigned kFastBits>
class HuffmanCode {
 public:
  static constexpr unsigned kMaxBits = kMaxCodeBits;

  // The code of `lengths` (0: a symbol without a code), refused as zlib
  // refuses it: over-subscribed, or incomplete unless `partial` (then a
  // code of a single symbol, or of none, is taken too). Symbols from
  // `extraFrom` on are followed by extra bits, extraBits[symbol - extraFrom]
  // (up to `extraCount` symbols), which decode counts in.
  bool build(const std::uint8_t* lengths, unsigned symbols, bool partial, unsigned extraFrom = 0,
             std::span<const std::uint8_t> extraBits = {}) {
    extraFrom_ = extraFrom;
    extraBits_ = extraBits;
    counts_.fill(0);
    for (unsigned s = 0; s < symbols; ++s) ++counts_[lengths[s]];
    counts_[0] = 0;
    int left = 1;
    unsigned longest = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      left = 2 * left - counts_[len];
      if (left < 0) return false;
      if (counts_[len] > 0) longest = len;
    }
    if (left > 0 && (!partial || longest > 1)) return false;
    std::array<std::uint16_t, kMaxBits + 2> offsets{};
    for (unsigned len = 1; len <= kMaxBits; ++len) offsets[len + 1] = offsets[len] + counts_[len];
    for (unsigned s = 0; s < symbols; ++s) {
      if (lengths[s] != 0) symbols_[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);
    }
    // Each code of up to kFastBits, reversed as the stream holds it, at
    // every entry that its bits begin: its symbol and (above) its length.
    // Entries that no code of up to kFastBits begins hold 0: the longer
    // codes go on from where the look-up left off, with the first code and
    // the index of the lengths beyond.
    fast_.fill(0);
    unsigned code = 0, index = 0;
    for (unsigned len = 1; len <= kFastBits; ++len) {
      for (unsigned k = 0; k < counts_[len]; ++k, ++code, ++index) {
        unsigned reversed = 0;
        for (unsigned bit = 0; bit < len; ++bit) reversed |= ((code >> bit) & 1) << (len - 1 - bit);
        const auto entry = static_cast<std::uint16_t>(symbols_[index] | (len + extra(symbols_[index])) << 9);
        for (unsigned r = reversed; r < (1u << kFastBits); r += 1u << len) fast_[r] = entry;
      }
      code <<= 1;
    }
    slowFirst_ = static_cast<int>(code);
    slowIndex_ = static_cast<int>(index);
    return true;
  }

  // The symbol whose code `bits` begin with, and the length of the code and
  // its extra bits (0 when they begin with no code).
  unsigned decode(std::uint64_t bits, unsigned& length) const {
    if (const unsigned entry = fast_[bits & ((1u << kFastBits) - 1)]; entry != 0) {
      length = entry >> 9;
      return entry & 0x1ff;
    }
    // The bits looked up, as a number whose first bit is the highest.
    int code = 0;
    for (unsigned bit = 0; bit < kFastBits; ++bit) code = code << 1 | static_cast<int>((bits >> bit) & 1);
    code <<= 1;
    int first = slowFirst_, index = slowIndex_;
    for (unsigned len = kFastBits + 1; len <= kMaxBits; ++len) {
      code |= static_cast<int>((bits >> (len - 1)) & 1);
      const int count = counts_[len];
      if (code - count < first) {
        const unsigned symbol = symbols_[index + (code - first)];
        length = len + extra(symbol);
        return symbol;
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    length = 0;
    return 0;
  }

 private:
  unsigned extra(unsigned symbol) const {
    return symbol >= extraFrom_ && symbol - extraFrom_ < extraBits_.size() ? extraBits_[symbol - extraFrom_] : 0;
  }

  unsigned extraFrom_ = 0;
  std::span<const std::uint8_t> extraBits_;
  std::array<std::uint16_t, kMaxBits + 1> counts_{};
  std::array<std::uint16_t, 288> symbols_{};
  std::array<std::uint16_t, 1u << kFastBits> fast_{};
  int slowFirst_ = 0;  // the first code of kFastBits + 1 bits
  int slowIndex_ = 0;  // the index in symbols_ of its symbol
};

using LiteralCode = HuffmanCode<11>;
using DistanceCode = HuffmanCode<9>;
using LengthCode = HuffmanCode<7>;  // the code of a dynamic block's code lengths: 7 bits at most

// The code lengths of a dynamic block's header into `lengths` (literals and
// lengths, then distances), their counts into `literals` and `distances`.
bool readDynamicHeader(BitReader& in, std::array<std::uint8_t, 320>& lengths, unsigned& literals,
                       unsigned& distances) {
  literals = in.take(5) + 257;
  distances = in.take(5) + 1;
  const unsigned lengthCodes = in.take(4) + 4;
  if (literals > 286 || distances > 30) return false;
  static constexpr std::array<std::uint8_t, 19> kOrder{16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::array<std::uint8_t, 19> codeLengths{};
  for (unsigned i = 0; i < lengthCodes; ++i) codeLengths[kOrder[i]] = static_cast<std::uint8_t>(in.take(3));
  LengthCode code;
  if (!code.build(codeLengths.data(), 19, false)) return false;
  for (unsigned i = 0; i < literals + distances;) {
    unsigned length;
    const unsigned symbol = code.decode(in.peek(), length);
    if (length == 0) return false;
    in.skip(length);
    if (symbol < 16) {
      lengths[i++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat;
    if (symbol == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + in.take(2);
    } else {
      repeat = symbol == 17 ? 3 + in.take(3) : 11 + in.take(7);
    }
    if (repeat > literals + distances - i) return false;
    while (repeat-- > 0) lengths[i++] = value;
  }
  return lengths[256] != 0 && !in.overrun();  // a block ends with its end-of-block code
}

// Skips the symbols of a block up to its end-of-block code, as many from
// one look at the stream's next 57 bits as surely fit in them.
bool skipSymbols(BitReader& in, const LiteralCode& literals, const DistanceCode& distances) {
  constexpr unsigned kWord = 57;
  constexpr unsigned kLongestPair = 15 + 5 + 15 + 13;  // a length's code and extra bits, its distance's
  for (;;) {
    const std::uint64_t word = in.peek();
    unsigned used = 0;
    for (;;) {
      unsigned length;
      const unsigned symbol = literals.decode(word >> used, length);
      if (length == 0 || symbol > 285) return false;
      if (symbol < 256) {
        used += length;
        if (used + kMaxCodeBits > kWord) break;
        continue;
      }
      if (symbol == 256) {
        in.skip(used + length);
        return !in.overrun();
      }
      if (used + kLongestPair > kWord) break;  // read again from a new word
      used += length;
      unsigned distanceLength;
      const unsigned distance = distances.decode(word >> used, distanceLength);
      if (distanceLength == 0 || distance >= 30) return false;
      used += distanceLength;
      if (used + kMaxCodeBits > kWord) break;
    }
    in.skip(used);
    if (in.overrun()) return false;
  }
}

}  // namespace

std::optional<DeflateEnds> findDeflateEnds(std::span<const std::uint8_t> stream) {
  BitReader in(stream);
  LiteralCode literals;
  DistanceCode distances;
  for (;;) {
    const std::uint64_t start = in.position();
    const bool last = in.take(1) != 0;
    const unsigned type = in.take(2);
    if (type == 0) {  // stored
      in.toByte();
      const std::uint32_t length = in.take(16);
      if (in.take(16) != (~length & 0xffff)) return std::nullopt;
      in.skip(8 * std::uint64_t{length});
    } else if (type == 1) {  // the fixed codes
      std::array<std::uint8_t, 288> lengths{};
      std::fill(lengths.begin(), lengths.begin() + 144, 8);
      std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
      std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
      std::fill(lengths.begin() + 280, lengths.end(), 8);
      std::array<std::uint8_t, 32> distanceLengths{};  // 30 and 31 have codes, but no distances
      distanceLengths.fill(5);
      if (!literals.build(lengths.data(), 288, false, 257, kLengthExtraBits) ||
          !distances.build(distanceLengths.data(), 32, false, 0, kDistanceExtraBits) ||
          !skipSymbols(in, literals, distances)) {
        return std::nullopt;
      }
    } else if (type == 2) {  // codes of the block's own
      std::array<std::uint8_t, 320> lengths{};
      unsigned literalCount, distanceCount;
      if (!readDynamicHeader(in, lengths, literalCount, distanceCount) ||
          !literals.build(lengths.data(), literalCount, true, 257, kLengthExtraBits) ||
          !distances.build(lengths.data() + literalCount, distanceCount, true, 0, kDistanceExtraBits) ||
          !skipSymbols(in, literals, distances)) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    if (in.overrun()) return std::nullopt;
    if (last) return DeflateEnds{start, in.position()};
  }
}

}  // namespace orvandi::formats
