// SPDX-License-Identifier: MIT
// Sizes as users write them, and back.
#include "merge/byte_size.h"

#include <gtest/gtest.h>

namespace orvandi::merge {
namespace {

// Checks size text against the byte counts it should give, or nullopt where it is refused, then
// feeds the writer's output back through the same parser.
TEST(ByteSize, ReadsBytesKibAndMib) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> bytes;
  };
  // 1048576M is 2^40 bytes and is accepted, while one M more is refused. 1024G would also be 2^40,
  // so it is refused for its unit; 0.0001K comes to about a tenth of a byte.
  const Case cases[] = {
      {"500000", 500000},       {"200K", 200 * 1024},     {"200k", 200 * 1024},  {"2M", 2 << 20},
      {"2MiB", 2 << 20},        {"300KB", 300 * 1024},    {"1.5M", 3 << 19},     {"0.5K", 512},
      {"1024G", std::nullopt},  {"", std::nullopt},       {"K", std::nullopt},   {"0", std::nullopt},
      {"0K", std::nullopt},     {"0.0001K", std::nullopt}, {"-2M", std::nullopt}, {"2 M", std::nullopt},
      {"2M5", std::nullopt},    {"1048576M", std::int64_t{1} << 40},              {"1048577M", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseByteSize(c.text), c.bytes) << c.text;
}

TEST(ByteSize, WritesWhatReadsBack) {
  for (std::int64_t bytes : {std::int64_t{1}, std::int64_t{1000}, std::int64_t{1024}, std::int64_t{200 * 1024},
                             std::int64_t{2 << 20}, std::int64_t{(2 << 20) + 1024}, std::int64_t{1} << 40}) {
    // Only an exact text passes: 2 MiB plus 1024 written as 2M would read back 1024 short.
    EXPECT_EQ(parseByteSize(byteSizeText(bytes)), bytes) << byteSizeText(bytes);
  }
  EXPECT_EQ(byteSizeText(2 << 20), "2M");
  EXPECT_EQ(byteSizeText(200 * 1024), "200K");
  EXPECT_EQ(byteSizeText(1500), "1500");
}

}  // namespace
}  // namespace orvandi::merge
