// SPDX-License-Identifier: MIT
// The Huffman symbols of a block's AC coefficients, counted from a mask of
// its nonzero coefficients in zigzag order: a photo's block holds a handful
// of nonzero coefficients among its 64 (six or seven at quality 92), and
// only those are visited. The mask comes from SSE2 compares on x86-64 and
// from a plain loop elsewhere; both give the same bits, and the counts are
// those of a walk over every coefficient (countAcPlain, the reference).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ORVANDI_BLOCK_MASK_SSE2 1
#endif

namespace orvandi::formats {

inline constexpr int kBlockSize = 64;

// Zigzag position k -> the coefficient's index in natural (row by row) order.
inline constexpr std::array<std::uint8_t, kBlockSize> kNaturalOrder = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The symbol counts of one Huffman table: run << 4 | size, 0x00 the end of
// a block, 0xF0 a run of 16 zeros.
using SymbolCounts = std::array<long, 257>;

// The bits that baseline coding gives a value (its magnitude's width).
constexpr int magnitudeBits(int value) { return std::bit_width(static_cast<unsigned>(value < 0 ? -value : value)); }

namespace detail {

// magnitudeBits(v) at v + kAcLimit for the AC values baseline coding holds
// (10 bits at most).
inline constexpr int kAcLimit = 1023;
struct AcBits {
  std::array<std::uint8_t, 2 * kAcLimit + 1> at{};
  constexpr AcBits() {
    for (int v = -kAcLimit; v <= kAcLimit; ++v) {
      at[static_cast<std::size_t>(v + kAcLimit)] = static_cast<std::uint8_t>(magnitudeBits(v));
    }
  }
};
inline constexpr AcBits kAcBits{};

}  // namespace detail

// Bit k set where the coefficient at zigzag position k is nonzero.
constexpr std::uint64_t zigzagMaskPlain(const std::int16_t* block) {
  std::uint64_t mask = 0;
  for (int k = 0; k < kBlockSize; ++k) mask |= std::uint64_t{block[kNaturalOrder[k]] != 0} << k;
  return mask;
}

#if ORVANDI_BLOCK_MASK_SSE2
namespace detail {

// For row r of the block and the nonzero coefficients of that row as a
// byte (bit c for column c), those coefficients' bits in zigzag order.
struct RowToZigzag {
  std::array<std::array<std::uint64_t, 256>, 8> bits{};
  constexpr RowToZigzag() {
    std::array<int, kBlockSize> zigzagOf{};
    for (int k = 0; k < kBlockSize; ++k) zigzagOf[kNaturalOrder[k]] = k;
    for (int r = 0; r < 8; ++r) {
      for (int byte = 0; byte < 256; ++byte) {
        std::uint64_t m = 0;
        for (int c = 0; c < 8; ++c) {
          if (byte >> c & 1) m |= std::uint64_t{1} << zigzagOf[r * 8 + c];
        }
        bits[r][byte] = m;
      }
    }
  }
};
inline constexpr RowToZigzag kRowToZigzag{};

// Bit i set where coefficient 16 * pair + i (natural order) is zero.
inline unsigned zeroBitsOfRowPair(const std::int16_t* block, int pair) {
  const __m128i zero = _mm_setzero_si128();
  const auto* rows = reinterpret_cast<const __m128i*>(block) + 2 * pair;
  const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(rows), zero);
  const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(rows + 1), zero);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
}

}  // namespace detail

// zigzagMaskPlain's bits: the block's 64 coefficients compared with zero
// eight at a time, packed into a mask in natural order, each row's byte of
// it then turned into zigzag order by a table.
inline std::uint64_t zigzagMaskSse2(const std::int16_t* block) {
  std::uint64_t mask = 0;
  for (int pair = 0; pair < 4; ++pair) {
    const unsigned nonzero = ~detail::zeroBitsOfRowPair(block, pair) & 0xFFFF;
    mask |= detail::kRowToZigzag.bits[2 * pair][nonzero & 0xFF] | detail::kRowToZigzag.bits[2 * pair + 1][nonzero >> 8];
  }
  return mask;
}
#endif

inline std::uint64_t zigzagMask(const std::int16_t* block) {
#if ORVANDI_BLOCK_MASK_SSE2
  return zigzagMaskSse2(block);
#else
  return zigzagMaskPlain(block);
#endif
}

namespace detail {

// The AC symbols of a block whose nonzero coefficients `mask` gives, `at(k)`
// its coefficient at zigzag position k. Always inlined: into a caller built
// for wider instructions it is built so too.
template <class At>
[[gnu::always_inline]] inline bool countAcSymbols(std::uint64_t mask, At at, SymbolCounts& ac) {
  mask &= ~std::uint64_t{1};  // the DC is coded apart
  int last = 0;               // the zigzag position of the last coefficient coded
  while (mask != 0) {
    const int k = std::countr_zero(mask);
    mask &= mask - 1;
    int run = k - last - 1;
    for (; run > 15; run -= 16) ++ac[0xF0];
    const auto value = static_cast<unsigned>(at(k) + kAcLimit);
    if (value > 2 * kAcLimit) return false;
    ++ac[static_cast<unsigned>(run << 4) | kAcBits.at[value]];
    last = k;
  }
  if (last < kBlockSize - 1) ++ac[0x00];  // end of block
  return true;
}

}  // namespace detail

// Counts into `ac` the symbols that code the AC coefficients of `block`,
// whose nonzero ones `mask` gives (zigzagMask). False where one needs more
// than baseline's 10 bits; `ac` then holds part of the block.
inline bool countAc(const std::int16_t* block, std::uint64_t mask, SymbolCounts& ac) {
  const auto at = [block](int k) { return int{block[kNaturalOrder[static_cast<std::size_t>(k)]]}; };
  return detail::countAcSymbols(mask, at, ac);
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
// countAc on a processor with AVX-512 (BW): the block's coefficients put
// into zigzag order by two permutes, the mask of the nonzero ones a test of
// each half, no table; the counts are countAc's. Only where
// hasAvx512() holds.
#define ORVANDI_BLOCK_MASK_AVX512 1
inline bool hasAvx512() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"); }

namespace detail {
struct ZigzagIndex {
  alignas(64) std::array<std::uint16_t, kBlockSize> at{};
  constexpr ZigzagIndex() {
    for (int k = 0; k < kBlockSize; ++k) at[static_cast<std::size_t>(k)] = kNaturalOrder[static_cast<std::size_t>(k)];
  }
};
inline constexpr ZigzagIndex kZigzagIndex{};
}  // namespace detail

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw")
inline bool countAcAvx512(const std::int16_t* block, SymbolCounts& ac) {
  const __m512i low = _mm512_loadu_si512(block);  // coefficients 0 to 31; an index's bit 5 picks the high half
  const __m512i high = _mm512_loadu_si512(block + 32);
  const __m512i first = _mm512_permutex2var_epi16(low, _mm512_load_si512(detail::kZigzagIndex.at.data()), high);
  const __m512i second = _mm512_permutex2var_epi16(low, _mm512_load_si512(detail::kZigzagIndex.at.data() + 32), high);
  alignas(64) std::int16_t zigzag[kBlockSize];
  _mm512_store_si512(zigzag, first);
  _mm512_store_si512(zigzag + 32, second);
  const std::uint64_t mask = std::uint64_t{_mm512_test_epi16_mask(first, first)} |
                             std::uint64_t{_mm512_test_epi16_mask(second, second)} << 32;
  return detail::countAcSymbols(mask, [&zigzag](int k) { return int{zigzag[k]}; }, ac);
}
#pragma GCC pop_options
#endif

// countAc by a walk over all 63 AC coefficients.
inline bool countAcPlain(const std::int16_t* block, SymbolCounts& ac) {
  int run = 0;
  for (int k = 1; k < kBlockSize; ++k) {
    const int coef = block[kNaturalOrder[k]];
    if (coef == 0) {
      ++run;
      continue;
    }
    for (; run > 15; run -= 16) ++ac[0xF0];
    const int bits = magnitudeBits(coef);
    if (bits > 10) return false;
    ++ac[static_cast<unsigned>(run << 4 | bits)];
    run = 0;
  }
  if (run > 0) ++ac[0x00];
  return true;
}

}  // namespace orvandi::formats
