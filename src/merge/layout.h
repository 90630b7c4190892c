// SPDX-License-Identifier: MIT
// A pair's layout, worked out once from its two photos' sizes and the
// options: the canvas, a rectangle for each photo, the background. The
// composition draws every row from it; the writers see only the canvas.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/jpeg_decoder.h"
#include "merge/pairing.h"

namespace orvandi::merge {

// What a pair whose photos differ in size comes to.
enum class Fit {
  Refuse,  // the batch is refused, as the size check says
  Scale,   // the larger photo is scaled down to the other's height (side by side) or width
  Pad,     // each at its own size, the rest of the canvas the background
};

// Where a padded photo sits across the canvas: top, middle, bottom (side
// by side); left, centre, right (one above the other).
enum class Align { Start, Center, End };

struct Colour {
  std::uint8_t r = 255, g = 255, b = 255;
  bool gray() const { return r == g && g == b; }
  friend bool operator==(const Colour&, const Colour&) = default;
};

// The largest gap or border, in pixels: far beyond any use, and small
// enough that the canvas's arithmetic never comes near its limits.
inline constexpr int kMostSpacing = 10000;

struct LayoutOptions {
  Fit fit = Fit::Refuse;
  Align align = Align::Center;
  int gap = 0;     // pixels between the two photos
  int border = 0;  // pixels around the picture
  Colour background{};
  // Whether a pair of equal photos comes out as it always did: nothing but
  // the two photos, side by side or one above the other.
  bool bare() const { return gap == 0 && border == 0; }
  friend bool operator==(const LayoutOptions&, const LayoutOptions&) = default;
};

// The words of the options, as the command line takes them and the window
// keeps them: "refuse", "scale", "pad"; "start", "center", "end"; "white",
// "black", "#rrggbb" (any letter case). Null where `text` is none of them.
std::optional<Fit> fitNamed(std::string_view text);
std::optional<Align> alignNamed(std::string_view text);
std::optional<Colour> colourNamed(std::string_view text);
std::string_view nameOf(Fit fit);
std::string_view nameOf(Align align);
std::string nameOf(Colour colour);  // "white", "black" or "#rrggbb"

// One photo's place on the canvas.
struct Placement {
  std::int64_t x = 0, y = 0;  // its top-left pixel
  formats::PixelSize size;    // as drawn
  formats::PixelSize source;  // as its rows come (the size as shown); differs from `size` where scaled
  bool scaled() const { return size != source; }
  friend bool operator==(const Placement&, const Placement&) = default;
};

struct PairLayout {
  std::int64_t width = 0, height = 0;  // of the canvas
  std::array<Placement, 2> photos;     // the first photo's, the second's
  Colour background{};
  Direction direction = Direction::Horizontal;
  // Whether no pixel of the canvas is background: the photos alone, at
  // their own sizes, each side a whole side of the canvas.
  bool bare() const;
  friend bool operator==(const PairLayout&, const PairLayout&) = default;
};

// The layout of a pair whose photos come `first` and `second` in size (as
// merged: shown or stored), placed side by side or one above the other.
// With Fit::Refuse the sizes are the size check's, equal (unequal ones are
// laid out as Pad would, so that nothing is cut). Sides as in mergedSize()
// for the defaults.
PairLayout planPair(formats::PixelSize first, formats::PixelSize second, Direction direction,
                    const LayoutOptions& options);

}  // namespace orvandi::merge
