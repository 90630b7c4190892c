// SPDX-License-Identifier: MIT
// The Huffman statistics of a block from its mask of nonzero coefficients,
// against a walk over all 64: the same mask from SSE2 and from the plain
// loop, the same symbols and the same verdict on blocks that baseline
// coding cannot hold, for every pattern the runs and sizes care about.
#include "formats/block_mask.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace orvandi::formats {
namespace {

using Block = std::array<std::int16_t, kBlockSize>;

// A block with `values` at the given zigzag positions, zero elsewhere.
Block zigzagBlock(std::initializer_list<std::pair<int, int>> values) {
  Block b{};
  for (auto [k, v] : values) b[kNaturalOrder[static_cast<std::size_t>(k)]] = static_cast<std::int16_t>(v);
  return b;
}

struct Case {
  std::string name;
  Block block;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string nameOf(int value) { return value < 0 ? "Minus" + std::to_string(-value) : std::to_string(value); }

// Every zigzag position holding `value`, alternate positions, and runs of
// zeros on either side of 16 (one symbol for 16 zeros, none for 15).
std::vector<Case> patterns() {
  std::vector<Case> cases;
  cases.push_back({"AllZero", Block{}});
  cases.push_back({"OnlyDc", zigzagBlock({{0, -2047}})});
  cases.push_back({"OnlyFirstAc", zigzagBlock({{1, 5}})});
  cases.push_back({"OnlyLast", zigzagBlock({{63, 1}})});
  cases.push_back({"DcAndLast", zigzagBlock({{0, 1}, {63, -1}})});
  for (int run : {14, 15, 16, 17, 31, 32, 33, 47, 48, 61, 62}) {
    cases.push_back({"RunOf" + std::to_string(run), zigzagBlock({{0, 3}, {run + 1, 2}})});
    if (run + 2 < kBlockSize) {
      cases.push_back({"RunOf" + std::to_string(run) + "AfterAc", zigzagBlock({{1, 1}, {run + 2, 7}})});
    }
  }
  for (int value : {1, -1, 2, -3, 255, -256, 1023, -1023}) {
    Block all;
    all.fill(static_cast<std::int16_t>(value));
    cases.push_back({"All" + nameOf(value), all});
  }
  Block evenZigzag{}, oddZigzag{}, evenNatural{}, checkerboard{};
  for (int k = 0; k < kBlockSize; ++k) {
    if (k % 2 == 0) evenZigzag[kNaturalOrder[static_cast<std::size_t>(k)]] = static_cast<std::int16_t>(k - 32);
    if (k % 2 == 1) oddZigzag[kNaturalOrder[static_cast<std::size_t>(k)]] = static_cast<std::int16_t>(k * 16);
    if (k % 2 == 0) evenNatural[static_cast<std::size_t>(k)] = -1;
    if ((k / 8 + k % 8) % 2 == 1) checkerboard[static_cast<std::size_t>(k)] = 100;
  }
  cases.push_back({"AlternateZigzagEven", evenZigzag});
  cases.push_back({"AlternateZigzagOdd", oddZigzag});
  cases.push_back({"AlternateNatural", evenNatural});
  cases.push_back({"Checkerboard", checkerboard});
  // At the edges of what baseline coding holds: an AC needs at most 10 bits
  // (|v| <= 1023); the DC is coded apart, as a difference, whatever it is.
  cases.push_back({"Ac1023", zigzagBlock({{1, 1023}, {63, -1023}})});
  cases.push_back({"Ac1024", zigzagBlock({{5, 1024}})});
  cases.push_back({"AcMinus1024", zigzagBlock({{5, -1024}})});
  cases.push_back({"Ac32767First", zigzagBlock({{1, 32767}})});
  cases.push_back({"AcMinus32767Last", zigzagBlock({{2, 1}, {63, -32767}})});
  cases.push_back({"AcMinus32768", zigzagBlock({{40, -32768}})});
  cases.push_back({"Dc32767Alone", zigzagBlock({{0, 32767}})});
  cases.push_back({"DcMinus32768AndAc", zigzagBlock({{0, -32768}, {9, 4}})});
  Block tooWideAfterMany{};
  for (int k = 1; k < kBlockSize; ++k) tooWideAfterMany[static_cast<std::size_t>(k)] = 1;
  tooWideAfterMany[kNaturalOrder[50]] = 2000;
  cases.push_back({"TooWideAfterMany", tooWideAfterMany});
  return cases;
}

// The mask from either path, and the counts from it, as a walk over every
// coefficient finds them.
void expectAsWalk(const Block& b) {
  const std::uint64_t mask = zigzagMaskPlain(b.data());
  for (int k = 0; k < kBlockSize; ++k) {
    ASSERT_EQ(mask >> k & 1, b[kNaturalOrder[static_cast<std::size_t>(k)]] != 0 ? 1u : 0u) << "zigzag position " << k;
  }
#if ORVANDI_BLOCK_MASK_SSE2
  ASSERT_EQ(zigzagMaskSse2(b.data()), mask);
#endif
  ASSERT_EQ(zigzagMask(b.data()), mask);

  SymbolCounts byMask{}, byWalk{};
  const bool heldByMask = countAc(b.data(), zigzagMask(b.data()), byMask);
  const bool heldByWalk = countAcPlain(b.data(), byWalk);
  ASSERT_EQ(heldByMask, heldByWalk);
  if (heldByWalk) {
    ASSERT_EQ(byMask, byWalk);
  }
#if ORVANDI_BLOCK_MASK_AVX512
  // The permuted path, where this processor has it (else its joins never take it).
  if (hasAvx512()) {
    SymbolCounts byPermute{};
    ASSERT_EQ(countAcAvx512(b.data(), byPermute), heldByWalk);
    if (heldByWalk) {
      ASSERT_EQ(byPermute, byWalk);
    }
  }
#endif
}

class BlockMask : public testing::TestWithParam<Case> {};

TEST_P(BlockMask, MaskAndCountsAsAWalkOverEveryCoefficient) { expectAsWalk(GetParam().block); }

// Random blocks, from sparse (a photo's) to dense, with values of every
// size, a few of them beyond what baseline coding holds.
TEST(BlockMaskRandom, MaskAndCountsAsAWalkOverEveryCoefficient) {
  std::mt19937 random(23);
  for (int i = 0; i < 20000; ++i) {
    Block b{};
    const unsigned density = 1 + i % 8;  // in eighths
    const unsigned widest = i % 50 == 49 ? 15 : 10;
    for (auto& v : b) {
      if (random() % 8 >= density) continue;
      const unsigned bits = random() % widest + 1;
      const auto magnitude = static_cast<int>((1u << (bits - 1)) + random() % (1u << (bits - 1)));
      v = static_cast<std::int16_t>(random() % 2 ? magnitude : -magnitude);
    }
    SCOPED_TRACE("random block " + std::to_string(i));
    expectAsWalk(b);
    if (testing::Test::HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, BlockMask, testing::ValuesIn(patterns()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The symbols themselves, for blocks whose coding is known by hand.
TEST(BlockMaskSymbols, RunsSizesAndEndOfBlock) {
  struct Expected {
    const char* name;
    Block block;
    bool held;
    std::vector<std::pair<int, long>> symbols;  // symbol, count; every other count 0
  };
  const std::vector<Expected> cases = {
      {"all zero: the end of block alone", Block{}, true, {{0x00, 1}}},
      {"the DC alone", zigzagBlock({{0, 700}}), true, {{0x00, 1}}},
      {"the last coefficient: 62 zeros are three runs of 16 and 14", zigzagBlock({{63, -1}}), true,
       {{0xF0, 3}, {0xE1, 1}}},
      {"16 zeros before a 3", zigzagBlock({{17, 3}}), true, {{0xF0, 1}, {0x02, 1}, {0x00, 1}}},
      {"15 zeros before a -1023", zigzagBlock({{16, -1023}}), true, {{0xFA, 1}, {0x00, 1}}},
      {"sizes 1 to 10 in a row", zigzagBlock({{1, 1}, {2, -2}, {3, 4}, {4, -8}, {5, 16}, {6, -32}, {7, 64}, {8, -128},
                                             {9, 256}, {10, -512}}),
       true,
       {{0x01, 1}, {0x02, 1}, {0x03, 1}, {0x04, 1}, {0x05, 1}, {0x06, 1}, {0x07, 1}, {0x08, 1}, {0x09, 1}, {0x0A, 1},
        {0x00, 1}}},
      {"1024 needs 11 bits", zigzagBlock({{3, 1024}}), false, {}},
      {"-32768 needs 16 bits", zigzagBlock({{63, -32768}}), false, {}},
  };
  for (const Expected& e : cases) {
    SCOPED_TRACE(e.name);
    SymbolCounts counts{};
    ASSERT_EQ(countAc(e.block.data(), zigzagMask(e.block.data()), counts), e.held);
    if (!e.held) continue;
    SymbolCounts expected{};
    for (auto [symbol, count] : e.symbols) expected[static_cast<std::size_t>(symbol)] = count;
    EXPECT_EQ(counts, expected);
  }
}

}  // namespace
}  // namespace orvandi::formats
