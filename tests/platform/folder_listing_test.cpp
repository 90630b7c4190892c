// SPDX-License-Identifier: MIT
#include "platform/folder_listing.h"
#include "platform/folder_checks.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <filesystem>
#include <random>

#include "fixtures.h"
#include "platform/paths.h"

namespace orvandi::platform {
namespace {

namespace fs = std::filesystem;

// The order of Explorer on Chinese Windows, whatever the locale.
const std::vector<std::string> kExplorerOrder = {
    " x.jpg", "_x.jpg",  // punctuation first, by code point
    "1.jpg", "2.jpg", "10.jpg",  // then numbers, by value
    "a.jpg", "B.jpg",            // then letters, without regard to case
    "IMG_2.jpg", "img_3.JPG", "IMG_10.jpg", "z.jpg",
    "春节1.jpg", "春节2.jpg", "春节10.jpg",  // then Han characters, by pinyin: chun, hai, shan
    "海边.jpg", "山顶.jpg",
};

TEST(NaturalOrder, NumbersByValueLettersWithoutCase) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"IMG_2.jpg", "IMG_10.jpg"},       // numbers by value
      {"img_2.jpg", "IMG_10.jpg"},       // letter case ignored
      {"a.jpg", "B.jpg"},
      {"IMG_0002.jpg", "IMG_3.jpg"},     // leading zeros do not count
      {"IMG_02.jpg", "IMG_2.jpg"},       // equal numbers: the exact name decides
      {"IMG.jpg", "img.jpg"},            // equal but for case: the exact bytes decide
      {"x9.jpg", "x18446744073709551616.jpg"},  // beyond 64 bits
      {"photo.jpg", "photo1.jpg"},
      {"z.jpg", "照片1.jpg"},            // Han characters after every letter
      {"a.jpg,x.jpg-b.jpg", "a.jpg-a.jpg,x.jpg"},  // punctuation by code point
      {"春节2.jpg", "春节10.jpg"},
      {"照片2.jpg", "照片10.jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(naturalLess(c.before, c.after)) << c.before << " < " << c.after;
    EXPECT_FALSE(naturalLess(c.after, c.before)) << c.after << " > " << c.before;
  }
  EXPECT_FALSE(naturalLess("a.jpg", "a.jpg"));
}

TEST(NaturalOrder, HanCharactersByPinyin) {
  EXPECT_TRUE(naturalLess("春节.jpg", "海边.jpg"));  // chun before hai
  EXPECT_TRUE(naturalLess("海边.jpg", "山顶.jpg"));  // hai before shan, though 山 has the lower code point
  EXPECT_FALSE(naturalLess("山顶.jpg", "海边.jpg"));
  std::vector<std::string> names(kExplorerOrder.rbegin(), kExplorerOrder.rend());
  sortNames(names);
  EXPECT_EQ(names, kExplorerOrder);
}

#ifndef _WIN32
// Mixed names in the order that this system's collator has always given
// them (Windows's own decides between letters there): punctuation, symbols
// and emoji by code point, numbers by value, letters of every script with
// accents after the plain letter and case left to the bytes, Han characters
// by pinyin (北京 bei before 广州 guang before 〇号 ling; 行 read as
// xing in 行走 and as hang in 银行 alike), traditional after simplified,
// then Han characters beyond the Basic Multilingual Plane.
TEST(NaturalOrder, MixedNamesKeepTheirOrder) {
  const std::vector<std::string> order = {
      "#2.jpg", "(1).jpg", "~x.jpg", "😀.jpg", "2023年.jpg", "2024年春节.jpg", "2024年元旦.jpg", "a1.jpg",
      "arbeit.jpg", "a中.jpg", "Ärger.jpg", "DSC09.jpg", "dsc10.jpg", "émile.jpg", "IMG_0001.JPG", "IMG_1.jpg",
      "img_0001.jpg", "Zebra.jpg", "Ωmega.jpg", "яблоко.jpg", "々.jpg", "北京2.jpg", "北京10.jpg", "广州.jpg",
      "〇号.jpg", "旅行-海边.jpg", "旅行_海边_01.jpg", "旅行_山顶_01.jpg", "上海.jpg", "深圳.jpg", "行走.jpg",
      "银行.jpg", "长城.jpg", "长江.jpg", "照片 (2).jpg", "照片 (10).jpg", "照片-1.jpg", "照片_1.jpg",
      "照片1.jpg", "中国1.jpg", "中国A.jpg", "中国a.jpg", "中國.jpg", "重庆.jpg", "𠀀字.jpg",
  };
  for (unsigned seed : {1u, 2u, 3u}) {
    std::vector<std::string> names = order;
    std::mt19937 shuffle(seed);
    std::shuffle(names.begin(), names.end(), shuffle);
    sortNames(names);
    EXPECT_EQ(names, order) << "seed " << seed;
  }
}

// Names that are not UTF-8 sort as they always did: each byte of a broken
// sequence a replacement character (a symbol, so first), a byte order mark
// at the start left out.
TEST(NaturalOrder, NamesThatAreNotUtf8) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"\xff.jpg", "a.jpg"},                    // a symbol before a letter
      {"\xff.jpg", "\xff\xff.jpg"},             // one replacement character, then two
      {"\xe4\xb8.jpg", "\xe4\xb8\xad.jpg"},     // a cut sequence before the character it began
      {"\xc0\xaf.jpg", "\xc0\xaf\xc0\xaf.jpg"},  // too long: a replacement for each byte
      {"\xed\xa0\x80.jpg", "\xed\xa0\x80\xed\xa0\x80.jpg"},  // a surrogate
      {"\xef\xbb\xbf" "b.jpg", "c.jpg"},         // a byte order mark at the start counts for nothing
      {"a.jpg", "\xef\xbb\xbf" "b.jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(naturalLess(c.before, c.after)) << c.before << " < " << c.after;
    EXPECT_FALSE(naturalLess(c.after, c.before)) << c.after << " > " << c.before;
  }
}
#endif

TEST(ListJpegFiles, ListsInExplorersOrder) {
  test::TempDir dir;
  for (const std::string& name : kExplorerOrder) test::writeFile(dir.path() / test::u8(name), {1, 2, 3});
  auto names = listJpegFiles(dir.str());
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, kExplorerOrder);
}

TEST(JpegNames, AnyCaseOfJpgAndJpeg) {
  for (const char* yes : {"a.jpg", "a.JPG", "a.Jpg", "a.jpeg", "a.JPEG", "x.y.jpg", ".jpg"}) {
    EXPECT_TRUE(isJpegName(yes)) << yes;
  }
  for (const char* no : {"a.jpg.bmp", "a.jpgx", "ajpg", "a.jpe", "a.png", "a.jpg-b.jpg.bmp", ""}) {
    EXPECT_FALSE(isJpegName(no)) << no;
  }
}

#ifndef _WIN32
TEST(ListJpegFiles, RegularVisibleJpegsInNaturalOrder) {
  test::TempDir dir;
  for (const char* name : {"IMG_10.jpg", "IMG_2.JPG", "照片.jpeg", "a.jpg-b.jpg.bmp", ".hidden.jpg",
                           "notes.txt", ".a.jpg.x1.orvandi-tmp"}) {
    test::writeFile(dir.path() / name, {1, 2, 3});
  }
  fs::create_directory(dir.path() / "folder.jpg");
  fs::create_symlink("IMG_10.jpg", dir.path() / "link.jpg");
  fs::create_symlink("missing.jpg", dir.path() / "dangling.jpg");

  auto names = listJpegFiles(dir.str());
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"IMG_2.JPG", "IMG_10.jpg", "link.jpg", "照片.jpeg"}));
}
#else
// Hidden and system files stay out, as folders do; names come in UTF-8.
TEST(ListJpegFiles, RegularVisibleJpegsInNaturalOrder) {
  test::TempDir dir;
  for (const char* name : {"IMG_10.jpg", "IMG_2.JPG", "照片.jpeg", "a.jpg-b.jpg.bmp", ".hidden.jpg", "hidden.jpg",
                           "system.jpg", "notes.txt", ".a.jpg.x1.orvandi-tmp"}) {
    test::writeFile(dir.path() / test::u8(name), {1, 2, 3});
  }
  ASSERT_TRUE(::SetFileAttributesW((dir.path() / "hidden.jpg").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(::SetFileAttributesW((dir.path() / "system.jpg").c_str(), FILE_ATTRIBUTE_SYSTEM));
  fs::create_directory(dir.path() / "folder.jpg");

  auto names = listJpegFiles(dir.str());
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"IMG_2.JPG", "IMG_10.jpg", "照片.jpeg"}));
}

TEST(FileNameKey, LetterCaseIsOneFile) {
  EXPECT_EQ(fileNameKey("a.jpg-b.jpg.bmp"), fileNameKey("A.JPG-B.jpg.BMP"));
  EXPECT_EQ(fileNameKey("Ärger.jpg"), fileNameKey("ärger.JPG"));
  EXPECT_NE(fileNameKey("照片1.jpg"), fileNameKey("照片2.jpg"));
}
#endif

TEST(ListJpegFiles, MissingFolderIsAnErrorNamingIt) {
  auto names = listJpegFiles("/nonexistent/orvandi");
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().file, "/nonexistent/orvandi");
}

// One folder however it is spelled or linked to; a file, a missing folder
// and a folder on the way that is a file are told apart.
TEST(FolderIdentity, OneFolderBySpellingAndLinksNotByName) {
  test::TempDir dir, other;
  const std::string sep(1, kPathSeparator);
  fs::create_directory(dir.path() / "sub");
  test::writeFile(dir.path() / "file.txt", {'x'});
  const auto of = [](const std::string& path) { return folderIdentity(path); };
  const auto id = [](const std::string& path) { return folderIdentity(path).value(); };
  ASSERT_TRUE(of(dir.str()));
  EXPECT_EQ(id(dir.str()), id(dir.str() + sep));
  EXPECT_EQ(id(dir.str()), id(dir.str() + sep + "." + sep));
  EXPECT_EQ(id(dir.str()), id(dir.str() + sep + "sub" + sep + ".."));
  EXPECT_FALSE(id(dir.str()) == id(other.str()));
  EXPECT_FALSE(id(dir.str()) == id(dir.str() + sep + "sub"));
#ifndef _WIN32
  fs::create_directory_symlink(dir.path(), other.path() / "link");
  EXPECT_EQ(id(dir.str()), id(other.str() + "/link"));
#endif
  struct Case {
    std::string path;
    Cause cause;
  };
  const Case cases[] = {
      {dir.str() + sep + "file.txt", Cause::NotAFolder},
      {dir.str() + sep + "file.txt" + sep, Cause::NotAFolder},
      {dir.str() + sep + "missing", Cause::NotFound},
      {dir.str() + sep + "missing" + sep + "below", Cause::NotFound},
      {dir.str() + sep + "file.txt" + sep + "below", Cause::NotFound},
  };
  for (const Case& c : cases) {
    auto identity = of(c.path);
    ASSERT_FALSE(identity) << c.path;
    EXPECT_EQ(identity.error().cause, c.cause) << c.path;
  }
}

// The folder alone is made, not those above it; what was there is told; a
// folder is taken away only while empty.
TEST(FolderIdentity, MakingAndRemovingTheOutputFolder) {
  test::TempDir dir;
  const std::string sep(1, kPathSeparator);
  const std::string made = dir.str() + sep + "made";
  auto first = makeFolder(made + sep);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto again = makeFolder(made);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);  // there already
  test::writeFile(dir.path() / "file.txt", {'x'});
  auto file = makeFolder(dir.str() + sep + "file.txt");
  ASSERT_TRUE(file);
  EXPECT_FALSE(*file);  // something of that name: the caller looks at what
  auto above = makeFolder(dir.str() + sep + "missing" + sep + "below");
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().cause, Cause::NotFound);
  test::writeFile(fs::path(made) / "kept", {'x'});
  removeEmptyFolder(made);
  EXPECT_TRUE(fs::exists(fs::path(made) / "kept"));
  fs::remove(fs::path(made) / "kept");
  removeEmptyFolder(made + sep);
  EXPECT_FALSE(fs::exists(made));
}

}  // namespace
}  // namespace orvandi::platform
