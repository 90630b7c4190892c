// SPDX-License-Identifier: MIT
#include "merge/layout.h"

#include <algorithm>
#include <cstdio>

#include "platform/ascii.h"

namespace orvandi::merge {
namespace {

// Lays out two pictures side by side or one above the other, and turns the names of the layout
// options into values and back. Text is lower-cased before it is matched, and text that fits no
// form gives an empty optional, so callers decide what a bad name means. Planning first settles
// the two photo sizes, then the size of the whole, then each photo's corner, by pure arithmetic
// with no shared state. The finished layout can then tell whether it is nothing but the two photos
// edge to edge.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Where a part of `part` pixels starts in a span of `span`.
std::int64_t aligned(std::int64_t span, std::int64_t part, Align align) {
  switch (align) {
    case Align::Start: return 0;
    // An odd remainder rounds down, so the spare pixel falls after the photo: a part of 50 in a
    // span of 101 starts at 25.
    case Align::Center: return (span - part) / 2;
    case Align::End: return span - part;
  }
  return 0;
}

// `side` in proportion `to` / `of`, to the nearest pixel (at least one).
int scaledSide(int side, int to, int of) {
  const std::int64_t num = std::int64_t{side} * to;
  // Adding half the divisor before dividing rounds to nearest, all in integers: side 4000 at 2000
  // / 3000 gives 16003000 / 6000 = 2667. `of` must not be zero.
  return static_cast<int>(std::max<std::int64_t>(1, (2 * num + of) / (2 * std::int64_t{of})));
}

}  // namespace

std::optional<Fit> fitNamed(std::string_view text) {
  const std::string s = platform::asciiLower(text);
  if (s == "refuse") return Fit::Refuse;
  if (s == "scale") return Fit::Scale;
  if (s == "pad") return Fit::Pad;
  return std::nullopt;
}

std::optional<Align> alignNamed(std::string_view text) {
  const std::string s = platform::asciiLower(text);
  if (s == "start") return Align::Start;
  if (s == "center" || s == "centre") return Align::Center;
  if (s == "end") return Align::End;
  return std::nullopt;
}

std::optional<Colour> colourNamed(std::string_view text) {
  const std::string s = platform::asciiLower(text);
  if (s == "white") return Colour{255, 255, 255};
  if (s == "black") return Colour{0, 0, 0};
  // The length is checked first, so the indexing below stays within the string.
  if (s.size() != 7 || s[0] != '#') return std::nullopt;
  std::array<std::uint8_t, 3> rgb{};
  for (std::size_t i = 0; i < 3; ++i) {
    const int hi = hexDigit(s[1 + 2 * i]), lo = hexDigit(s[2 + 2 * i]);
    // hexDigit's -1 has to be caught before the digits are combined; "#ff8000" gives 255, 128, 0.
    if (hi < 0 || lo < 0) return std::nullopt;
    rgb[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Colour{rgb[0], rgb[1], rgb[2]};
}

std::string_view nameOf(Fit fit) {
  switch (fit) {
    case Fit::Refuse: return "refuse";
    case Fit::Scale: return "scale";
    case Fit::Pad: return "pad";
  }
  return "refuse";
}

std::string_view nameOf(Align align) {
  switch (align) {
    case Align::Start: return "start";
    case Align::Center: return "center";
    case Align::End: return "end";
  }
  return "center";
}

std::string nameOf(Colour colour) {
  if (colour == Colour{255, 255, 255}) return "white";
  if (colour == Colour{0, 0, 0}) return "black";
  // Room for '#', six digits and the terminating null.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.r, colour.g, colour.b);
  return text;
}

// True only when no background can show: unscaled photos, the first at the origin, the second
// starting where it ends, and both filling the output. A gap of 10, for instance, moves the second
// photo's start and makes this false.
bool PairLayout::bare() const {
  const Placement& a = photos[0];
  const Placement& b = photos[1];
  if (a.scaled() || b.scaled() || a.x != 0 || a.y != 0) return false;
  if (direction == Direction::Horizontal) {
    return a.size.height == height && b.size.height == height && b.x == a.size.width && b.y == 0 &&
           b.x + b.size.width == width;
  }
  return a.size.width == width && b.size.width == width && b.y == a.size.height && b.x == 0 &&
         b.y + b.size.height == height;
}

PairLayout planPair(formats::PixelSize first, formats::PixelSize second, Direction direction,
                    const LayoutOptions& options) {
  PairLayout layout;
  layout.direction = direction;
  layout.background = options.background;
  const bool across = direction == Direction::Horizontal;
  std::array<formats::PixelSize, 2> sizes{first, second};
  // Recorded before scaling overwrites `sizes`, so each photo keeps its original size beside its
  // placed one.
  for (std::size_t l = 0; l < 2; ++l) layout.photos[l].source = sizes[l];
  // Only Scale changes sizes; Refuse is not enforced here, and differing photos are then placed as
  // with Pad.
  if (options.fit == Fit::Scale) {
    // The photo that is the larger across the join is brought down to the other.
    if (across && first.height != second.height) {
      const std::size_t big = first.height > second.height ? 0 : 1;
      const formats::PixelSize to = sizes[1 - big];
      // The shared side is copied, not computed, so both heights match exactly and only the width
      // is rounded.
      sizes[big] = {scaledSide(sizes[big].width, to.height, sizes[big].height), to.height};
    } else if (!across && first.width != second.width) {
      const std::size_t big = first.width > second.width ? 0 : 1;
      const formats::PixelSize to = sizes[1 - big];
      sizes[big] = {to.width, scaledSide(sizes[big].height, to.width, sizes[big].width)};
    }
  }
  // Held in 64 bits so that the sums below are too.
  const std::int64_t border = options.border, gap = options.gap;
  if (across) {
    const std::int64_t tall = std::max(sizes[0].height, sizes[1].height);
    layout.width = 2 * border + sizes[0].width + gap + sizes[1].width;
    layout.height = 2 * border + tall;
    // With border 10, gap 5 and widths 300 and 200, the photos start at 10 and 315 in a width of
    // 525.
    std::int64_t x = border;
    for (std::size_t l = 0; l < 2; ++l) {
      layout.photos[l].size = sizes[l];
      layout.photos[l].x = x;
      layout.photos[l].y = border + aligned(tall, sizes[l].height, options.align);
      x += sizes[l].width + gap;
    }
  } else {
    const std::int64_t wide = std::max(sizes[0].width, sizes[1].width);
    layout.width = 2 * border + wide;
    layout.height = 2 * border + sizes[0].height + gap + sizes[1].height;
    std::int64_t y = border;
    for (std::size_t l = 0; l < 2; ++l) {
      layout.photos[l].size = sizes[l];
      layout.photos[l].x = border + aligned(wide, sizes[l].width, options.align);
      layout.photos[l].y = y;
      y += sizes[l].height + gap;
    }
  }
  return layout;
}

}  // namespace orvandi::merge
