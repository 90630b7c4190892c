// SPDX-License-Identifier: MIT
#include "merge/size_check.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace orvandi::merge {
namespace {

// Checks which entry of a list of JPEGs is the first whose size differs from entry zero's. Each
// test writes small files into its own temporary folder and hands the folder and the names, in
// list order, to ISS. The result carries entry zero's size as the reference and the name of the
// first unlike entry, empty when all agree. A table covers plain sizes; separate tests cover early
// stopping, unreadable headers and EXIF orientation.
struct Case {
  const char* name;
  std::vector<formats::PixelSize> sizes;
  std::string answer;
};

// googletest finds this by argument-dependent lookup and names the case in its messages instead of
// dumping the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SizeCheckCases : public ::testing::TestWithParam<Case> {};

TEST_P(SizeCheckCases, AnswersTheFirstEntryUnlikeEntryZero) {
  test::TempDir dir;
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < GetParam().sizes.size(); ++i) {
    // The index ties each name to its size, so the table's "p2.jpg" means sizes[2].
    entries.push_back(test::numbered("p", i, ".jpg"));
    test::writeJpeg(dir.path() / entries.back(), GetParam().sizes[i].width, GetParam().sizes[i].height);
  }
  auto check = ISS(dir.str() + "/", entries);
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->differing, GetParam().answer);
  EXPECT_EQ(check->reference, GetParam().sizes[0]);
}

// In thirdTallerByOne both p2 (30 x 21) and p3 (40 x 30) differ, and the earlier one is the
// answer. In swappedSides the area stays 600, so width and height must each be compared.
INSTANTIATE_TEST_SUITE_P(
    Cases, SizeCheckCases,
    ::testing::Values(Case{"twoAlike", {{30, 20}, {30, 20}}, ""},
                      Case{"thirdTallerByOne", {{30, 20}, {30, 20}, {30, 21}, {40, 30}}, "p2.jpg"},
                      Case{"firstIsTheOddOne", {{31, 20}, {30, 20}, {30, 20}, {30, 20}}, "p1.jpg"},
                      Case{"swappedSides", {{30, 20}, {30, 20}, {20, 30}, {30, 20}}, "p2.jpg"},
                      Case{"pairsAlikeButNotAlikeEachOther", {{30, 20}, {30, 20}, {40, 20}, {40, 20}}, "p2.jpg"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SizeCheck, StopsAtTheFirstDifference) {
  test::TempDir dir;
  test::writeJpeg(dir.path() / "a.jpg", 30, 20);
  test::writeJpeg(dir.path() / "b.jpg", 31, 20);
  test::writeFile(dir.path() / "c.jpg", {0, 1, 2});  // never read
  // d.jpg is never created, so success also shows that no entry past b.jpg was needed.
  auto check = ISS(dir.str() + "/", std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "d.jpg"});
  ASSERT_TRUE(check);
  EXPECT_EQ(check->differing, "b.jpg");
}

TEST(SizeCheck, UnreadableHeaderIsAnErrorNamingTheFile) {
  test::TempDir dir;
  test::writeJpeg(dir.path() / "a.jpg", 30, 20);
  test::writeFile(dir.path() / "b.jpg", {'n', 'o', 'p', 'e'});
  auto check = ISS(dir.str() + "/", std::vector<std::string>{"a.jpg", "b.jpg"});
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().file, dir.str() + "/b.jpg");
  EXPECT_EQ(check.error().step, "reading JPEG header");
}

// A photo that the decoder refuses at its header (here coded losslessly)
// is passed over, without a header of its own; the first photo read sets
// the size. A file that is no JPEG at all still fails the check (above),
// and so does a folder of refused photos alone, naming the first.
TEST(SizeCheck, PassesOverAPhotoRefusedAtItsHeader) {
  test::TempDir dir;
  auto lossless = test::encodeJpeg(test::makePicture(40, 40, 3, 1));
  lossless[test::hostile::segments(lossless, 0xC0).at(0) + 1] = 0xC3;
  test::writeFile(dir.path() / "x.jpg", lossless);
  test::writeFile(dir.path() / "y.jpg", lossless);
  test::writeJpeg(dir.path() / "a.jpg", 30, 20);
  test::writeJpeg(dir.path() / "b.jpg", 30, 20);
  test::writeJpeg(dir.path() / "c.jpg", 31, 20);
  struct Case {
    std::vector<std::string> entries;
    std::string first, differing;
    std::vector<bool> read;  // which entries have a header
  };
  const Case cases[] = {
      {{"x.jpg", "a.jpg", "b.jpg", "a.jpg"}, "a.jpg", "", {false, true, true, true}},
      {{"a.jpg", "x.jpg", "y.jpg", "b.jpg"}, "a.jpg", "", {true, false, false, true}},
      {{"x.jpg", "a.jpg", "c.jpg", "b.jpg"}, "a.jpg", "c.jpg", {}},
  };
  for (const Case& c : cases) {
    auto check = ISS(dir.str() + "/", c.entries);
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ(check->first, c.first);
    EXPECT_EQ(check->reference, (formats::PixelSize{30, 20}));
    EXPECT_EQ(check->differing, c.differing);
    ASSERT_EQ(check->headers.size(), c.read.size());
    for (std::size_t i = 0; i < c.read.size(); ++i) EXPECT_EQ(check->headers[i].has_value(), c.read[i]) << i;
  }
  auto none = ISS(dir.str() + "/", std::vector<std::string>{"x.jpg", "y.jpg"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().file, dir.str() + "/x.jpg");
  EXPECT_EQ(none.error().jpeg, JpegFault::Lossless);
}

// Sizes as shown: a portrait photo stored landscape (32 x 24, orientation
// 6 or 8) beside true portrait ones passes; as stored it differs, and the
// check says the size it saw. A photo turned half round keeps its sides.
TEST(SizeCheck, ComparesTheSizesAsShownOrAsStored) {
  test::TempDir dir;
  const auto landscape = test::encodeJpeg(test::makePicture(32, 24, 3, 1));
  test::writeJpeg(dir.path() / "p0.jpg", 24, 32, 1);
  // Orientations 6 and 8 are quarter turns, so 32 x 24 is shown as 24 x 32, like p0.
  test::writeFile(dir.path() / "p1.jpg", test::withExifOrientation(landscape, 6));
  test::writeFile(dir.path() / "p2.jpg", test::withExifOrientation(landscape, 8));
  test::writeFile(dir.path() / "p3.jpg", test::withExifOrientation(test::encodeJpeg(test::makePicture(24, 32, 3, 2)), 3));
  const std::vector<std::string> entries{"p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg"};
  auto shown = ISS(dir.str() + "/", entries);
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(shown->differing, "");
  EXPECT_EQ(shown->reference, (formats::PixelSize{24, 32}));
  auto stored = ISS(dir.str() + "/", entries, {}, formats::readJpegHeader, {}, formats::Orientation::Stored);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->differing, "p1.jpg");
  EXPECT_EQ(stored->differingSize, (formats::PixelSize{32, 24}));

  // The first photo turned: the others are compared with its shown size.
  auto turnedFirst = ISS(dir.str() + "/", std::vector<std::string>{"p1.jpg", "p0.jpg", "p3.jpg", "p2.jpg"});
  ASSERT_TRUE(turnedFirst);
  EXPECT_EQ(turnedFirst->differing, "");
  // With the stored 32 x 24 as reference, p0 would have differed.
  EXPECT_EQ(turnedFirst->reference, (formats::PixelSize{24, 32}));
}

}  // namespace
}  // namespace orvandi::merge
