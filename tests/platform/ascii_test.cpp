// SPDX-License-Identifier: MIT
#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace orvandi::platform {
namespace {

// A to Z become a to z, and no other byte changes: not the letters of
// Latin-1 nor any byte of UTF-8.
TEST(Ascii, LowersAToZAlone) {
  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  const std::string lower = asciiLower(every);
  ASSERT_EQ(lower.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    const int expected = b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b;
    EXPECT_EQ(static_cast<unsigned char>(lower[static_cast<std::size_t>(b)]), expected) << b;
  }
  EXPECT_EQ(asciiLower("Centre ÀÉ 正面 KiB"), "centre ÀÉ 正面 kib");
}

}  // namespace
}  // namespace orvandi::platform
