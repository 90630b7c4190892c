// SPDX-License-Identifier: MIT
#include "platform/char_classes.h"

#include <algorithm>
#include <iterator>

namespace orvandi::platform {
namespace {

struct Range {
  char32_t first, last;
  CharClass of;
};

// Sorted, apart and inclusive; code points in none are CharClass::Other.
constexpr Range kRanges[] = {
#include "platform/char_classes.inc"
};

}  // namespace

CharClass charClass(char32_t c) {
  const Range* end = std::end(kRanges);
  const Range* r = std::upper_bound(std::begin(kRanges), end, c, [](char32_t v, const Range& x) { return v < x.first; });
  if (r == std::begin(kRanges)) return CharClass::Other;
  --r;
  return c <= r->last ? r->of : CharClass::Other;
}

}  // namespace orvandi::platform
