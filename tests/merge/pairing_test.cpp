// SPDX-License-Identifier: MIT
#include "merge/pairing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace orvandi::merge {
namespace {

#ifndef _WIN32
// The rule is checked on the last character only: a path that already ends in a separator comes
// back unchanged, which also covers the root. A relative name with no separator in it still gets
// one, and its UTF-8 bytes pass through untouched.
TEST(Pairing, FolderPathGetsOneClosingSlash) {
  EXPECT_EQ(folderPath("/home/li/photos"), "/home/li/photos/");
  EXPECT_EQ(folderPath("/home/li/photos/"), "/home/li/photos/");
  EXPECT_EQ(folderPath("/"), "/");  // a root gets no second one
  EXPECT_EQ(folderPath("照片"), "照片/");
}
#else
// On Windows both separators count as closing, so "D:/photos/" stays as it is, while a path
// without a closing separator gets a backslash.
TEST(Pairing, FolderPathGetsOneClosingBackslash) {
  EXPECT_EQ(folderPath("D:\\photos"), "D:\\photos\\");
  EXPECT_EQ(folderPath("D:\\photos\\"), "D:\\photos\\");
  EXPECT_EQ(folderPath("D:\\"), "D:\\");  // a drive's root gets no second one
  EXPECT_EQ(folderPath("D:/photos/"), "D:/photos/");  // "/" closes it as well
  EXPECT_EQ(folderPath("照片"), "照片\\");
}

TEST(Pairing, MessagesNameTheFileWhicheverSeparatorCame) {
  // The extra parentheses keep the braced initialiser one macro argument, since the preprocessor
  // would split it at its commas. The operation and the library's reason, here "writing the
  // output" and "x", must not show up in the text.
  EXPECT_EQ((PairFailure{PairFailure::Kind::WriteOutput, {"D:\\照片\\a.jpg-b.jpg.bmp", "writing the output", "x", Cause::DiskFull}}.message()),
            "a.jpg-b.jpg.bmp无法写入：磁盘已满！");
  EXPECT_EQ((PairFailure{PairFailure::Kind::SizeChanged, {"D:/p/c.jpg", "checking the size", "changed"}}.message()),
            "c.jpg的尺寸在检查之后发生了变化！");
}
#endif

TEST(Pairing, OutputNameKeepsBothExtensions) {
  // The second photo's extension stays in the middle of the name, so a.jpg and a.jpeg as partners
  // give different outputs. The case of the letters is kept too.
  EXPECT_EQ(outputName("a.jpg", "b.jpg", ".bmp"), "a.jpg-b.jpg.bmp");
  EXPECT_EQ(outputName("IMG_1.JPG", "IMG_2.jpeg", ".bmp"), "IMG_1.JPG-IMG_2.jpeg.bmp");
  // The joining hyphen is added even when the second name starts with one, hence the two in a row.
  EXPECT_EQ(outputName("春节 1.jpg", "-x.jpg", ".bmp"), "春节 1.jpg--x.jpg.bmp");
}

TEST(Pairing, MergedSizes) {
  // Horizontal doubles the width and keeps the height; vertical does the reverse. Both photos
  // share one size, so a single size is enough as input.
  EXPECT_EQ(mergedSize({300, 200}, Direction::Horizontal), (MergedSize{600, 200}));
  EXPECT_EQ(mergedSize({300, 200}, Direction::Vertical), (MergedSize{300, 400}));
  // Twice 65535 is 131070, which no longer fits in 16 bits: the merged size needs a wider type
  // than the largest side given here would.
  EXPECT_EQ(mergedSize({65535, 65535}, Direction::Horizontal), (MergedSize{131070, 65535}));
}

TEST(Pairing, CountRule) {
  // Zero is even but still refused. The values around 32767 and above 65535 would show a count
  // squeezed into 16 bits.
  for (std::size_t n : {0u, 1u, 3u, 32767u}) EXPECT_FALSE(countIsValid(n)) << n;
  for (std::size_t n : {2u, 4u, 32768u, 70000u}) EXPECT_TRUE(countIsValid(n)) << n;
}

// A full disk found before writing tells what the output needs and what is
// free, in units a person reads; a need is rounded up, a free space down.
TEST(Pairing, FullDiskTellsTheSpaceNeededAndFree) {
  struct Case {
    // Both are byte counts; the message picks a unit for each of them separately, so one text can
    // mix KB and bytes.
    std::int64_t needed, free;
    const char* words;
  };
  // 360054 / 1024 is 351.6, shown as 352. 1025 bytes is just over 1 KB and becomes 1.1, while 1023
  // stays in bytes. One byte over 3 MB gives 3.1 and one byte under gives 2.9. An exact 2 GB is
  // not raised. Small figures such as 25.0 carry one decimal, but 120 and 352 carry none.
  const Case cases[] = {
      {360054, 122880, "磁盘已满（需要 352 KB，可用 120 KB）"},
      {1025, 1023, "磁盘已满（需要 1.1 KB，可用 1023 字节）"},
      {(std::int64_t{3} << 20) + 1, (std::int64_t{3} << 20) - 1, "磁盘已满（需要 3.1 MB，可用 2.9 MB）"},
      {std::int64_t{1} << 31, std::int64_t{25} << 30, "磁盘已满（需要 2.0 GB，可用 25.0 GB）"},
  };
  for (const Case& c : cases) {
    // The two byte counts are the last members of the aggregate, so the JPEG fault before them has
    // to be written out even though it plays no part here.
    Error e{"/p/a.jpg-b.jpg.bmp", "writing the output", "No space left on device", Cause::DiskFull, JpegFault::None, c.needed,
            c.free};
    EXPECT_EQ((PairFailure{PairFailure::Kind::WriteOutput, e}.message()), "a.jpg-b.jpg.bmp无法写入：" + std::string(c.words) + "！");
  }
}

TEST(Pairing, WarningsAndMessages) {
  // With no byte counts given, the disk-full text leaves out the bracket with the needed and free
  // space instead of showing made-up figures.
  EXPECT_EQ((PairFailure{PairFailure::Kind::WriteOutput, {"/p/a.jpg-b.jpg.bmp", "writing the output", "No space left on device", Cause::DiskFull}}.message()),
            "a.jpg-b.jpg.bmp无法写入：磁盘已满！");
  // An earlier output open in another program is no permission problem.
  EXPECT_EQ((PairFailure{PairFailure::Kind::WriteOutput, {"/p/a.jpg-b.jpg.bmp", "saving the output", "in use", Cause::InUse}}.message()),
            "a.jpg-b.jpg.bmp无法写入：文件正被其他程序使用！");
  EXPECT_EQ((PairFailure{PairFailure::Kind::SizeChanged, {"/p/c.jpg", "checking the size", "changed"}}.message()),
            "c.jpg的尺寸在检查之后发生了变化！");
}

// Each kind of fault in the picture's data in words of its own; in English
// the library's words after the common damage, and an unsupported kind of
// JPEG never called damaged.
struct FaultCase {
  JpegFault fault;
  // The library's own text. It goes into the error as its reason, and the English wording quotes
  // it for some faults while the Chinese one must leave it out.
  const char* reason;
  const char* chinese;
  const char* english;
};
// Three tests walk or index this table, and the skipped-pair test takes the truncated row by its
// position, 2, so a row inserted before it changes that test. A fault of None still reads as
// damage, so an unclassified library error gets a sensible text. The empty file and the
// unsupported kinds use fixed English words and do not quote the reason.
const FaultCase kFaults[] = {
    {JpegFault::Empty, "Empty input file", "b.jpg无法读取：文件是空的！", "b.jpg cannot be read: the file is empty."},
    {JpegFault::NotJpeg, "Not a JPEG file: starts with 0x89 0x50", "b.jpg无法读取：不是JPEG图片！",
     "b.jpg cannot be read: not a JPEG picture (Not a JPEG file: starts with 0x89 0x50)."},
    {JpegFault::Truncated, "Premature end of JPEG file", "b.jpg无法读取：JPEG图片不完整，文件在结尾之前就断了！",
     "b.jpg cannot be read: the JPEG picture is cut short (Premature end of JPEG file)."},
    {JpegFault::Damaged, "Corrupt JPEG data: bad Huffman code", "b.jpg无法读取：JPEG图片已损坏！",
     "b.jpg cannot be read: the JPEG picture is damaged (Corrupt JPEG data: bad Huffman code)."},
    {JpegFault::None, "Bogus marker length", "b.jpg无法读取：JPEG图片已损坏！",
     "b.jpg cannot be read: the JPEG picture is damaged (Bogus marker length)."},
    {JpegFault::TwelveBit, "Unsupported JPEG data precision 12", "b.jpg无法读取：不支持这种JPEG图片（12位精度）！",
     "b.jpg cannot be read: this kind of JPEG is not supported (12-bit precision)."},
    {JpegFault::Lossless, "Unsupported JPEG process: SOF type 0xc3", "b.jpg无法读取：不支持这种JPEG图片（无损压缩）！",
     "b.jpg cannot be read: this kind of JPEG is not supported (lossless)."},
    {JpegFault::Hierarchical, "Unsupported marker type 0xde", "b.jpg无法读取：不支持这种JPEG图片（分级编码）！",
     "b.jpg cannot be read: this kind of JPEG is not supported (hierarchical)."},
    {JpegFault::Dnl, "Empty JPEG image (DNL not supported)", "b.jpg无法读取：不支持这种JPEG图片（DNL标记）！",
     "b.jpg cannot be read: this kind of JPEG is not supported (DNL marker)."},
    {JpegFault::TooLarge, "Maximum supported image dimension is 65500 pixels",
     "b.jpg无法读取：不支持这种JPEG图片（宽或高超过65500像素）！",
     "b.jpg cannot be read: this kind of JPEG is not supported (wider or higher than 65500 pixels)."},
};

// Builds the failure as a read error with no system cause, which leaves the JPEG fault to choose
// the words. The notice carries no language yet; words() picks it, so one notice serves both
// texts.
Notice faultNotice(const FaultCase& c) {
  return PairFailure{PairFailure::Kind::ReadPicture, {"/p/b.jpg", "reading JPEG header", c.reason, Cause::None, c.fault}}
      .notice();
}

TEST(Pairing, PictureFaultsInWordsOfTheirOwn) {
  for (const FaultCase& c : kFaults) {
    EXPECT_EQ(words(faultNotice(c), Language::Chinese), c.chinese);
    EXPECT_EQ(words(faultNotice(c), Language::English), c.english);
  }
}

// libjpeg speaks English: no word of it in a Chinese text, whatever the
// fault (the file's name aside, no Latin letter but JPEG's and DNL's).
TEST(Pairing, NoLibraryEnglishInChineseFaultTexts) {
  for (const FaultCase& c : kFaults) {
    std::string text = words(faultNotice(c), Language::Chinese);
    // rfind with position 0 asks whether the text starts with the name. It has to be an ASSERT,
    // because the next step cuts off five characters on the strength of it.
    ASSERT_EQ(text.rfind("b.jpg", 0), 0u) << text;
    text.erase(0, 5);
    // This search must come before JPEG is erased below: a reason such as "Premature end of JPEG
    // file" could no longer be found once that word was gone from the text.
    EXPECT_EQ(text.find(c.reason), std::string::npos) << text;
    for (const char* kept : {"JPEG", "DNL"}) {
      // Searches from the start again after each cut, until no occurrence is left. The text on the
      // DNL marker loses both words this way.
      for (std::size_t at; (at = text.find(kept)) != std::string::npos;) text.erase(at, std::string_view(kept).size());
    }
    // The cast is needed because isalpha is undefined for negative values, and the bytes of
    // Chinese characters in UTF-8 are negative where char is signed.
    EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)); }))
        << text;
  }
}

// The refusals keep their sentence first and add what the user acts on:
// how many photos there are, or both sizes and the first photo's name.
TEST(Pairing, RefusalsGiveTheFigures) {
  struct Case {
    const char* name;
    Notice notice;
    const char* chinese;
    const char* english;
  };
  // The count decides the bracket: 1 takes the singular "photo", 3 the plural, and 0 a phrase of
  // its own instead of a figure. sizeWarning takes the odd photo and its size first, then the
  // first photo and its size.
  const Case cases[] = {
      {"one photo", countWarning(1), "当前文件夹中图片数列必须为偶数！（共 1 张）",
       "The number of photos in the folder must be even (and not zero). (1 photo)"},
      {"three photos", countWarning(3), "当前文件夹中图片数列必须为偶数！（共 3 张）",
       "The number of photos in the folder must be even (and not zero). (3 photos)"},
      {"none", countWarning(0), "当前文件夹中图片数列必须为偶数！（文件夹中没有 JPEG 照片）",
       "The number of photos in the folder must be even (and not zero). (the folder holds no JPEG photo)"},
      {"sizes", sizeWarning("风暴.jpg", {1920, 1280}, "阿里.jpg", {2560, 1600}),
       "风暴.jpg的尺寸不一致！1920×1280，第一张 阿里.jpg 为 2560×1600",
       "风暴.jpg is not of the first photo's size. 1920×1280; the first, 阿里.jpg, is 2560×1600."},
      {"name too long", nameTooLongWarning("春节.jpg", "海边.jpg"),
       "春节.jpg与海边.jpg的合并结果文件名过长，文件系统无法保存：请先为图片改名！",
       "The output of 春节.jpg and 海边.jpg would have a name too long for the file system: rename the photos first."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(words(c.notice, Language::Chinese), c.chinese) << c.name;
    EXPECT_EQ(words(c.notice, Language::English), c.english) << c.name;
  }
}

#ifndef _WIN32
// A folder is named however its path ends: a closing separator, a root, a
// bare name in the current folder.
TEST(Pairing, MessagesAboutAFolderNameIt) {
  // Only the path varies between the calls. A missing target while writing is reported as the
  // folder having gone, not the file, since the output is what was to be created.
  const auto gone = [](const char* file) {
    return PairFailure{PairFailure::Kind::WriteOutput, {file, "saving the output", "gone", Cause::NotFound}}.message();
  };
  EXPECT_EQ(gone("/p/out/a.jpg-b.jpg.bmp"), "a.jpg-b.jpg.bmp无法写入：文件夹/p/out已不存在！");
  // Doubled separators are trimmed from the folder's end as well.
  EXPECT_EQ(gone("/p/out//a.jpg-b.jpg.bmp"), "a.jpg-b.jpg.bmp无法写入：文件夹/p/out已不存在！");
  // With nothing after the last separator there is no file name, so the folder is both the subject
  // and the place that is gone.
  EXPECT_EQ(gone("/p/out/"), "/p/out无法写入：文件夹/p/out已不存在！");
  // A name without a folder part belongs to the current folder, shown as ".".
  EXPECT_EQ(gone("a.jpg-b.jpg.bmp"), "a.jpg-b.jpg.bmp无法写入：文件夹.已不存在！");
  EXPECT_EQ(shownFolder("/p/out//"), "/p/out");
  // Trimming stops at the root, which would otherwise become an empty name.
  EXPECT_EQ(shownFolder("/"), "/");
}
#endif

// What costs only its pair: a photo's own fault. The destination, memory,
// a failing disk or a stop would cost every later pair too.
TEST(Pairing, OnlyAPhotosOwnFaultCostsOnlyItsPair) {
  using K = PairFailure::Kind;
  struct Case {
    K kind;
    Cause cause;
    bool onlyThisPair;
  };
  // The same cause can fall on either side: NotFound costs one pair when reading a photo but ends
  // the run's usefulness when writing. For reading, the cause decides; for writing and for
  // TooLarge, each cause listed gives false.
  const Case cases[] = {
      {K::ReadPicture, Cause::None, true},          {K::ReadPicture, Cause::NotFound, true},
      {K::ReadPicture, Cause::NoPermission, true},  {K::ReadPicture, Cause::IsFolder, true},
      {K::ReadPicture, Cause::NotAFile, true},      {K::ReadPicture, Cause::InUse, true},
      {K::SizeChanged, Cause::None, true},          {K::ReadPicture, Cause::OutOfMemory, false},
      {K::ReadPicture, Cause::DiskError, false},    {K::ReadPicture, Cause::Stopped, false},
      {K::WriteOutput, Cause::NotFound, false},     {K::WriteOutput, Cause::DiskFull, false},
      {K::WriteOutput, Cause::None, false},         {K::TooLarge, Cause::None, false},
  };
  for (const Case& c : cases) {
    // The path and texts are the same in each row, so only the kind and the cause can make the
    // answers differ.
    const PairFailure failure{c.kind, {"/p/b.jpg", "decoding JPEG data", "x", c.cause}};
    EXPECT_EQ(failure.onlyThisPair(), c.onlyThisPair) << static_cast<int>(c.kind) << " " << static_cast<int>(c.cause);
  }
}

// A pair left out names both photos, its place and why.
TEST(Pairing, SkippedPairNamesItsPhotosAndWhy) {
  // The first number is a zero-based place, so 1 is told as pair 2; the 3 appears in neither text.
  // The notice names b.jpg although the pair is c.jpg and d.jpg, which shows that its words are
  // passed on as they are.
  const SkippedPair skipped{1, 3, "c.jpg", "d.jpg", faultNotice(kFaults[2])};
  EXPECT_EQ(words(skipped, Language::Chinese),
            "已跳过第 2 对（c.jpg 与 d.jpg）：b.jpg无法读取：JPEG图片不完整，文件在结尾之前就断了！");
  EXPECT_EQ(words(skipped, Language::English),
            "Pair 2 (c.jpg and d.jpg) skipped: b.jpg cannot be read: the JPEG picture is cut short (Premature end of "
            "JPEG file).");
}


using Names = std::vector<std::string>;

TEST(Pairing, SideWordsAtTheEndOfTheName) {
  struct Case {
    const char* entry;
    const char* stem;
    // Words of one kind belong together: 1 for 正面 with 反面 or 背面, 2 for 正 and 反, 3 for 前 and 后, 4
    // for front and back, 5 for before and after.
    int kind;  // 0: no side word
    bool front;
  };
  // The last extension goes first, then the side word, then at most one space, hyphen or
  // underscore: "a__back.jpg" leaves "a_". Latin letters in the stem are lowered so that names
  // differing in case can meet. A dot is not trimmed, so "front.back.jpg" leaves "front.". A word
  // that is not at the end, as in "backup.jpg", does not count.
  const Case cases[] = {
      {"张三正面.jpg", "张三", 1, true},    {"张三反面.jpg", "张三", 1, false},  {"张三背面.JPG", "张三", 1, false},
      {"张三 正.jpg", "张三", 2, true},     {"张三_反.jpeg", "张三", 2, false},  {"车-前.jpg", "车", 3, true},
      {"车后.jpg", "车", 3, false},         {"ID_Front.JPG", "id", 4, true},    {"id back.jpg", "id", 4, false},
      {"idBACK.jpg", "id", 4, false},       {"Room-Before.jpg", "room", 5, true}, {"room_after.jpg", "room", 5, false},
      {"front.jpg", "", 4, true},           {"a__back.jpg", "a_", 4, false},     {"正面照.jpg", "正面照", 0, false},
      {"front.back.jpg", "front.", 4, false}, {"IMG_0001.jpg", "img_0001", 0, false},
      {"backup.jpg", "backup", 0, false},
  };
  for (const Case& c : cases) {
    const SideWord side = sideWordOf(c.entry);
    EXPECT_EQ(side.kind, c.kind) << c.entry;
    // Without a side word the stem and side are not compared, so the table's values for them in
    // those rows have no effect.
    if (c.kind == 0) continue;
    EXPECT_EQ(side.stem, c.stem) << c.entry;
    EXPECT_EQ(side.front, c.front) << c.entry;
  }
}

TEST(Pairing, PairingsPutThePhotosInPairOrder) {
  struct Case {
    Names entries;  // in list order
    PairBy by;
    bool swap;
    Names paired;  // empty: refused
    // Decides which check a row gets: the subject of the expected refusal, or empty when the
    // pairing must succeed. An empty result list alone does not mean a refusal, as the rows with
    // no entries show.
    const char* refusal = "";
  };
  const Names six{"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg", "6.jpg"};
  // With six photos, Halves joins place i with i + 3, giving 1-4, 2-5, 3-6; HalvesReversed joins i
  // with the one as far from the end, giving 1-6, 2-5, 3-4. Swap turns each pair round but keeps
  // the order of pairs. By name, "B_back.JPG" is listed first, yet the a pair leads because "A
  // front.jpg" comes before "b_Front.jpeg".
  const Case cases[] = {
      {six, PairBy::Order, false, six},
      {six, PairBy::Order, true, {"2.jpg", "1.jpg", "4.jpg", "3.jpg", "6.jpg", "5.jpg"}},
      {six, PairBy::Halves, false, {"1.jpg", "4.jpg", "2.jpg", "5.jpg", "3.jpg", "6.jpg"}},
      {six, PairBy::Halves, true, {"4.jpg", "1.jpg", "5.jpg", "2.jpg", "6.jpg", "3.jpg"}},
      {six, PairBy::HalvesReversed, false, {"1.jpg", "6.jpg", "2.jpg", "5.jpg", "3.jpg", "4.jpg"}},
      {six, PairBy::HalvesReversed, true, {"6.jpg", "1.jpg", "5.jpg", "2.jpg", "4.jpg", "3.jpg"}},
      // An odd count (or none) is the count rule's to refuse: left as it is.
      {{"1.jpg", "2.jpg", "3.jpg"}, PairBy::Halves, true, {"1.jpg", "2.jpg", "3.jpg"}},
      {{"1.jpg", "2.jpg", "3.jpg"}, PairBy::HalvesReversed, false, {"1.jpg", "2.jpg", "3.jpg"}},
      {{}, PairBy::Halves, false, {}},
      // The back sorts first in the list; pairs in the order of their front photos.
      {{"李四背面.jpg", "李四正面.jpg", "张三反面.jpg", "张三正面.jpg"}, PairBy::Name, false,
       {"李四正面.jpg", "李四背面.jpg", "张三正面.jpg", "张三反面.jpg"}},
      {{"李四背面.jpg", "李四正面.jpg", "张三反面.jpg", "张三正面.jpg"}, PairBy::Name, true,
       {"李四背面.jpg", "李四正面.jpg", "张三反面.jpg", "张三正面.jpg"}},
      {{"B_back.JPG", "a-BACK.jpg", "A front.jpg", "b_Front.jpeg"}, PairBy::Name, false,
       {"A front.jpg", "a-BACK.jpg", "b_Front.jpeg", "B_back.JPG"}},
      {{"车后.jpg", "车前.jpg", "门反.jpg", "门正.jpg", "x after.jpg", "x before.jpg"}, PairBy::Name, false,
       {"车前.jpg", "车后.jpg", "门正.jpg", "门反.jpg", "x before.jpg", "x after.jpg"}},
      // A side pairs only with its own kind's other side.
      {{"张三反.jpg", "张三正面.jpg"}, PairBy::Name, false, {}, "张三反.jpg"},
      {{"a_back.jpg", "a_front.jpg", "b_front.jpg"}, PairBy::Name, false, {}, "b_front.jpg"},
      {{"a_back.jpg", "a_front.jpg", "c.jpg"}, PairBy::Name, false, {}, "c.jpg"},
      {{"张三反面.jpg", "张三正面.jpg", "张三背面.jpg"}, PairBy::Name, false, {}, "张三背面.jpg"},
      {{}, PairBy::Name, false, {}},
  };
  for (const Case& c : cases) {
    const Pairs pairs = pairEntries(c.entries, c.by, c.swap);
    const std::string what = std::string(nameOf(c.by)) + (c.swap ? " swapped " : " ") + ::testing::PrintToString(c.entries);
    if (*c.refusal) {
      // An ASSERT, since the next line reads the refusal and may not do so when there is none.
      ASSERT_TRUE(pairs.refusal) << what;
      EXPECT_EQ(pairs.refusal->subject, c.refusal) << what;
      continue;
    }
    // The streamed part runs only when the check fails, which is when a refusal exists to be read.
    EXPECT_FALSE(pairs.refusal) << what << words(*pairs.refusal);
    EXPECT_EQ(pairs.entries, c.paired) << what;
  }
}

TEST(Pairing, RefusalsOfTheNamePairingNameThePhotos) {
  // The lone front has no back with its stem, while the complete a pair before it raises nothing.
  // One photo without a partner refuses the whole list.
  const Pairs missing = pairEntries({"a_back.jpg", "a_front.jpg", "张三正面.jpg"}, PairBy::Name);
  ASSERT_TRUE(missing.refusal);
  EXPECT_EQ(missing.refusal->kind, Notice::Kind::NoPartner);
  EXPECT_NE(words(*missing.refusal).find("张三正面.jpg找不到与它配对的照片"), std::string::npos);
  EXPECT_NE(words(*missing.refusal, Language::English).find("张三正面.jpg has no partner"), std::string::npos);
  // The two backs differ in case and extension, yet both come down to the stem "a" and the same
  // side. The later one in the list is named first.
  const Pairs twice = pairEntries({"a_back.jpg", "a_front.jpg", "A_Back.jpeg"}, PairBy::Name);
  ASSERT_TRUE(twice.refusal);
  EXPECT_EQ(twice.refusal->kind, Notice::Kind::SameSide);
  EXPECT_EQ(words(*twice.refusal, Language::English),
            "A_Back.jpeg and a_back.jpg would be the same side of one pair: they cannot be paired by name.");
}

TEST(Pairing, PairingNames) {
  for (PairBy by : {PairBy::Order, PairBy::Name, PairBy::Halves, PairBy::HalvesReversed}) {
    // A round trip: the name given for a pairing must lead back to that same pairing.
    EXPECT_EQ(pairByNamed(nameOf(by)), by) << nameOf(by);
  }
  // Names must match exactly: no other case, no underscore, no plural and no part of a name.
  for (const char* bad : {"", "Order", "halves_reversed", "names", "reversed"}) EXPECT_FALSE(pairByNamed(bad)) << bad;
}

}  // namespace
}  // namespace orvandi::merge

// A mistyped option suggests the one meant: a beginning of one option, or
// the one nearest (a letter changed, added, dropped or two turned round),
// never a guess between two or one too far off; the options are those the
// help names.
TEST(Pairing, MistypedOptionsSuggestTheClosest) {
  // The suggestions are drawn from this list, so an option absent from the help could not be
  // suggested.
  const std::vector<std::string> known = orvandi::merge::helpOptions();
  for (const char* option : {"--vertical", "--format", "--orientation", "--output", "--jobs", "--null", "-0", "--help", "--version"}) {
    EXPECT_NE(std::find(known.begin(), known.end(), option), known.end()) << option;
  }
  // An empty meaning stands for no suggestion. "--o" begins both --orientation and --output, so
  // neither is offered, while "--vert" begins only --vertical. Anything from "=" on is set aside:
  // "--fromat=png" is compared as "--fromat", two letters turned round from --format. "-x" gets
  // nothing although it is one character away from "-0".
  const struct {
    const char* typed;
    const char* meant;
  } cases[] = {
      {"--vertcal", "--vertical"}, {"--quiet", ""},         {"--vert", "--vertical"},  {"--fromat=png", "--format"},
      {"--jbos", "--jobs"},        {"--hepl", "--help"},         {"--verison", "--version"}, {"--sideways", ""},
      {"--o", ""},                 {"--out=x", "--output"},      {"-x", ""},                {"--nul", "--null"},
  };
  for (const auto& c : cases) EXPECT_EQ(orvandi::merge::closestOption(c.typed, known), c.meant) << c.typed;
  // The message quotes the option as typed and adds the closest one as a question.
  EXPECT_EQ(orvandi::merge::usageMistake(orvandi::merge::UsageMistake::UnknownOption, "--vertcal",
                                         orvandi::merge::Language::English),
            "unknown option \"--vertcal\" (did you mean --vertical?)");
}
