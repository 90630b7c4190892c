// SPDX-License-Identifier: MIT
#include "merge/pairing.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvandi::merge {
namespace {

#ifndef _WIN32
TEST(Pairing, FolderPathGetsOneClosingSlash) {
  EXPECT_EQ(folderPath("/home/li/photos"), "/home/li/photos/");
  EXPECT_EQ(folderPath("/home/li/photos/"), "/home/li/photos/");
  EXPECT_EQ(folderPath("/"), "/");  // a root gets no second one
  EXPECT_EQ(folderPath("照片"), "照片/");
}
#else
TEST(Pairing, FolderPathGetsOneClosingBackslash) {
  EXPECT_EQ(folderPath("D:\\photos"), "D:\\photos\\");
  EXPECT_EQ(folderPath("D:\\photos\\"), "D:\\photos\\");
  EXPECT_EQ(folderPath("D:\\"), "D:\\");  // a drive's root gets no second one
  EXPECT_EQ(folderPath("D:/photos/"), "D:/photos/");  // "/" closes it as well
  EXPECT_EQ(folderPath("照片"), "照片\\");
}

TEST(Pairing, MessagesNameTheFileWhicheverSeparatorCame) {
  EXPECT_EQ((PairFailure{PairFailure::Kind::WriteOutput, {"D:\\照片\\a.jpg-b.jpg.bmp", "writing the output", "x", Cause::DiskFull}}.message()),
            "a.jpg-b.jpg.bmp无法写入：磁盘已满！");
  EXPECT_EQ((PairFailure{PairFailure::Kind::SizeChanged, {"D:/p/c.jpg", "checking the size", "changed"}}.message()),
            "c.jpg的尺寸在检查之后发生了变化！");
}
#endif

TEST(Pairing, OutputNameKeepsBothExtensions) {
  EXPECT_EQ(outputName("a.jpg", "b.jpg", ".bmp"), "a.jpg-b.jpg.bmp");
  EXPECT_EQ(outputName("IMG_1.JPG", "IMG_2.jpeg", ".bmp"), "IMG_1.JPG-IMG_2.jpeg.bmp");
  EXPECT_EQ(outputName("春节 1.jpg", "-x.jpg", ".bmp"), "春节 1.jpg--x.jpg.bmp");
}

TEST(Pairing, MergedSizes) {
  EXPECT_EQ(mergedSize({300, 200}, Direction::Horizontal), (MergedSize{600, 200}));
  EXPECT_EQ(mergedSize({300, 200}, Direction::Vertical), (MergedSize{300, 400}));
  EXPECT_EQ(mergedSize({65535, 65535}, Direction::Horizontal), (MergedSize{131070, 65535}));
}

TEST(Pairing, CountRule) {
  for (std::size_t n : {0u, 1u, 3u, 32767u}) EXPECT_FALSE(countIsValid(n)) << n;
  for (std::size_t n : {2u, 4u, 32768u, 70000u}) EXPECT_TRUE(countIsValid(n)) << n;
}

// A full disk found before writing tells what the output needs and what is
// free, in units a person reads; a need is rounded up, a free space down.
TEST(Pairing, FullDiskTellsTheSpaceNeededAndFree) {
  struct Case {
    std::int64_t needed, free;
    const char* words;
  };
  const Case cases[] = {
      {360054, 122880, "磁盘已满（需要 352 KB，可用 120 KB）"},
      {1025, 1023, "磁盘已满（需要 1.1 KB，可用 1023 字节）"},
      {(std::int64_t{3} << 20) + 1, (std::int64_t{3} << 20) - 1, "磁盘已满（需要 3.1 MB，可用 2.9 MB）"},
      {std::int64_t{1} << 31, std::int64_t{25} << 30, "磁盘已满（需要 2.0 GB，可用 25.0 GB）"},
  };
  for (const Case& c : cases) {
    Error e{"/p/a.jpg-b.jpg.bmp", "writing the output", "No space left on device", Cause::DiskFull, JpegFault::None, c.needed,
            c.free};
    EXPECT_EQ((PairFailure{PairFailure::Kind::WriteOutput, e}.message()), "a.jpg-b.jpg.bmp无法写入：" + std::string(c.words) + "！");
  }
}

TEST(Pairing, WarningsAndMessages) {
  EXPECT_EQ(words(sizeWarning("a.jpg")), "a.jpg的尺寸不一致！");
  EXPECT_EQ((PairFailure{PairFailure::Kind::WriteOutput, {"/p/a.jpg-b.jpg.bmp", "writing the output", "No space left on device", Cause::DiskFull}}.message()),
            "a.jpg-b.jpg.bmp无法写入：磁盘已满！");
  // An earlier output open in another program is no permission problem.
  EXPECT_EQ((PairFailure{PairFailure::Kind::WriteOutput, {"/p/a.jpg-b.jpg.bmp", "saving the output", "in use", Cause::InUse}}.message()),
            "a.jpg-b.jpg.bmp无法写入：文件正被其他程序使用！");
  EXPECT_EQ((PairFailure{PairFailure::Kind::SizeChanged, {"/p/c.jpg", "checking the size", "changed"}}.message()),
            "c.jpg的尺寸在检查之后发生了变化！");
}

// Each kind of fault in the picture's data in words of its own; the
// library's English after the common damage, and an unsupported kind of
// JPEG never called damaged.
TEST(Pairing, PictureFaultsInWordsOfTheirOwn) {
  struct Case {
    JpegFault fault;
    const char* reason;
    const char* message;
  };
  const Case cases[] = {
      {JpegFault::Empty, "Empty input file", "b.jpg无法读取：文件是空的！"},
      {JpegFault::NotJpeg, "Not a JPEG file: starts with 0x89 0x50",
       "b.jpg无法读取：不是JPEG图片（Not a JPEG file: starts with 0x89 0x50）！"},
      {JpegFault::Truncated, "Premature end of JPEG file",
       "b.jpg无法读取：JPEG图片不完整，文件在结尾之前就断了（Premature end of JPEG file）！"},
      {JpegFault::Damaged, "Corrupt JPEG data: bad Huffman code",
       "b.jpg无法读取：JPEG图片已损坏（Corrupt JPEG data: bad Huffman code）！"},
      {JpegFault::TwelveBit, "Unsupported JPEG data precision 12", "b.jpg无法读取：不支持这种JPEG图片（12位精度）！"},
      {JpegFault::Lossless, "Unsupported JPEG process: SOF type 0xc3", "b.jpg无法读取：不支持这种JPEG图片（无损压缩）！"},
      {JpegFault::Hierarchical, "Unsupported marker type 0xde", "b.jpg无法读取：不支持这种JPEG图片（分级编码）！"},
      {JpegFault::Dnl, "Empty JPEG image (DNL not supported)", "b.jpg无法读取：不支持这种JPEG图片（DNL标记）！"},
      {JpegFault::TooLarge, "Maximum supported image dimension is 65500 pixels",
       "b.jpg无法读取：不支持这种JPEG图片（宽或高超过65500像素）！"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((PairFailure{PairFailure::Kind::ReadPicture, {"/p/b.jpg", "reading JPEG header", c.reason, Cause::None, c.fault}}.message()),
              c.message);
  }
}

}  // namespace
}  // namespace orvandi::merge
