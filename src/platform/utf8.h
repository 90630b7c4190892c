// SPDX-License-Identifier: MIT
// UTF-8 read one character at a time, for the console, the terminal and the
// order of names alike: a character counts where its bytes are well formed
// (no overlong form, no surrogate, nothing beyond U+10FFFF, none cut short);
// what each reader makes of bytes that are not one is its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvandi::platform {

// A character's code point and how many bytes (1 to 4) it takes; a length
// of 0 where no character starts at the place read.
struct Utf8Character {
  char32_t code = 0;
  std::size_t length = 0;
};

// The character that starts at text[at] (none at or past the end).
Utf8Character utf8CharacterAt(std::string_view text, std::size_t at = 0);

}  // namespace orvandi::platform
