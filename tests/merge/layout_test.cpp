// SPDX-License-Identifier: MIT
#include "merge/layout.h"

#include <gtest/gtest.h>

#include <ostream>

namespace orvandi::merge {
namespace {

using formats::PixelSize;

// One row of the layout table: the inputs for planPair, then the canvas and the two placements it
// must return. Rows are filled by position, so a new field has to go in at the same place in each
// of them.
struct PlanCase {
  // Also becomes the test's name through the lambda at the end of the table, so it must be unique
  // and made of letters and digits.
  const char* name;
  PixelSize first, second;
  Direction direction;
  LayoutOptions options;
  // The whole canvas, with any gap and border counted in.
  std::int64_t width, height;
  Placement a, b;  // x, y, size as drawn, size as the photo comes
  // True in the rows where the photos, at their own size, fill the canvas exactly. Padding, a gap,
  // a border or scaling makes it false, even when the scaled photos leave no space over.
  bool bare;
};

// GoogleTest finds this by argument lookup, so it has to stay in PlanCase's namespace. Failures
// then show the row's name instead of its raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class Plan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plan, PlacesEachPhotoOnItsCanvas) {
  const PlanCase& c = GetParam();
  const PairLayout layout = planPair(c.first, c.second, c.direction, c.options);
  EXPECT_EQ(layout.width, c.width);
  EXPECT_EQ(layout.height, c.height);
  // The braces hold copies, first photo then second, so the order of layout.photos is checked too.
  for (const auto& [got, want] : {std::pair{layout.photos[0], c.a}, std::pair{layout.photos[1], c.b}}) {
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.source, want.source);
  }
  EXPECT_EQ(layout.bare(), c.bare);
  EXPECT_EQ(layout.background, c.options.background);
  // Every photo lies wholly within the canvas, and the two never overlap.
  for (const Placement& p : layout.photos) {
    EXPECT_GE(p.x, 0);
    EXPECT_GE(p.y, 0);
    // With a border the sum stops short of the edge: 4048 + 4000 = 8048 on a canvas 8080 wide
    // leaves the 32 on the right.
    EXPECT_LE(p.x + p.size.width, layout.width);
    EXPECT_LE(p.y + p.size.height, layout.height);
  }
  const Placement &a = layout.photos[0], &b = layout.photos[1];
  // Being clear along one axis is enough to keep them apart. The test relies on the first photo
  // being the left or upper one; touching edges pass, as in 0 + 300 <= 300.
  EXPECT_TRUE(a.x + a.size.width <= b.x || a.y + a.size.height <= b.y);
}

constexpr auto H = Direction::Horizontal;
constexpr auto V = Direction::Vertical;
const LayoutOptions kDefaults{};
// Positional: fit, alignment, gap, border, background.
const LayoutOptions kPad{Fit::Pad, Align::Center, 0, 0, {}};
const LayoutOptions kPadStart{Fit::Pad, Align::Start, 0, 0, {}};
const LayoutOptions kPadEnd{Fit::Pad, Align::End, 0, 0, {}};
const LayoutOptions kScale{Fit::Scale, Align::Center, 0, 0, {}};
// Gap 16 and border 32 differ so that swapping them would change the result: 32 + 4000 + 16 + 4000
// + 32 = 8080 wide.
const LayoutOptions kSpaced{Fit::Pad, Align::Center, 16, 32, {0, 0, 0}};

// Worked numbers: padding centres 3000 in 4000 at (4000 - 3000) / 2 = 500, and 31 in 40 at 9 / 2 =
// 4. Scaling 3000x4000 to height 3000 gives width 3000 * 3000 / 4000 = 2250; 1000x1 brought to
// width 1 would round to height 0, so it is held at 1. In the stacked row with gap and border, the
// second photo sits at x = 32 + (40 - 20) / 2 = 42 and y = 32 + 30 + 16 = 78.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Plan,
    ::testing::Values(
        // The defaults: today's 2W x H and W x 2H, nothing but the photos.
        PlanCase{"DefaultsSideBySide", {300, 200}, {300, 200}, H, kDefaults, 600, 200,
                 {0, 0, {300, 200}, {300, 200}}, {300, 0, {300, 200}, {300, 200}}, true},
        PlanCase{"DefaultsOneAboveTheOther", {300, 200}, {300, 200}, V, kDefaults, 300, 400,
                 {0, 0, {300, 200}, {300, 200}}, {0, 200, {300, 200}, {300, 200}}, true},
        // A pair whose photos match is laid out as now, whatever the fit.
        PlanCase{"MatchingPairPadded", {300, 200}, {300, 200}, H, kPad, 600, 200,
                 {0, 0, {300, 200}, {300, 200}}, {300, 0, {300, 200}, {300, 200}}, true},
        PlanCase{"MatchingPairScaled", {300, 200}, {300, 200}, V, kScale, 300, 400,
                 {0, 0, {300, 200}, {300, 200}}, {0, 200, {300, 200}, {300, 200}}, true},
        // Padded: as tall (wide) as the larger, the smaller placed by the alignment.
        PlanCase{"PadCentreSideBySide", {4000, 3000}, {3000, 4000}, H, kPad, 7000, 4000,
                 {0, 500, {4000, 3000}, {4000, 3000}}, {4000, 0, {3000, 4000}, {3000, 4000}}, false},
        PlanCase{"PadStartSideBySide", {40, 30}, {30, 41}, H, kPadStart, 70, 41,
                 {0, 0, {40, 30}, {40, 30}}, {40, 0, {30, 41}, {30, 41}}, false},
        PlanCase{"PadEndSideBySide", {40, 30}, {30, 41}, H, kPadEnd, 70, 41,
                 {0, 11, {40, 30}, {40, 30}}, {40, 0, {30, 41}, {30, 41}}, false},
        // The centre of an odd remainder leans to the start.
        PlanCase{"PadCentreOddOneAboveTheOther", {40, 30}, {31, 20}, V, kPad, 40, 50,
                 {0, 0, {40, 30}, {40, 30}}, {4, 30, {31, 20}, {31, 20}}, false},
        PlanCase{"PadEndOneAboveTheOther", {31, 30}, {40, 20}, V, kPadEnd, 40, 50,
                 {9, 0, {31, 30}, {31, 30}}, {0, 30, {40, 20}, {40, 20}}, false},
        // Same height side by side, different widths: nothing to pad, and no background.
        PlanCase{"PadSameHeight", {40, 30}, {25, 30}, H, kPad, 65, 30,
                 {0, 0, {40, 30}, {40, 30}}, {40, 0, {25, 30}, {25, 30}}, true},
        // Scaled: the taller (wider) brought down to the other, its new side rounded.
        PlanCase{"ScaleTallerSideBySide", {4000, 3000}, {3000, 4000}, H, kScale, 6250, 3000,
                 {0, 0, {4000, 3000}, {4000, 3000}}, {4000, 0, {2250, 3000}, {3000, 4000}}, false},
        PlanCase{"ScaleFirstSideBySide", {30, 41}, {40, 30}, H, kScale, 62, 30,
                 {0, 0, {22, 30}, {30, 41}}, {22, 0, {40, 30}, {40, 30}}, false},
        PlanCase{"ScaleRoundsHalfUp", {10, 20}, {5, 5}, H, kScale, 8, 5,  // 10 * 5 / 20 = 2.5
                 {0, 0, {3, 5}, {10, 20}}, {3, 0, {5, 5}, {5, 5}}, false},
        PlanCase{"ScaleWiderOneAboveTheOther", {3000, 4000}, {4000, 3000}, V, kScale, 3000, 6250,
                 {0, 0, {3000, 4000}, {3000, 4000}}, {0, 4000, {3000, 2250}, {4000, 3000}}, false},
        PlanCase{"ScaleNeverBelowAPixel", {1, 1}, {1000, 1}, V, kScale, 1, 2,
                 {0, 0, {1, 1}, {1, 1}}, {0, 1, {1, 1}, {1000, 1}}, false},
        // A gap between and a border around, in both directions.
        PlanCase{"GapAndBorderSideBySide", {4000, 3000}, {4000, 3000}, H, kSpaced, 8080, 3064,
                 {32, 32, {4000, 3000}, {4000, 3000}}, {4048, 32, {4000, 3000}, {4000, 3000}}, false},
        PlanCase{"GapAndBorderOneAboveTheOther", {40, 30}, {20, 10}, V, kSpaced, 104, 120,
                 {32, 32, {40, 30}, {40, 30}}, {42, 78, {20, 10}, {20, 10}}, false},
        PlanCase{"GapAloneWithRefuse", {30, 20}, {30, 20}, H, LayoutOptions{Fit::Refuse, Align::Center, 10, 0, {}},
                 70, 20, {0, 0, {30, 20}, {30, 20}}, {40, 0, {30, 20}, {30, 20}}, false}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

TEST(LayoutWords, NamesRoundTripAndOthersAreRefused) {
  for (Fit fit : {Fit::Refuse, Fit::Scale, Fit::Pad}) EXPECT_EQ(fitNamed(nameOf(fit)), fit);
  for (Align align : {Align::Start, Align::Center, Align::End}) EXPECT_EQ(alignNamed(nameOf(align)), align);
  // Case does not matter when reading a word.
  EXPECT_EQ(fitNamed("PAD"), Fit::Pad);
  // A second spelling for the same value.
  EXPECT_EQ(alignNamed("centre"), Align::Center);
  EXPECT_FALSE(fitNamed("crop"));
  EXPECT_FALSE(alignNamed(""));
  const struct {
    const char* text;
    // nullopt marks text that must be refused: five or seven digits, no leading #, a digit that is
    // not hex, or an unlisted word.
    std::optional<Colour> colour;
  } colours[] = {
      {"white", Colour{255, 255, 255}}, {"Black", Colour{0, 0, 0}}, {"#336699", Colour{0x33, 0x66, 0x99}},
      {"#A0b1C2", Colour{0xa0, 0xb1, 0xc2}}, {"#12345", std::nullopt}, {"336699", std::nullopt},
      {"#12345g", std::nullopt}, {"red", std::nullopt}, {"#1234567", std::nullopt},
  };
  for (const auto& c : colours) {
    EXPECT_EQ(colourNamed(c.text), c.colour) << c.text;
    // Refused rows stop here, since dereferencing an empty optional is undefined.
    if (c.colour) {
      // Compares colours, not text, so the name written may differ from the one read, as in Black
      // or #A0b1C2.
      EXPECT_EQ(colourNamed(nameOf(*c.colour)), c.colour) << c.text;
    }
  }
  // The round trip alone would accept any readable spelling; this fixes the written form for a
  // colour given by its digits.
  EXPECT_EQ(nameOf(Colour{0x33, 0x66, 0x99}), "#336699");
}

}  // namespace
}  // namespace orvandi::merge
