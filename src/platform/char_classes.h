// SPDX-License-Identifier: MIT
// What a character is, for the order of names: a Han character (Unicode's
// Han script), another letter or number (general categories L and N), or
// anything else. One table for every system, so that names sort alike.
#pragma once

namespace orvandi::platform {

enum class CharClass { Other, LetterOrNumber, Han };

CharClass charClass(char32_t c);

}  // namespace orvandi::platform
