// SPDX-License-Identifier: MIT
#include "merge/size_check.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace orvandi::merge {
namespace {

struct Case {
  const char* name;
  std::vector<formats::PixelSize> sizes;
  std::string answer;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SizeCheckCases : public ::testing::TestWithParam<Case> {};

TEST_P(SizeCheckCases, AnswersTheFirstEntryUnlikeEntryZero) {
  test::TempDir dir;
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < GetParam().sizes.size(); ++i) {
    entries.push_back(test::numbered("p", i, ".jpg"));
    test::writeJpeg(dir.path() / entries.back(), GetParam().sizes[i].width, GetParam().sizes[i].height);
  }
  auto check = ISS(dir.str() + "/", entries);
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->differing, GetParam().answer);
  EXPECT_EQ(check->reference, GetParam().sizes[0]);
}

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

}  // namespace
}  // namespace orvandi::merge
