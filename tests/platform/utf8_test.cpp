// SPDX-License-Identifier: MIT
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace orvandi::platform {
namespace {

// The shortest form of a code point, as every encoder writes it.
std::string encoded(char32_t c) {
  std::string s;
  const auto put = [&](unsigned byte) { s.push_back(static_cast<char>(byte)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6)), put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12)), put(0x80 | ((c >> 6) & 0x3F)), put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18)), put(0x80 | ((c >> 12) & 0x3F)), put(0x80 | ((c >> 6) & 0x3F)), put(0x80 | (c & 0x3F));
  }
  return s;
}

// Every code point but the surrogates reads back from its shortest form,
// whole, and followed by anything.
TEST(Utf8, EveryCodePointReadsBack) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string bytes = encoded(c);
    const Utf8Character read = utf8CharacterAt(bytes + "\x80");
    ASSERT_EQ(read.code, c);
    ASSERT_EQ(read.length, bytes.size());
  }
}

// Of all the strings of two and of three bytes, exactly as many are read as
// one character of that length as there are code points written so: the
// shortest forms above, and nothing else (no overlong form, no surrogate).
TEST(Utf8, NothingElseReadsAsACharacter) {
  std::int64_t two = 0, three = 0;
  std::string s(3, '\0');
  for (unsigned a = 0; a < 256; ++a) {
    s[0] = static_cast<char>(a);
    for (unsigned b = 0; b < 256; ++b) {
      s[1] = static_cast<char>(b);
      if (utf8CharacterAt(std::string_view(s).substr(0, 2)).length == 2) ++two;
      for (unsigned c = 0; c < 256; ++c) {
        s[2] = static_cast<char>(c);
        if (utf8CharacterAt(s).length == 3) ++three;
      }
    }
  }
  EXPECT_EQ(two, 0x800 - 0x80);
  EXPECT_EQ(three, 0x10000 - 0x800 - 0x800);
}

// The edges of each range, the four-byte ones among them, bytes cut short
// by the end, and places at or past it.
TEST(Utf8, EdgesOfTheRanges) {
  const struct {
    std::string_view bytes;
    std::size_t at;
    std::size_t length;
    char32_t code;
  } cases[] = {
      {"\x7F", 0, 1, 0x7F},
      {"\x80", 0, 0, 0},               // a continuation alone
      {"\xC1\xBF", 0, 0, 0},           // overlong
      {"\xC2\x80", 0, 2, 0x80},
      {"\xC2\x7F", 0, 0, 0},
      {"\xE0\x9F\xBF", 0, 0, 0},       // overlong
      {"\xE0\xA0\x80", 0, 3, 0x800},
      {"\xED\x9F\xBF", 0, 3, 0xD7FF},
      {"\xED\xA0\x80", 0, 0, 0},       // a surrogate
      {"\xEF\xBF\xBF", 0, 3, 0xFFFF},
      {"\xF0\x8F\xBF\xBF", 0, 0, 0},   // overlong
      {"\xF0\x90\x80\x80", 0, 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 0, 4, 0x10FFFF},
      {"\xF4\x90\x80\x80", 0, 0, 0},   // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0, 0},
      {"\xFF", 0, 0, 0},
      {"\xF0\x90\x80\xC0", 0, 0, 0},   // the last byte no continuation
      {"a\xE5\xAE", 1, 0, 0},          // cut short by the end
      {"a\xE5\xAE\xB6", 1, 3, 0x5BB6},
      {"ab", 2, 0, 0},
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const Utf8Character read = utf8CharacterAt(c.bytes, c.at);
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(read.length, c.length);
    if (c.length > 0) {
      EXPECT_EQ(read.code, c.code);
    }
  }
}

}  // namespace
}  // namespace orvandi::platform
