// SPDX-License-Identifier: MIT
#include "formats/bmp_writer.h"

#include <gtest/gtest.h>

namespace orvandi::formats {
namespace {

struct StrideCase {
  std::int64_t width;
  std::int64_t stride;
};

class BmpStride : public ::testing::TestWithParam<StrideCase> {};

TEST_P(BmpStride, RowsArePaddedToFourBytes) {
  auto layout = BmpLayout::forSize(GetParam().width, 5, "out.bmp");
  ASSERT_TRUE(layout) << layout.error().message();
  EXPECT_EQ(layout->stride, GetParam().stride);
  EXPECT_EQ(layout->fileBytes, 54 + 5 * GetParam().stride);
  EXPECT_EQ(layout->rowOffset(4), 54);                       // the bottom row comes first
  EXPECT_EQ(layout->rowOffset(0), 54 + 4 * GetParam().stride);
}

// 3 bytes a pixel: widths 1, 2, 3 need 1, 2 and 3 bytes of padding; 4 none.
INSTANTIATE_TEST_SUITE_P(Widths, BmpStride,
                         ::testing::Values(StrideCase{1, 4}, StrideCase{2, 8}, StrideCase{3, 12},
                                           StrideCase{4, 12}, StrideCase{5, 16}, StrideCase{602, 1808}));

TEST(BmpLayout, RefusesFilesBeyondTheSignedSizeFields) {
  // 65535 x 2 pixels a side is fine; JPEG's widest side doubled is not.
  EXPECT_TRUE(BmpLayout::forSize(2 * 65535, 1, "a.bmp"));
  auto huge = BmpLayout::forSize(2 * 65535, 65535, "photos/huge.bmp");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().file, "photos/huge.bmp");
  EXPECT_NE(huge.error().reason.find("2147483647"), std::string::npos) << huge.error().reason;
  // The last size that fits, and the first that does not.
  const std::int64_t rows = (kMaxBmpFileBytes - 54) / 12;
  EXPECT_TRUE(BmpLayout::forSize(4, rows, "a.bmp"));
  EXPECT_FALSE(BmpLayout::forSize(4, rows + 1, "a.bmp"));
  EXPECT_FALSE(BmpLayout::forSize(0, 10, "a.bmp"));
}

}  // namespace
}  // namespace orvandi::formats
