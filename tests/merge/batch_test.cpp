// SPDX-License-Identifier: MIT
#include "merge/batch.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "fixtures.h"
#include "formats/jpeg_writer.h"
#include "formats/png_writer.h"
#include "platform/folder_listing.h"
#include "platform/paths.h"

namespace orvandi::merge {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

class RecordingHost final : public BatchEvents {
 public:
  Calls calls;
  std::vector<std::string> warnings;      // warning() and failed() texts
  std::vector<std::string> outputs;
  std::vector<formats::JoinKind> kinds;   // how each output was made
  std::vector<std::string> skipped;       // pairSkipped() texts
  std::optional<BatchOutcome> outcome;    // finished()'s
  std::function<void()> onStart;          // runs between the check and the first pair
  std::size_t stopAfterPairs = SIZE_MAX;  // the stop is requested once this many are written (or planned)
  std::size_t written = 0;
  std::size_t planned = 0;
  std::int64_t countedBytes = -1;  // counted()'s
  std::stop_source stop;

  std::stop_token token() {
    if (stopAfterPairs == 0) stop.request_stop();
    return stop.get_token();
  }
  void warning(const Notice& notice) override {
    warnings.push_back(words(notice));
    calls.push_back("warn");
  }
  void checked(std::size_t, std::size_t) override {}
  void started(std::size_t) override {
    calls.push_back("started");
    if (onStart) onStart();
  }
  void pairWritten(const PairWritten& pair) override {
    outputs.push_back(pair.outputPath);
    kinds.push_back(pair.kind);
    calls.push_back("wrote " + fs::path(pair.outputPath).filename().string());
    if (++written >= stopAfterPairs) stop.request_stop();
  }
  void pairSkipped(const SkippedPair& pair) override {
    skipped.push_back(words(pair));
    calls.push_back("skipped " + std::to_string(pair.pair));
  }
  void failed(const Notice& notice) override {
    warnings.push_back(words(notice));
    calls.push_back("failed");
  }
  void pairPlanned(const PlannedPair&, std::size_t k, std::size_t pairs) override {
    calls.push_back("planned " + std::to_string(k) + "/" + std::to_string(pairs));
    if (++planned >= stopAfterPairs) stop.request_stop();
  }
  void counted(std::int64_t bytes) override { countedBytes = bytes; }
  void finished(BatchOutcome result) override {
    outcome = result;
    calls.push_back("finished");
  }
};

// Every pixel of the output is that pair's picture, where the direction puts it.
void expectComposition(const fs::path& output, const fs::path& first, const fs::path& second, Direction direction) {
  const test::Bmp bmp = test::readBmp(output);
  ASSERT_EQ(bmp.fault, "") << output;
  const test::Image a = test::decodeReference(first), b = test::decodeReference(second);
  const bool horizontal = direction == Direction::Horizontal;
  ASSERT_EQ(bmp.width, horizontal ? 2 * a.width : a.width);
  ASSERT_EQ(bmp.height, horizontal ? a.height : 2 * a.height);
  for (int y = 0; y < bmp.height; ++y) {
    for (int x = 0; x < bmp.width; ++x) {
      const bool inFirst = horizontal ? x < a.width : y < a.height;
      const int px = horizontal && !inFirst ? x - a.width : x;
      const int py = !horizontal && !inFirst ? y - a.height : y;
      std::uint8_t want[3];
      test::referenceBgr(inFirst ? a : b, px, py, want);
      const std::uint8_t* got = bmp.bgr.data() + (static_cast<std::size_t>(y) * bmp.width + x) * 3;
      ASSERT_TRUE(std::equal(want, want + 3, got)) << output << " pixel " << x << "," << y;
    }
  }
}

// The rows of a pair pass through blocks of a few rows, the last one short,
// each of which must land at its own place in the file.
TEST(ComposePair, BlocksOfAFewRowsLandWhereTheyBelong) {
  for (Direction direction : {Direction::Horizontal, Direction::Vertical}) {
    for (int blockRows : {1, 3, 7}) {
      for (bool laneThreads : {true, false}) {
        test::TempDir dir;
        const formats::PixelSize size{37, 29};
        test::writeJpeg(dir.path() / "a.jpg", size.width, size.height, 1);
        test::writeJpeg(dir.path() / "b.jpg", size.width, size.height, 2, 3, {.coding = test::Coding::Progressive});
        const auto out = dir.path() / "a.jpg-b.jpg.bmp";
        const PairJob job{(dir.path() / "a.jpg").string(), (dir.path() / "b.jpg").string(), out.string(), size, direction,
                          &formats::bmpFormat()};
        const platform::FileOps ops = platform::FileOps::system();
        ComposeOptions options;
        options.fileOps = &ops;
        platform::SpareThreads spare(2);  // each picture on a thread of its own, or both on this one
        options.spare = laneThreads ? &spare : nullptr;
        const auto merged = mergedSize(size, direction);
        const std::int64_t stride = (merged.width * 3 + 3) / 4 * 4;
        options.blockBytes = blockRows * stride;
        // The decoders' memory stays taken while the rows stream, and only then goes back.
        MemoryGate gate(1, 1);
        std::atomic<bool> heldWhileStreaming{true};  // asked by both lanes
        options.memory = &gate;
        options.abandoned = [&] {
          if (gate.inUse() <= 0) heldWhileStreaming = false;
          return false;
        };
        ComposedPair pair = composePair(job, options);
        EXPECT_TRUE(heldWhileStreaming);
        EXPECT_EQ(gate.inUse(), 0);
        ASSERT_FALSE(pair.failure) << pair.failure->message();
        ASSERT_TRUE(pair.file && pair.file->commit());
        expectComposition(out, dir.path() / "a.jpg", dir.path() / "b.jpg", direction);
      }
    }
  }
}

// A format whose writer takes rows only one after another from the top,
// R, G, B, as a compressed format does; it keeps what it is given.
class SequenceFormat final : public formats::OutputFormat {
 public:
  struct Picture {
    std::int64_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::int64_t next = 0;  // the row expected next
    std::string fault;      // a block out of sequence, a second finish, ...
    bool finished = false;
  };
  mutable Picture picture;

  std::string_view name() const override { return "seq"; }
  std::string_view label() const override { return "SEQ"; }
  std::string_view extension() const override { return ".seq"; }
  formats::PixelOrder pixelOrder() const override { return formats::PixelOrder::Rgb; }
  bool acceptsAnyOrder() const override { return false; }
  Limit limit() const override { return {Limit::Of::PixelsASide, 1 << 30}; }
  Result<void> checkSize(std::int64_t, std::int64_t, const std::string&) const override { return {}; }
  std::int64_t writerMemoryBytes(const formats::OutputJob& job) const override { return job.width * job.height * 3; }
  Result<std::unique_ptr<formats::ImageWriter>> start(platform::AtomicFile&,
                                                      const formats::OutputJob& job) const override {
    picture = Picture{};
    picture.width = job.width;
    picture.height = job.height;
    picture.rgb.resize(static_cast<std::size_t>(job.width * job.height * 3));
    return std::unique_ptr<formats::ImageWriter>(std::make_unique<Writer>(picture));
  }

 private:
  class Writer final : public formats::ImageWriter {
   public:
    explicit Writer(Picture& picture) : p_(picture) {}
    std::int64_t rowPitch() const override { return p_.width * 3; }
    Result<void> putRows(std::int64_t top, std::span<std::uint8_t> block, std::int64_t rows) override {
      if (top != p_.next || p_.finished) p_.fault = "rows " + std::to_string(top) + " out of sequence";
      // Slow in the upper half, so that rows of the lower half handed over
      // too early would come in between.
      if (top < p_.height / 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::copy(block.begin(), block.end(), p_.rgb.begin() + top * rowPitch());
      p_.next = top + rows;
      return {};
    }
    Result<void> finish() override {
      if (p_.finished || p_.next != p_.height) p_.fault = "finished at row " + std::to_string(p_.next);
      p_.finished = true;
      return {};
    }

   private:
    Picture& p_;
  };
};

// A writer that takes rows only in sequence gets every row once, from the
// top, in its own colour order, also where the two pictures fill rows of
// their own (one above the other) and decode on threads of their own.
TEST(ComposePair, AWriterOfRowsInSequenceGetsThemFromTheTop) {
  for (Direction direction : {Direction::Horizontal, Direction::Vertical}) {
    for (bool laneThreads : {true, false}) {
      test::TempDir dir;
      const formats::PixelSize size{21, 17};
      test::writeJpeg(dir.path() / "a.jpg", size.width, size.height, 4);
      test::writeJpeg(dir.path() / "b.jpg", size.width, size.height, 5, 3, {.coding = test::Coding::Progressive});
      const SequenceFormat format;
      const platform::FileOps ops = platform::FileOps::system();
      ComposeOptions options;
      options.fileOps = &ops;
      platform::SpareThreads spare(2);
      options.spare = laneThreads ? &spare : nullptr;
      options.blockBytes = 3 * size.width * 3 * (direction == Direction::Horizontal ? 2 : 1);
      const PairJob job{(dir.path() / "a.jpg").string(), (dir.path() / "b.jpg").string(),
                        (dir.path() / "out.seq").string(), size, direction, &format};
      ComposedPair pair = composePair(job, options);
      ASSERT_FALSE(pair.failure) << pair.failure->message();
      ASSERT_TRUE(pair.file);
      const SequenceFormat::Picture& got = format.picture;
      EXPECT_EQ(got.fault, "");
      EXPECT_TRUE(got.finished);
      const test::Image a = test::decodeReference(dir.path() / "a.jpg"), b = test::decodeReference(dir.path() / "b.jpg");
      const bool horizontal = direction == Direction::Horizontal;
      for (int y = 0; y < got.height; ++y) {
        for (int x = 0; x < got.width; ++x) {
          const bool inFirst = horizontal ? x < size.width : y < size.height;
          std::uint8_t bgr[3];
          test::referenceBgr(inFirst ? a : b, horizontal && !inFirst ? x - size.width : x,
                             !horizontal && !inFirst ? y - size.height : y, bgr);
          const std::uint8_t* rgb = got.rgb.data() + (y * got.width + x) * 3;
          ASSERT_TRUE(rgb[0] == bgr[2] && rgb[1] == bgr[1] && rgb[2] == bgr[0]) << "pixel " << x << "," << y;
        }
      }
    }
  }
}

struct Folder {
  test::TempDir dir;
  std::vector<std::string> entries;

  void add(const std::string& name, int width, int height, unsigned seed = 0, int channels = 3) {
    test::writeJpeg(dir.path() / test::u8(name), width, height,
                    seed ? seed : static_cast<unsigned>(entries.size() + 1), channels);
    entries.push_back(name);
  }
  BatchOutcome run(RecordingHost& host, Direction direction = Direction::Horizontal, unsigned jobs = 0,
                   platform::FileOps ops = platform::FileOps::system()) {
    BatchOptions options;
    options.jobs = jobs;
    options.fileOps = std::move(ops);
    return runBatch(host, dir.str(), entries, direction, options, host.token());
  }
  std::vector<std::string> names() const { return test::listNames(dir.path()); }
  // The output of `first` and `second` holds exactly those two pictures.
  void expectMerged(const std::string& first, const std::string& second,
                    Direction direction = Direction::Horizontal) const {
    expectComposition(dir.path() / test::u8(outputName(first, second, ".bmp")), dir.path() / test::u8(first),
                      dir.path() / test::u8(second), direction);
  }
};

// An output's name longer than a folder holds (two photos of 128-byte
// names give 261 bytes) is refused before anything is written, naming the
// pair, as a collision is, wherever the pair comes in the batch and in every
// format; a name of 255 exactly is written.
TEST(Batch, AnOutputNameTooLongIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::string first, second;  // the long pair, after a pair of short names
    bool fits;
  };
  const Case cases[] = {
      {"261 bytes", std::string(124, 'a') + ".jpg", std::string(124, 'b') + ".jpg", false},
      {"255 bytes", std::string(121, 'm') + ".jpg", "z" + std::string(120, 'm') + ".jpg", true},
  };
  for (const Case& c : cases) {
    for (const formats::OutputFormat* format : formats::outputFormats()) {
      const std::string name = outputName(c.first, c.second, format->extension());
      ASSERT_EQ(name.size() <= 255, c.fits) << c.what << ": " << name.size();
      test::TempDir dir;
      for (const std::string& photo : {std::string("p1.jpg"), std::string("p2.jpg"), c.first, c.second}) {
        test::writeJpeg(dir.path() / photo, 16, 8, static_cast<unsigned>(photo.size()));
      }
      BatchOptions options;
      options.format = format;
      options.outputFolder = test::utf8(dir.path() / "out");
      RecordingHost host;
      const BatchOutcome outcome =
          runBatch(host, dir.str(), {"p1.jpg", "p2.jpg", c.first, c.second}, Direction::Horizontal, options);
      if (c.fits) {
        EXPECT_EQ(outcome, BatchOutcome::Written) << c.what << " " << format->name();
        EXPECT_TRUE(fs::exists(dir.path() / "out" / name)) << c.what << " " << format->name();
        continue;
      }
      EXPECT_EQ(outcome, BatchOutcome::Refused) << c.what << " " << format->name();
      EXPECT_EQ(host.calls, (Calls{"warn", "finished"}));
      ASSERT_EQ(host.warnings.size(), 1u);
      EXPECT_EQ(host.warnings[0], c.first + "与" + c.second + "的合并结果文件名过长，文件系统无法保存：请先为图片改名！");
      EXPECT_FALSE(fs::exists(dir.path() / "out")) << "nothing written, no folder made";
    }
  }
}

// The system's calls, but with outputs failing as they do in a read-only
// folder (root writes into read-only folders on Linux, so the refusal comes
// through the seam), on a full disk, or on a failing disk.
enum class Refusal { ReadOnlyFolder, FullDisk, DiskError };

platform::FileOps refusingOps(Refusal refusal) {
  platform::FileOps ops = platform::FileOps::system();
#ifdef _WIN32
  const platform::SystemCode readOnly = ERROR_WRITE_PROTECT, full = ERROR_DISK_FULL, failing = ERROR_IO_DEVICE;
#else
  const platform::SystemCode readOnly = EROFS, full = ENOSPC, failing = EIO;
#endif
  if (refusal == Refusal::ReadOnlyFolder) {
    ops.createUnnamed = ops.create = [readOnly](const std::string&, platform::FileHandle*) { return readOnly; };
  } else {
    const platform::SystemCode code = refusal == Refusal::FullDisk ? full : failing;
    ops.write = [code](platform::FileHandle, const void*, std::size_t, std::int64_t, std::size_t* written) {
      *written = 0;
      return code;
    };
  }
  return ops;
}

TEST(Batch, RefusalsWarnAndWriteNothing) {
  struct Case {
    const char* name;
    std::vector<formats::PixelSize> sizes;
    std::string warning;
  };
  const Case cases[] = {
      {"empty", {}, "当前文件夹中图片数列必须为偶数！（文件夹中没有 JPEG 照片）"},
      {"one", {{8, 8}}, "当前文件夹中图片数列必须为偶数！（共 1 张）"},
      {"three", {{8, 8}, {8, 8}, {8, 8}}, "当前文件夹中图片数列必须为偶数！（共 3 张）"},
      {"thirdDiffers", {{8, 8}, {8, 8}, {9, 8}, {8, 8}}, "p2.jpg的尺寸不一致！9×8，第一张 p0.jpg 为 8×8"},
      {"heightDiffers", {{8, 8}, {8, 7}}, "p1.jpg的尺寸不一致！8×7，第一张 p0.jpg 为 8×8"},
  };
  for (const Case& c : cases) {
    Folder f;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) f.add(test::numbered("p", i, ".jpg"), c.sizes[i].width, c.sizes[i].height);
    const auto before = f.names();
    RecordingHost host;
    EXPECT_EQ(f.run(host), BatchOutcome::Refused) << c.name;
    EXPECT_EQ(host.warnings, std::vector<std::string>{c.warning}) << c.name;
    EXPECT_EQ(host.calls, (Calls{"warn", "finished"})) << c.name;  // never started
    EXPECT_EQ(f.names(), before) << c.name;
  }
}

// Names holding "-" can make two pairs' outputs the same file.
TEST(Batch, TwoPairsWithOneOutputNameAreRefused) {
  Folder f;
  for (const char* name : {"a.jpg", "a.jpg,x.jpg-b.jpg", "a.jpg-a.jpg,x.jpg", "b.jpg"}) test::writeJpeg(f.dir.path() / name, 8, 8);
  f.entries = platform::listJpegFiles(f.dir.str()).value();
  ASSERT_EQ(f.entries[1], "a.jpg,x.jpg-b.jpg");  // "," sorts before "-"
  const auto before = f.names();
  RecordingHost host;
  EXPECT_EQ(f.run(host), BatchOutcome::Refused);
  EXPECT_EQ(host.warnings, std::vector<std::string>{"有两对图片的合并结果同名（a.jpg-a.jpg,x.jpg-b.jpg.bmp），请先为图片改名！"});
  EXPECT_EQ(host.calls, (Calls{"warn", "finished"}));
  EXPECT_EQ(f.names(), before);
}

TEST(Batch, StopDuringTheCheckEndsBeforeAnythingStarts) {
  Folder f;
  for (int i = 0; i < 40; ++i) f.add(test::numbered("p", static_cast<std::size_t>(i), ".jpg"), 8, 8);
  RecordingHost host;
  host.stopAfterPairs = 0;
  EXPECT_EQ(f.run(host), BatchOutcome::Stopped);
  EXPECT_EQ(host.calls, Calls{"finished"});
  EXPECT_EQ(f.names().size(), 40u);
}

struct Shape {
  Direction direction;
  int width;
  int height;
  unsigned jobs;
};

void PrintTo(const Shape& s, std::ostream* os) {
  *os << (s.direction == Direction::Horizontal ? "horizontal " : "vertical ") << s.width << "x" << s.height
      << " jobs " << s.jobs;
}

class BatchShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(BatchShapes, OutputsAreExactlyThePicturesSideBySide) {
  const Shape& s = GetParam();
  Folder f;
  for (const char* name : {"a.jpg", "b.JPG", "c.jpg", "d.jpeg"}) f.add(name, s.width, s.height);
  RecordingHost host;
  ASSERT_EQ(f.run(host, s.direction, s.jobs), BatchOutcome::Written) << ::testing::PrintToString(host.warnings);
  EXPECT_EQ(host.calls, (Calls{"started", "wrote a.jpg-b.JPG.bmp", "wrote c.jpg-d.jpeg.bmp", "finished"}));
  EXPECT_EQ(f.names(), (std::vector<std::string>{"a.jpg", "a.jpg-b.JPG.bmp", "b.JPG", "c.jpg", "c.jpg-d.jpeg.bmp", "d.jpeg"}));
  f.expectMerged("a.jpg", "b.JPG", s.direction);
  f.expectMerged("c.jpg", "d.jpeg", s.direction);
}

// Vertical widths 1, 2, 3 need 3, 2 and 1 bytes of row padding; horizontal odd widths need 2.
INSTANTIATE_TEST_SUITE_P(Shapes, BatchShapes,
                         ::testing::Values(Shape{Direction::Horizontal, 30, 20, 1}, Shape{Direction::Horizontal, 17, 9, 4},
                                           Shape{Direction::Vertical, 30, 20, 1}, Shape{Direction::Vertical, 1, 5, 2},
                                           Shape{Direction::Vertical, 2, 3, 2}, Shape{Direction::Vertical, 3, 4, 2},
                                           Shape{Direction::Horizontal, 200, 150, 0}));

TEST(Batch, GrayscaleAndCmykMergeWithColour) {
  Folder f;
  f.add("gray.jpg", 19, 13, 3, 1);
  f.add("cmyk.jpg", 19, 13, 4, 4);
  RecordingHost host;
  ASSERT_EQ(f.run(host, Direction::Vertical), BatchOutcome::Written);
  f.expectMerged("gray.jpg", "cmyk.jpg", Direction::Vertical);
}

#ifndef _WIN32
TEST(Batch, ChineseAndOddNamesFromTheListing) {
  Folder f;
  for (const char* name : {"照片 10.jpg", "照片 2.jpg", "-rf.JPG", "it's \"q\".jpeg", "a.jpg", "A.jpg"}) {
    test::writeJpeg(f.dir.path() / name, 12, 10, static_cast<unsigned>(f.names().size() + 1));
  }
  auto listed = platform::listJpegFiles(f.dir.str() + "/");
  ASSERT_TRUE(listed);
  f.entries = *listed;
  RecordingHost host;
  ASSERT_EQ(f.run(host), BatchOutcome::Written);
  // Names that differ only in case both count: "A.jpg" sorts just before "a.jpg".
  EXPECT_EQ(f.names(), (std::vector<std::string>{"-rf.JPG", "-rf.JPG-A.jpg.bmp", "A.jpg", "a.jpg",
                                                 "a.jpg-it's \"q\".jpeg.bmp", "it's \"q\".jpeg", "照片 10.jpg",
                                                 "照片 2.jpg", "照片 2.jpg-照片 10.jpg.bmp"}));
  f.expectMerged("照片 2.jpg", "照片 10.jpg", Direction::Horizontal);
}
#else
// Windows allows no '"' in names, and takes "A.jpg" and "a.jpg" for one file.
TEST(Batch, ChineseAndOddNamesFromTheListing) {
  Folder f;
  for (const char* name : {"照片 10.jpg", "照片 2.jpg", "-rf.JPG", "it's {q}.jpeg", "a.jpg", "B.jpg"}) {
    test::writeJpeg(f.dir.path() / test::u8(name), 12, 10, static_cast<unsigned>(f.names().size() + 1));
  }
  auto listed = platform::listJpegFiles(f.dir.str() + "\\");
  ASSERT_TRUE(listed);
  f.entries = *listed;
  RecordingHost host;
  ASSERT_EQ(f.run(host), BatchOutcome::Written);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"-rf.JPG", "-rf.JPG-a.jpg.bmp", "B.jpg", "B.jpg-it's {q}.jpeg.bmp",
                                                 "a.jpg", "it's {q}.jpeg", "照片 10.jpg", "照片 2.jpg",
                                                 "照片 2.jpg-照片 10.jpg.bmp"}));
  f.expectMerged("照片 2.jpg", "照片 10.jpg", Direction::Horizontal);
}

// Names that differ only in letter case are one file here: two pairs whose
// outputs differ so are refused before anything is written.
TEST(Batch, OutputsDifferingOnlyInCaseAreACollision) {
  Folder f;
  for (const char* name : {"a.jpg", "b.jpg"}) f.add(name, 8, 8);
  f.entries = {"a.jpg", "b.jpg", "A.JPG", "B.JPG"};  // as another listing might give them
  RecordingHost host;
  EXPECT_EQ(f.run(host), BatchOutcome::Refused);
  EXPECT_EQ(host.warnings, std::vector<std::string>{"有两对图片的合并结果同名（A.JPG-B.JPG.bmp），请先为图片改名！"});
  EXPECT_EQ(host.calls, (Calls{"warn", "finished"}));
  EXPECT_EQ(platform::fileNameKey("照片 é.jpg-x.jpg.bmp"), platform::fileNameKey("照片 É.JPG-X.JPG.BMP"));
  EXPECT_NE(platform::fileNameKey("a.jpg"), platform::fileNameKey("b.jpg"));
}

// The folder path closes with one "\", whichever separator it came with.
TEST(Batch, FolderGivenWithABackslashKeepsOne) {
  Folder f;
  f.add("a.jpg", 6, 6);
  f.add("b.jpg", 6, 6);
  RecordingHost host;
  ASSERT_EQ(runBatch(host, f.dir.str() + "\\", f.entries, Direction::Horizontal), BatchOutcome::Written);
  EXPECT_EQ(host.outputs, std::vector<std::string>{f.dir.str() + "\\a.jpg-b.jpg.bmp"});
  RecordingHost again;
  ASSERT_EQ(runBatch(again, f.dir.str(), f.entries, Direction::Horizontal), BatchOutcome::Written);
  EXPECT_EQ(again.outputs, std::vector<std::string>{f.dir.str() + "\\a.jpg-b.jpg.bmp"});
}
#endif

// Folders as people pair them, each through its pairing with and without
// the swap: the outputs' names, and every pixel of each in its photos' order.
TEST(Batch, PairingsMakeThePairsPeopleName) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    const char* what;
    std::vector<std::string> photos;  // any order: the listing orders them
    PairBy by;
    std::vector<Pair> pairs;  // unswapped; none: refused
    const char* refusal = "";  // a text in the warning
  };
  const std::vector<std::string> duplex{"scan1.jpg", "scan2.jpg", "scan3.jpg", "scan4.jpg", "scan5.jpg", "scan6.jpg"};
  const Case cases[] = {
      {"ID cards in Chinese", {"张三反面.jpg", "张三正面.jpg", "李四背面.jpg", "李四正面.jpg"}, PairBy::Name,
       {{"张三正面.jpg", "张三反面.jpg"}, {"李四正面.jpg", "李四背面.jpg"}}},
      {"ID cards in English, mixed case", {"Card1_FRONT.jpg", "card1-back.JPG", "Card2 Front.jpeg", "CARD2_Back.jpg"},
       PairBy::Name, {{"Card1_FRONT.jpg", "card1-back.JPG"}, {"Card2 Front.jpeg", "CARD2_Back.jpg"}}},
      {"before and after", {"厨房 after.jpg", "厨房 before.jpg"}, PairBy::Name, {{"厨房 before.jpg", "厨房 after.jpg"}}},
      {"a photo without its partner", {"张三反面.jpg", "张三正面.jpg", "李四正面.jpg"}, PairBy::Name, {},
       "李四正面.jpg找不到与它配对的照片"},
      {"in list order", duplex, PairBy::Order,
       {{"scan1.jpg", "scan2.jpg"}, {"scan3.jpg", "scan4.jpg"}, {"scan5.jpg", "scan6.jpg"}}},
      {"fronts, then backs", duplex, PairBy::Halves,
       {{"scan1.jpg", "scan4.jpg"}, {"scan2.jpg", "scan5.jpg"}, {"scan3.jpg", "scan6.jpg"}}},
      {"fronts, then backs in reverse", duplex, PairBy::HalvesReversed,
       {{"scan1.jpg", "scan6.jpg"}, {"scan2.jpg", "scan5.jpg"}, {"scan3.jpg", "scan4.jpg"}}},
      {"an odd count in halves", {"scan1.jpg", "scan2.jpg", "scan3.jpg"}, PairBy::Halves, {}, "（共 3 张）"},
      {"an odd count reversed", {"scan1.jpg", "scan2.jpg", "scan3.jpg"}, PairBy::HalvesReversed, {}, "（共 3 张）"},
  };
  for (const Case& c : cases) {
    for (const bool swap : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (swap ? ", swapped" : ""));
      Folder f;
      for (const std::string& photo : c.photos) f.add(photo, 24, 16);
      auto listed = platform::listJpegFiles(f.dir.str());
      ASSERT_TRUE(listed);
      BatchOptions options;
      options.pairBy = c.by;
      options.swap = swap;
      RecordingHost host;
      const BatchOutcome outcome = runBatch(host, f.dir.str(), *listed, Direction::Horizontal, options, host.token());
      std::vector<std::string> expected = c.photos;
      if (c.pairs.empty()) {
        EXPECT_EQ(outcome, BatchOutcome::Refused);
        ASSERT_EQ(host.warnings.size(), 1u);
        EXPECT_NE(host.warnings[0].find(c.refusal), std::string::npos) << host.warnings[0];
      } else {
        ASSERT_EQ(outcome, BatchOutcome::Written) << ::testing::PrintToString(host.warnings);
        for (auto [first, second] : c.pairs) {
          if (swap) std::swap(first, second);
          expected.push_back(outputName(first, second, ".bmp"));
          f.expectMerged(first, second);
        }
      }
      std::sort(expected.begin(), expected.end());
      std::vector<std::string> names = f.names();
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, expected);
    }
  }
}

// Times of the folder's entries, the folder's own among them.
std::map<std::string, fs::file_time_type> timesOf(const fs::path& folder) {
  std::map<std::string, fs::file_time_type> times{{".", fs::last_write_time(folder)}};
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    times[test::utf8(fs::relative(entry.path(), folder))] = entry.last_write_time();
  }
  return times;
}

// A dry run checks as the batch does and writes, reserves and makes
// nothing: no output, no output folder, no temporary file, no time changed;
// what it tells is what the batch then writes.
TEST(Batch, DryRunTellsWhatTheBatchWritesAndWritesNothing) {
  struct Case {
    const formats::OutputFormat* format;
    const char* outputFolder;  // under the photos' folder; empty for the default
    Direction direction;
    LayoutOptions layout{};
    bool largerBack = false;  // b_back.jpg twice the others' size
    formats::JoinKind firstKind = formats::JoinKind::Coefficients;  // of the first pair, for JPEG
  };
  LayoutOptions spaced;
  spaced.gap = 16;
  spaced.border = 16;
  LayoutOptions offGrid = spaced;  // a border of half an MCU: the blocks no longer line up
  offGrid.border = 8;
  LayoutOptions scaled;
  scaled.fit = Fit::Scale;
  const Case cases[] = {
      {&formats::bmpFormat(), "", Direction::Horizontal},
      {&formats::jpegFormat(), "", Direction::Vertical},  // into the subfolder, made only by the real run
      {&formats::bmpFormat(), "out/deeper", Direction::Vertical},
      {&formats::jpegFormat(), "", Direction::Horizontal, spaced},
      {&formats::jpegFormat(), "", Direction::Horizontal, offGrid, false, formats::JoinKind::Reencoded},
      {&formats::jpegFormat(), "", Direction::Horizontal, scaled, true},
      {&formats::pngFormat(), "", Direction::Vertical, scaled, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format->name()) + " " + c.outputFolder + " border " + std::to_string(c.layout.border) +
                 (c.largerBack ? " larger back" : ""));
    Folder f;
    for (const char* name : {"a_back.jpg", "a_front.jpg", "b_back.jpg", "b_front.jpg"}) f.add(name, 32, 16);
    if (c.largerBack) test::writeJpeg(f.dir.path() / "b_back.jpg", 64, 32, 9);
    // Its pair re-encodes: its photos are sampled otherwise.
    test::JpegOptions full;
    full.hSampling = full.vSampling = 1;
    test::writeJpeg(f.dir.path() / "c_front.jpg", 32, 16, 7, 3, full);
    test::writeJpeg(f.dir.path() / "c_back.jpg", 32, 16, 8);
    auto listed = platform::listJpegFiles(f.dir.str());
    ASSERT_TRUE(listed);
    f.entries = *listed;
    BatchOptions options;
    options.format = c.format;
    options.pairBy = PairBy::Name;
    options.layout = c.layout;
    if (*c.outputFolder) options.outputFolder = test::utf8(f.dir.path() / c.outputFolder);
    const auto before = timesOf(f.dir.path());

    RecordingHost planning;
    std::vector<PlannedPair> planned;
    EXPECT_EQ(planBatch(planning, f.dir.str(), f.entries, c.direction, planned, options), BatchOutcome::Written);
    EXPECT_EQ(planning.calls, (Calls{"planned 0/3", "planned 1/3", "planned 2/3", "finished"}));
    EXPECT_EQ(timesOf(f.dir.path()), before);

    RecordingHost host;
    ASSERT_EQ(runBatch(host, f.dir.str(), f.entries, c.direction, options), BatchOutcome::Written);
    ASSERT_EQ(planned.size(), host.outputs.size());
    for (std::size_t k = 0; k < planned.size(); ++k) {
      EXPECT_EQ(planned[k].outputPath, host.outputs[k]);
      EXPECT_EQ(planned[k].kind, host.kinds[k]);
      EXPECT_EQ(fs::path(test::u8(planned[k].outputPath)).filename(),
                test::u8(outputName(planned[k].first, planned[k].second, c.format->extension())));
      // The size the output has, as its own header tells.
      const fs::path output = test::u8(planned[k].outputPath);
      std::int64_t width = -1, height = -1;
      if (c.format == &formats::bmpFormat()) {
        const test::Bmp bmp = test::readBmp(output);
        width = bmp.width;
        height = bmp.height;
      } else if (c.format == &formats::pngFormat()) {
        const std::vector<std::uint8_t> png = test::readFile(output);  // IHDR: width, height at 16 and 20
        const auto at = [&](std::size_t i) {
          return std::int64_t{png.at(i)} << 24 | png.at(i + 1) << 16 | png.at(i + 2) << 8 | png.at(i + 3);
        };
        width = at(16);
        height = at(20);
      } else if (auto header = formats::readJpegHeader(planned[k].outputPath)) {
        width = header->size.width;
        height = header->size.height;
      }
      EXPECT_EQ(planned[k].width, width);
      EXPECT_EQ(planned[k].height, height);
      if (c.layout.bare() && !c.largerBack) {
        EXPECT_EQ(planned[k].width, c.direction == Direction::Horizontal ? 64 : 32);
        EXPECT_EQ(planned[k].height, c.direction == Direction::Horizontal ? 16 : 32);
      }
    }
    EXPECT_EQ(planned[0].first, "a_front.jpg");
    if (c.format == &formats::jpegFormat()) {
      EXPECT_EQ(planned[0].kind, c.firstKind);
      EXPECT_EQ(planned[2].kind, formats::JoinKind::Reencoded);
      // The larger back is scaled down: its pair's pixels are composed.
      if (c.largerBack) {
        EXPECT_EQ(planned[1].kind, formats::JoinKind::Reencoded);
      }
    }
  }
}

// A dry run's JPEG kinds are the batch's own in every layout: a pad, a gap
// or a border on the MCU grid keeps the coefficients, off it or scaled the
// pair is encoded anew, as a quality asked for is.
TEST(Batch, DryRunTellsTheJoinOfEveryLayout) {
  struct Case {
    const char* name;
    Fit fit;
    int gap, border, quality;
  };
  const Case cases[] = {
      {"padded on the grid", Fit::Pad, 0, 0, 0},  {"a gap of whole MCUs", Fit::Pad, 16, 32, 0},
      {"a gap off the grid", Fit::Pad, 10, 0, 0}, {"scaled", Fit::Scale, 0, 0, 0},
      {"a quality", Fit::Pad, 0, 0, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    f.add("a.jpg", 64, 32);
    f.add("b.jpg", 48, 16);
    f.add("c.jpg", 32, 32);
    f.add("d.jpg", 32, 32);
    BatchOptions options;
    options.format = &formats::jpegFormat();
    options.layout.fit = c.fit;
    options.layout.gap = c.gap;
    options.layout.border = c.border;
    options.output.quality = c.quality;
    RecordingHost planning;
    std::vector<PlannedPair> planned;
    ASSERT_EQ(planBatch(planning, f.dir.str(), f.entries, Direction::Horizontal, planned, options),
              BatchOutcome::Written);
    RecordingHost host;
    ASSERT_EQ(runBatch(host, f.dir.str(), f.entries, Direction::Horizontal, options), BatchOutcome::Written);
    ASSERT_EQ(planned.size(), host.kinds.size());
    for (std::size_t k = 0; k < planned.size(); ++k) EXPECT_EQ(planned[k].kind, host.kinds[k]) << "pair " << k;
  }
}

// A photo refused at its header costs its pair in a dry run as in a run:
// that pair is told as skipped, with why, and the rest as they would be.
TEST(Batch, DryRunTellsThePairARunWouldSkip) {
  Folder f;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) f.add(name, 24, 16);
  auto lossless = test::encodeJpeg(test::makePicture(24, 16, 3, 9));
  lossless[test::hostile::segments(lossless, 0xC0).at(0) + 1] = 0xC3;  // SOF3: lossless coding
  test::writeFile(f.dir.path() / "c.jpg", lossless);
  const auto before = timesOf(f.dir.path());
  RecordingHost planning;
  std::vector<PlannedPair> planned;
  EXPECT_EQ(planBatch(planning, f.dir.str(), f.entries, Direction::Horizontal, planned), BatchOutcome::Skipped);
  EXPECT_EQ(timesOf(f.dir.path()), before);
  ASSERT_EQ(planned.size(), 2u);
  EXPECT_FALSE(planned[0].skipped);
  ASSERT_TRUE(planned[1].skipped);
  EXPECT_NE(words(*planned[1].skipped).find("c.jpg"), std::string::npos) << words(*planned[1].skipped);
  RecordingHost host;
  EXPECT_EQ(f.run(host), BatchOutcome::Skipped);
  EXPECT_EQ(host.calls, (Calls{"started", "wrote a.jpg-b.jpg.bmp", "skipped 1", "finished"}));
}

// Refused as the batch refuses, with nothing planned or touched.
TEST(Batch, DryRunRefusesAsTheBatchDoes) {
  Folder f;
  f.add("a.jpg", 20, 10);
  f.add("b.jpg", 20, 11);
  const auto before = timesOf(f.dir.path());
  RecordingHost host;
  std::vector<PlannedPair> planned;
  EXPECT_EQ(planBatch(host, f.dir.str(), f.entries, Direction::Horizontal, planned), BatchOutcome::Refused);
  EXPECT_EQ(host.calls, (Calls{"warn", "finished"}));
  EXPECT_TRUE(planned.empty());
  EXPECT_EQ(timesOf(f.dir.path()), before);
}

// A dry run stopped after its check ends with the pairs told before the
// stop, each told before the last word, and tells none after it.
TEST(Batch, DryRunStoppedTellsThePairsPlannedBeforeItsEnd) {
  for (std::size_t told : {std::size_t{1}, std::size_t{2}}) {
    Folder f;
    for (std::size_t i = 0; i < 6; ++i) f.add(test::numbered("p", i, ".jpg"), 8, 8);
    RecordingHost host;
    host.stopAfterPairs = told;
    std::vector<PlannedPair> planned;
    EXPECT_EQ(planBatch(host, f.dir.str(), f.entries, Direction::Horizontal, planned, {}, host.token()),
              BatchOutcome::Stopped);
    Calls calls;
    for (std::size_t k = 0; k < told; ++k) calls.push_back("planned " + std::to_string(k) + "/3");
    calls.push_back("finished");
    EXPECT_EQ(host.calls, calls);
    ASSERT_EQ(planned.size(), told);
    EXPECT_EQ(planned.back().second, test::numbered("p", 2 * told - 1, ".jpg"));
    EXPECT_EQ(f.names().size(), 6u);
  }
}

TEST(Batch, SecondRunReplacesTheOutputs) {
  Folder f;
  f.add("a.jpg", 10, 10);
  f.add("b.jpg", 10, 10);
  RecordingHost first;
  ASSERT_EQ(f.run(first), BatchOutcome::Written);
  test::writeJpeg(f.dir.path() / "a.jpg", 10, 10, 99);  // same size, other content
  RecordingHost second;
  ASSERT_EQ(f.run(second), BatchOutcome::Written);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"a.jpg", "a.jpg-b.jpg.bmp", "b.jpg"}));
  f.expectMerged("a.jpg", "b.jpg", Direction::Horizontal);
}

TEST(Batch, FolderGivenWithItsSlashKeepsOne) {
  Folder f;
  f.add("a.jpg", 6, 6);
  f.add("b.jpg", 6, 6);
  RecordingHost host;
  ASSERT_EQ(runBatch(host, f.dir.str() + "/", f.entries, Direction::Horizontal), BatchOutcome::Written);
  EXPECT_EQ(host.outputs, std::vector<std::string>{f.dir.str() + "/a.jpg-b.jpg.bmp"});
}

// A pair that fails for its destination stops the batch there: every later
// pair would fail the same way. The pairs before it stay written, it and the
// pairs after it leave nothing, and one message names the file.
TEST(Batch, FailuresStopAtTheFailingPair) {
  struct Case {
    const char* name;
    std::function<void(Folder&)> damage;  // after the check, before the pairs
    std::function<platform::FileOps()> ops;
    std::string message;
    Calls calls;
  };
  auto readOnly = [] { return refusingOps(Refusal::ReadOnlyFolder); };
  auto fullDisk = [] { return refusingOps(Refusal::FullDisk); };
  const Calls firstPairWritten = {"started", "wrote p0.jpg-p1.jpg.bmp", "failed", "finished"};
  std::vector<Case> cases = {
      {"readOnly", nullptr, readOnly, "p0.jpg-p1.jpg.bmp无法写入：文件夹%d是只读的！", {"started", "failed", "finished"}},
      {"fullDisk", nullptr, fullDisk, "p0.jpg-p1.jpg.bmp无法写入：磁盘已满！", {"started", "failed", "finished"}},
      {"directoryAtTheName", [](Folder& f) { fs::create_directory(f.dir.path() / "p2.jpg-p3.jpg.bmp"); }, nullptr,
       "p2.jpg-p3.jpg.bmp无法写入：已有同名的文件夹！", firstPairWritten},
  };
  for (unsigned jobs : {1u, 3u}) {
    for (const Case& c : cases) {
      Folder f;
      for (int i = 0; i < 6; ++i) f.add(test::numbered("p", i, ".jpg"), 40, 30);
      RecordingHost host;
      if (c.damage) host.onStart = [&] { c.damage(f); };
      BatchOutcome outcome = f.run(host, Direction::Horizontal, jobs, c.ops ? c.ops() : platform::FileOps::system());
      const std::string label = std::string(c.name) + " jobs " + std::to_string(jobs);
      EXPECT_EQ(outcome, BatchOutcome::Failed) << label;
      std::string message = c.message;  // "%d": the folder, which the message names
      if (const auto at = message.find("%d"); at != std::string::npos) message.replace(at, 2, f.dir.str());
      EXPECT_EQ(host.warnings, std::vector<std::string>{message}) << label;
      EXPECT_EQ(host.calls, c.calls) << label;
      const bool firstStays = c.calls.size() > 3;
      auto names = f.names();
      EXPECT_EQ(std::count_if(names.begin(), names.end(),
                              [&](const std::string& n) { return n.ends_with(".bmp") && fs::is_regular_file(f.dir.path() / n); }),
                firstStays ? 1 : 0) << label;
      EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("."); }), 0) << label;
      if (firstStays) f.expectMerged("p0.jpg", "p1.jpg");
    }
  }
}

// A photo that djpeg (the oracle, fed 4096 bytes at a time) refuses at its
// header costs only its pair, named with the reason, as damage in its data
// does: junk before the scan, lossless or 12-bit coding, sampling factors
// that cannot be decoded. Wherever it comes (the first photo of the batch
// too, whose size the others are then compared with no more), in every
// format, the other pairs are written.
TEST(Batch, APhotoRefusedAtItsHeaderCostsOnlyItsPair) {
  const auto photo = [] { return test::encodeJpeg(test::makePicture(24, 16, 3, 7)); };
  const auto frame = [](std::vector<std::uint8_t> jpeg, std::size_t at, std::uint8_t value) {
    jpeg[test::hostile::segments(jpeg, 0xC0).at(0) + at] = value;
    return jpeg;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string reason;
  };
  std::vector<Case> cases;
  {
    auto junk = photo();
    const std::size_t scan = test::hostile::segments(junk, 0xDA).at(0);
    junk.insert(junk.begin() + static_cast<std::ptrdiff_t>(scan), 17, 0x00);
    cases.push_back({"junkBeforeTheScan", junk, "JPEG图片已损坏"});
  }
  cases.push_back({"lossless", frame(photo(), 1, 0xC3), "不支持这种JPEG图片（无损压缩）"});
  cases.push_back({"twelveBit", test::readFile(fs::path(ORVANDI_TEST_PHOTOS) / "testorig12.jpg"),
                   "不支持这种JPEG图片（12位精度）"});
  cases.push_back({"chromaThreeBesideTwo", frame(photo(), 14, 0x33), "JPEG图片已损坏"});
  cases.push_back({"factorZero", frame(photo(), 14, 0x01), "JPEG图片已损坏"});
  for (const Case& c : cases) {
    test::TempDir oracle;
    test::writeFile(oracle.path() / "x.jpg", c.bytes);
    ASSERT_FALSE(test::decodeAsDjpeg(oracle.path() / "x.jpg")) << c.name << ": djpeg takes it";
    for (const std::size_t at : {std::size_t{3}, std::size_t{0}}) {
      for (const formats::OutputFormat* format : formats::outputFormats()) {
        Folder f;
        for (std::size_t i = 0; i < 6; ++i) f.add(test::numbered("p", i, ".jpg"), 24, 16);
        test::writeFile(f.dir.path() / f.entries[at], c.bytes);
        BatchOptions options;
        options.format = format;
        options.outputFolder = test::utf8(f.dir.path() / "out");
        RecordingHost host;
        const std::string what = std::string(c.name) + " as " + f.entries[at] + " " + std::string(format->name());
        EXPECT_EQ(runBatch(host, f.dir.str(), f.entries, Direction::Horizontal, options), BatchOutcome::Skipped)
            << what;
        const std::size_t pair = at / 2;
        ASSERT_EQ(host.skipped.size(), 1u) << what;
        EXPECT_EQ(host.skipped[0], "已跳过第 " + std::to_string(pair + 1) + " 对（" + f.entries[2 * pair] + " 与 " +
                                       f.entries[2 * pair + 1] + "）：" + f.entries[at] + "无法读取：" + c.reason + "！")
            << what;
        EXPECT_EQ(host.written, 2u) << what;
        EXPECT_FALSE(fs::exists(f.dir.path() / "out" / outputName(f.entries[2 * pair], f.entries[2 * pair + 1],
                                                                  format->extension())))
            << what;
      }
    }
  }
}

// A photo that passed the size check but cannot be decoded (cut short,
// damaged, gone, of another size now) costs only its pair: that pair leaves
// nothing, is named with why, and the pairs after it are written.
TEST(Batch, ADamagedPhotoCostsOnlyItsPair) {
  struct Case {
    const char* name;
    std::function<void(Folder&)> damage;  // to pair 1's photos, after the check
    std::string why;
  };
  auto truncate = [](const char* name) {
    return [name](Folder& f) {
      auto bytes = test::readFile(f.dir.path() / name);
      bytes.resize(bytes.size() / 2);
      test::writeFile(f.dir.path() / name, bytes);
    };
  };
  std::vector<Case> cases = {
      {"truncated", truncate("p3.jpg"), "p3.jpg无法读取：JPEG图片不完整，文件在结尾之前就断了！"},
      {"firstTruncated", truncate("p2.jpg"), "p2.jpg无法读取：JPEG图片不完整，文件在结尾之前就断了！"},
      {"deleted", [](Folder& f) { fs::remove(f.dir.path() / "p2.jpg"); }, "p2.jpg无法读取：文件不存在！"},
      {"resized", [](Folder& f) { test::writeJpeg(f.dir.path() / "p3.jpg", 41, 30); },
       "p3.jpg的尺寸在检查之后发生了变化！"},
      {"folder", [](Folder& f) { fs::remove(f.dir.path() / "p3.jpg"); fs::create_directory(f.dir.path() / "p3.jpg"); },
       "p3.jpg无法读取：这是一个文件夹！"},
      {"garbageBeforeTheEnd",
       [](Folder& f) {
         auto bytes = test::readFile(f.dir.path() / "p3.jpg");
         bytes.insert(bytes.end() - 2, 16, 0x12);  // after the last scan, before the end marker
         test::writeFile(f.dir.path() / "p3.jpg", bytes);
       },
       "p3.jpg无法读取：JPEG图片已损坏！"},
  };
#ifndef _WIN32
  // Nobody ever writes into the pipe: opening it must not wait.
  cases.push_back({"fifo",
                   [](Folder& f) {
                     fs::remove(f.dir.path() / "p2.jpg");
                     ASSERT_EQ(::mkfifo((f.dir.path() / "p2.jpg").c_str(), 0600), 0);
                   },
                   "p2.jpg无法读取：不是普通文件（可能是管道或设备）！"});
#endif
  for (const formats::OutputFormat* format : {&formats::bmpFormat(), &formats::pngFormat(), &formats::jpegFormat()}) {
    for (unsigned jobs : {1u, 4u}) {
      for (const Case& c : cases) {
        const std::string label = std::string(c.name) + " " + std::string(format->label()) + " jobs " + std::to_string(jobs);
        Folder f;
        for (int i = 0; i < 6; ++i) f.add(test::numbered("p", i, ".jpg"), 40, 30);
        RecordingHost host;
        host.onStart = [&] { c.damage(f); };
        BatchOptions options;
        options.jobs = jobs;
        options.format = format;
        EXPECT_EQ(runBatch(host, f.dir.str(), f.entries, Direction::Horizontal, options), BatchOutcome::Skipped) << label;
        const std::string ext(format->extension());
        EXPECT_EQ(host.calls, (Calls{"started", "wrote p0.jpg-p1.jpg" + ext, "skipped 1", "wrote p4.jpg-p5.jpg" + ext,
                                     "finished"}))
            << label;
        EXPECT_EQ(host.skipped, std::vector<std::string>{"已跳过第 2 对（p2.jpg 与 p3.jpg）：" + c.why}) << label;
        EXPECT_EQ(host.warnings, std::vector<std::string>{}) << label;
        EXPECT_EQ(host.outcome, BatchOutcome::Skipped) << label;
        // Nothing of the skipped pair on disk, not even a temporary file.
        const fs::path out = format == &formats::jpegFormat() ? f.dir.path() / test::u8(outputSubfolder()) : f.dir.path();
        std::vector<std::string> outputs;
        for (const std::string& n : test::listNames(out)) {
          if (n.ends_with(ext) || n.starts_with(".")) outputs.push_back(n);
        }
        const std::vector<std::string> want = {"p0.jpg-p1.jpg" + ext, "p4.jpg-p5.jpg" + ext};
        EXPECT_EQ(outputs, want) << label;
        if (format == &formats::bmpFormat()) {
          f.expectMerged("p0.jpg", "p1.jpg");
          f.expectMerged("p4.jpg", "p5.jpg");
        } else if (format == &formats::jpegFormat()) {
          for (const std::string& name : want) {
            const auto image = test::decodeAsDjpeg(out / test::u8(name));
            ASSERT_TRUE(image) << label << " " << name;
            EXPECT_EQ(image->width, 80) << label;
            EXPECT_EQ(image->height, 30) << label;
          }
        }
      }
    }
  }
}

// A destination failure after a skipped pair still ends the batch there:
// the skip does not make the batch go on past a folder, a disk or a name.
TEST(Batch, ADestinationFailureAfterASkippedPairEndsTheBatch) {
  for (unsigned jobs : {1u, 4u}) {
    const std::string label = "jobs " + std::to_string(jobs);
    Folder f;
    for (int i = 0; i < 8; ++i) f.add(test::numbered("p", i, ".jpg"), 40, 30);
    RecordingHost host;
    host.onStart = [&] {
      auto bytes = test::readFile(f.dir.path() / "p3.jpg");
      bytes.resize(bytes.size() / 2);
      test::writeFile(f.dir.path() / "p3.jpg", bytes);
      fs::create_directory(f.dir.path() / "p4.jpg-p5.jpg.bmp");
    };
    EXPECT_EQ(f.run(host, Direction::Horizontal, jobs), BatchOutcome::Failed) << label;
    EXPECT_EQ(host.calls, (Calls{"started", "wrote p0.jpg-p1.jpg.bmp", "skipped 1", "failed", "finished"})) << label;
    EXPECT_EQ(host.warnings, std::vector<std::string>{"p4.jpg-p5.jpg.bmp无法写入：已有同名的文件夹！"}) << label;
    EXPECT_EQ(host.skipped.size(), 1u) << label;
    auto names = f.names();
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [&](const std::string& n) { return !n.starts_with("p") || n.ends_with(".bmp"); }),
              2)
        << label << " " << ::testing::PrintToString(names);  // p0-p1's output and the folder in p4-p5's way
    f.expectMerged("p0.jpg", "p1.jpg");
  }
}

// Where the outputs go, and what may stand there. No output takes the place
// of a photo of the batch, outputs that the photo list shows never go among
// the photos (whatever spells their folder), every message about a folder
// names it and says what is wrong with it, and a batch that writes nothing
// takes away the folder it made for its outputs (only that one).
TEST(Batch, OutputFoldersAndTheNamesThere) {
  const std::string sep(1, platform::kPathSeparator);
  struct Case {
    const char* name;
    const formats::OutputFormat* format;
    std::vector<std::string> photos;  // the entries, in this order
    // Makes what the case is about in the photos' folder `dir` (its path
    // with its separator); gives the --output folder ("" for none).
    std::function<std::string(const std::string& dir)> prepare;
    const char* damaged;  // a photo cut short once the check has passed, or null
    BatchOutcome outcome;
    std::string message;  // "%d": the photos' folder, without its separator
    std::vector<std::string> names;  // the photos' folder afterwards
  };
  const std::vector<std::string> plain = {"p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg"};
  // One pair whose photo is cut short: the batch skips it and writes nothing.
  const std::vector<std::string> onePair = {"p0.jpg", "p1.jpg"};
  const std::string kOnlyPairSkipped = "已跳过第 1 对（p0.jpg 与 p1.jpg）：p1.jpg无法读取：JPEG图片不完整，文件在结尾之前就断了！";
  auto none = [](const std::string&) { return std::string(); };
  auto photosFolder = [](const std::string& dir) { return dir; };
  const std::string kAmongPhotos = "就是照片所在的文件夹，JPEG合并结果放在那里会被当作照片：请换一个输出文件夹！";
  std::vector<Case> cases = {
      // The first pair's output is the third photo's name.
      {"photoNamedAsAnOutputIntoThePhotosFolder", &formats::jpegFormat(),
       {"a.jpg", "a.jpg,.jpg", "a.jpg-a.jpg,.jpg.jpg", "b.jpg"}, photosFolder, nullptr, BatchOutcome::Refused,
       "%d" + kAmongPhotos, {"a.jpg", "a.jpg,.jpg", "a.jpg-a.jpg,.jpg.jpg", "b.jpg"}},
      // Not by spelling: the same folder, spelled otherwise.
      {"photosFolderSpelledOtherwise", &formats::jpegFormat(), plain,
       [sep](const std::string& dir) { return dir + "." + sep; }, nullptr, BatchOutcome::Refused,
       "%d" + sep + "." + kAmongPhotos, plain},
      {"subfolderIsAFile", &formats::jpegFormat(), plain,
       [](const std::string& dir) {
         test::writeFile(test::u8(dir + "合并"), {'x'});
         return std::string();
       },
       nullptr, BatchOutcome::Refused, "输出文件夹%d" + sep + "合并无法使用：这是一个文件，不是文件夹！",
       {"p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg", "合并"}},
      {"outputIsAFile", &formats::bmpFormat(), plain,
       [](const std::string& dir) {
         test::writeFile(test::u8(dir + "out.txt"), {'x'});
         return dir + "out.txt";
       },
       nullptr, BatchOutcome::Refused, "输出文件夹%d" + sep + "out.txt无法使用：这是一个文件，不是文件夹！",
       {"out.txt", "p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg"}},
      // Every folder missing on the way is made, and goes again where nothing was written.
      {"outputFoldersOnTheWayAreMade", &formats::pngFormat(), plain,
       [sep](const std::string& dir) { return dir + "a" + sep + "b" + sep + "c"; }, nullptr, BatchOutcome::Written,
       "", {"a", "p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg"}},
      {"failedBatchLeavesNoFolderOnTheWay", &formats::pngFormat(), onePair,
       [sep](const std::string& dir) { return dir + "a" + sep + "b" + sep + "c"; }, "p1.jpg", BatchOutcome::Skipped,
       kOnlyPairSkipped, onePair},
      {"aFileOnTheWay", &formats::pngFormat(), plain,
       [sep](const std::string& dir) {
         test::writeFile(test::u8(dir + "a"), {'x'});
         return dir + "a" + sep + "b" + sep + "c";
       },
       nullptr, BatchOutcome::Failed, "输出文件夹%d" + sep + "a" + sep + "b无法建立：上一级不是文件夹！",
       {"a", "p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg"}},
      {"failedJpegBatchLeavesNoSubfolder", &formats::jpegFormat(), onePair, none, "p1.jpg", BatchOutcome::Skipped,
       kOnlyPairSkipped, onePair},
      {"failedBatchLeavesNoOutputFolder", &formats::bmpFormat(), onePair,
       [](const std::string& dir) { return dir + "new"; }, "p1.jpg", BatchOutcome::Skipped,
       kOnlyPairSkipped, onePair},
      // A subfolder that was there before is no batch's to take away.
      {"failedJpegBatchKeepsASubfolderThatWasThere", &formats::jpegFormat(), onePair,
       [](const std::string& dir) {
         fs::create_directory(test::u8(dir + "合并"));
         return std::string();
       },
       "p1.jpg", BatchOutcome::Skipped,
       kOnlyPairSkipped,
       {"p0.jpg", "p1.jpg", "合并"}},
      // Entries given by a caller that lists more than JPEG names.
      {"outputNamedAsAPhoto", &formats::bmpFormat(), {"a.jpg", "b.jpg", "a.jpg-b.jpg.bmp", "c.jpg"}, none, nullptr,
       BatchOutcome::Refused, "合并结果a.jpg-b.jpg.bmp与一张照片同名，照片不能被覆盖：请先为图片改名！",
       {"a.jpg", "a.jpg-b.jpg.bmp", "b.jpg", "c.jpg"}},
      // Outputs that the photo list never shows may go among the photos.
      {"bmpIntoThePhotosFolderSpelledOtherwise", &formats::bmpFormat(), plain,
       [sep](const std::string& dir) { return dir + "." + sep; }, nullptr, BatchOutcome::Written, "",
       {"p0.jpg", "p0.jpg-p1.jpg.bmp", "p1.jpg", "p2.jpg", "p2.jpg-p3.jpg.bmp", "p3.jpg"}},
  };
#ifndef _WIN32
  cases.push_back({"subfolderIsALinkToThePhotosFolder", &formats::jpegFormat(), plain,
                   [](const std::string& dir) {
                     fs::create_directory_symlink(dir, dir + "合并");
                     return std::string();
                   },
                   nullptr, BatchOutcome::Refused, "%d/合并" + kAmongPhotos,
                   {"p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg", "合并"}});
  cases.push_back({"subfolderIsALinkToAnotherFolder", &formats::jpegFormat(), plain,
                   [](const std::string& dir) {
                     fs::create_directory(dir + "elsewhere");
                     fs::create_directory_symlink(dir + "elsewhere", dir + "合并");
                     return std::string();
                   },
                   nullptr, BatchOutcome::Written, "", {"elsewhere", "p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg", "合并"}});
#endif
  for (unsigned jobs : {1u, 3u}) {
    for (const Case& c : cases) {
      const std::string label = std::string(c.name) + " jobs " + std::to_string(jobs);
      Folder f;
      for (const std::string& photo : c.photos) f.add(photo, 24, 16);
      const std::string dir = f.dir.str() + sep;
      BatchOptions options;
      options.jobs = jobs;
      options.format = c.format;
      options.outputFolder = c.prepare ? c.prepare(dir) : std::string();
      std::vector<std::vector<std::uint8_t>> before;
      for (const std::string& photo : c.photos) before.push_back(test::readFile(f.dir.path() / test::u8(photo)));
      RecordingHost host;
      if (c.damaged) {
        const std::size_t at = static_cast<std::size_t>(
            std::find(c.photos.begin(), c.photos.end(), std::string(c.damaged)) - c.photos.begin());
        before[at].resize(before[at].size() / 2);
        host.onStart = [&, at] { test::writeFile(f.dir.path() / c.damaged, before[at]); };  // after the check
      }
      EXPECT_EQ(runBatch(host, f.dir.str(), c.photos, Direction::Horizontal, options), c.outcome)
          << label << " " << ::testing::PrintToString(host.warnings);
      std::string message = c.message;
      if (const auto at = message.find("%d"); at != std::string::npos) message.replace(at, 2, f.dir.str());
      std::vector<std::string> told = host.warnings;
      told.insert(told.end(), host.skipped.begin(), host.skipped.end());
      EXPECT_EQ(told, message.empty() ? std::vector<std::string>{} : std::vector<std::string>{message}) << label;
      if (c.outcome == BatchOutcome::Refused) {
        EXPECT_EQ(host.calls, (Calls{"warn", "finished"})) << label;
      }
      EXPECT_EQ(f.names(), c.names) << label;
      for (std::size_t i = 0; i < c.photos.size(); ++i) {
        EXPECT_EQ(test::readFile(f.dir.path() / test::u8(c.photos[i])), before[i]) << label << ": " << c.photos[i];
      }
      if (c.outcome == BatchOutcome::Written) {
        // A later run pairs the same photos.
        auto listed = platform::listJpegFiles(f.dir.str());
        ASSERT_TRUE(listed) << label;
        EXPECT_EQ(*listed, c.photos) << label;
      }
    }
  }
}

TEST(Batch, EarlierOutputsSurviveAFailedRun) {
  Folder f;
  for (int i = 0; i < 4; ++i) f.add(test::numbered("p", i, ".jpg"), 40, 30);
  for (const char* out : {"p0.jpg-p1.jpg.bmp", "p2.jpg-p3.jpg.bmp"}) test::writeFile(f.dir.path() / out, {'o', 'l', 'd'});
  RecordingHost host;
  EXPECT_EQ(f.run(host, Direction::Horizontal, 2, refusingOps(Refusal::DiskError)), BatchOutcome::Failed);
  EXPECT_EQ(host.warnings, std::vector<std::string>{"p0.jpg-p1.jpg.bmp无法写入：磁盘读写错误！"});
  for (const char* out : {"p0.jpg-p1.jpg.bmp", "p2.jpg-p3.jpg.bmp"}) {
    EXPECT_EQ(test::readFile(f.dir.path() / out), (std::vector<std::uint8_t>{'o', 'l', 'd'})) << out;
  }
  EXPECT_EQ(f.names().size(), 6u);
}

// A pair that needs more memory than is available at all is refused for it
// before anything of it is decoded or created, named with its need, in
// every format: small progressive photos that declare many pixels (whose
// coefficients are held whole), 65,500 x 65,500 where the format holds the
// pair, with 1 GiB available.
TEST(Batch, APairNeedingMoreThanIsAvailableIsRefusedBeforeDecoding) {
  struct Case {
    const formats::OutputFormat* format;
    int width, height;
  };
  const Case cases[] = {
      {&formats::pngFormat(), 65500, 65500},
      {&formats::jpegFormat(), 65500, 30000},  // at most 65,500 a side
      {&formats::bmpFormat(), 20000, 10000},   // at most 2 GB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format->name()));
    auto declared = test::encodeJpeg(test::makePicture(16, 16, 3, 1),
                                     {.hSampling = 1, .vSampling = 1, .coding = test::Coding::Progressive});
    for (std::size_t i = 0; i + 8 < declared.size(); ++i) {
      if (declared[i] == 0xFF && declared[i + 1] == 0xC2) {  // SOF2's height and width
        declared[i + 5] = static_cast<std::uint8_t>(c.height >> 8), declared[i + 6] = c.height & 0xFF;
        declared[i + 7] = static_cast<std::uint8_t>(c.width >> 8), declared[i + 8] = c.width & 0xFF;
        break;
      }
    }
    test::TempDir dir;
    test::writeFile(dir.path() / "a0.jpg", declared);
    test::writeFile(dir.path() / "a1.jpg", declared);
    const std::vector<std::string> entries{"a0.jpg", "a1.jpg"};
    auto created = std::make_shared<std::atomic<int>>(0);
    BatchOptions options;
    options.format = c.format;
    options.jobs = 2;
    options.availableMemory = std::int64_t{1} << 30;
    options.fileOps = platform::FileOps::system();
    for (auto* step : {&options.fileOps.create, &options.fileOps.createUnnamed}) {
      *step = [created, make = *step](const std::string& path, platform::FileHandle* file) {
        ++*created;
        return make(path, file);
      };
    }
    RecordingHost host;
    EXPECT_EQ(runBatch(host, dir.str(), entries, Direction::Vertical, options), BatchOutcome::Skipped);
    EXPECT_EQ(host.warnings, std::vector<std::string>{});
    ASSERT_EQ(host.skipped.size(), 1u);
    EXPECT_NE(host.skipped[0].find("a0.jpg与a1.jpg无法合并：内存不足（这一对约需 "), std::string::npos)
        << host.skipped[0];
    EXPECT_EQ(*created, 0);
    EXPECT_EQ(test::listNames(dir.path()), entries);
  }
}

// Both pictures of a pair one above the other (BMP: each lane writes its
// own rows) fail their writes at the same moment: the disk fails as both
// lanes write (they meet in the seam, or go on after a moment alone). The
// pair's failure is told once, the first one kept, and the file goes.
// Under ThreadSanitizer this shows that both lanes' failures go through the
// pair's lock.
TEST(Batch, BothLanesFailingAtOnceTellOneFailure) {
  struct Meeting {
    std::mutex mutex;
    std::condition_variable arrived;
    int writers = 0;
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Folder f;
    f.add("p0.jpg", 64, 48);
    f.add("p1.jpg", 64, 48);
    auto meeting = std::make_shared<Meeting>();
    platform::FileOps ops = platform::FileOps::system();
    ops.write = [meeting, write = ops.write](platform::FileHandle file, const void* data, std::size_t size,
                                             std::int64_t offset, std::size_t* written) -> platform::SystemCode {
      if (offset == 0) return write(file, data, size, offset, written);  // the header
      std::unique_lock lock(meeting->mutex);
      ++meeting->writers;
      meeting->arrived.notify_all();
      meeting->arrived.wait_for(lock, std::chrono::milliseconds(200), [&] { return meeting->writers >= 2; });
      *written = 0;
#ifdef _WIN32
      return ERROR_IO_DEVICE;
#else
      return EIO;
#endif
    };
    RecordingHost host;
    BatchOptions options;
    options.jobs = 1;
    options.threads = 2;  // the second lane on a thread of its own
    options.decodeBudget = 64 << 20;
    options.fileOps = ops;
    EXPECT_EQ(runBatch(host, f.dir.str(), f.entries, Direction::Vertical, options), BatchOutcome::Failed);
    EXPECT_EQ(host.warnings, std::vector<std::string>{"p0.jpg-p1.jpg.bmp无法写入：磁盘读写错误！"});
    EXPECT_EQ(f.names(), (std::vector<std::string>{"p0.jpg", "p1.jpg"}));
  }
}

#ifndef _WIN32
// NFS without its lock manager: every flock fails and there is no O_TMPFILE.
// Every output is still written whole, and no hidden file is left.
TEST(Batch, FileSystemWithoutLocksWritesEveryOutputAndLeavesNothing) {
  platform::FileOps ops = platform::FileOps::system();
  ops.createUnnamed = [](const std::string&, platform::FileHandle*) -> platform::SystemCode { return EOPNOTSUPP; };
  ops.lock = [](platform::FileHandle, bool) -> platform::SystemCode { return ENOLCK; };
  for (unsigned jobs : {1u, 4u}) {
    Folder f;
    for (int i = 0; i < 8; ++i) f.add(test::numbered("p", i, ".jpg"), 40, 30);
    RecordingHost host;
    EXPECT_EQ(f.run(host, Direction::Horizontal, jobs, ops), BatchOutcome::Written) << ::testing::PrintToString(host.warnings);
    for (int k = 0; k < 4; ++k) f.expectMerged(test::numbered("p", 2 * k, ".jpg"), test::numbered("p", 2 * k + 1, ".jpg"));
    EXPECT_EQ(f.names().size(), 12u) << ::testing::PrintToString(f.names());
  }
}
#endif

#ifndef _WIN32
// A disk with room for `budget` bytes of outputs, seen through the seam: a
// reservation beyond what is left fails as on a full disk, the free space
// is what is left, and a file removed gives its room back. The first pair's output is slow to be created, so
// that workers racing for the space would take it before that pair.
platform::FileOps diskWithRoomFor(std::int64_t budget) {
  auto left = std::make_shared<std::atomic<std::int64_t>>(budget);
  platform::FileOps ops = platform::FileOps::system();
  // Hidden names, so that the first pair's can be told.
  ops.createUnnamed = [](const std::string&, platform::FileHandle*) -> platform::SystemCode { return EOPNOTSUPP; };
  ops.create = [create = ops.create](const std::string& path, platform::FileHandle* file) {
    if (path.find("/.p0.jpg-p1.jpg.bmp.") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return create(path, file);
  };
  // What each open file has set aside, given back when it is removed.
  struct Held {
    std::mutex mutex;
    std::map<platform::FileHandle, std::int64_t> bytes;
  };
  auto held = std::make_shared<Held>();
  ops.reserve = [left, held](platform::FileHandle file, std::int64_t length) -> platform::SystemCode {
    for (std::int64_t now = left->load(); now >= length;) {
      if (left->compare_exchange_weak(now, now - length)) {
        std::lock_guard lock(held->mutex);
        held->bytes[file] += length;
        return 0;
      }
    }
    return ENOSPC;
  };
  ops.freeSpace = [left](const std::string&, std::int64_t* bytes) -> platform::SystemCode {
    *bytes = left->load();
    return 0;
  };
  ops.discard = [left, held, discard = ops.discard](platform::FileHandle file, const std::string& path) {
    {
      std::lock_guard lock(held->mutex);
      if (auto it = held->bytes.find(file); it != held->bytes.end()) {
        *left += it->second;
        held->bytes.erase(it);
      }
    }
    discard(file, path);
  };
  ops.close = [held, close = ops.close](platform::FileHandle file) {
    {
      std::lock_guard lock(held->mutex);
      held->bytes.erase(file);  // named: its bytes stay taken
    }
    return close(file);
  };
  return ops;
}

// Room for two of four outputs: the first two pairs are written, on any
// number of workers, and the third one's is named with what it needs.
TEST(Batch, NearlyFullDiskWritesThePairsBeforeTheFirstThatDoesNotFit) {
  constexpr std::int64_t kOutput = 80 * 30 * 3 + 54;  // two 40 x 30 pictures side by side
  for (unsigned jobs : {1u, 2u, 4u, 16u}) {
    Folder f;
    for (int i = 0; i < 8; ++i) f.add(test::numbered("p", i, ".jpg"), 40, 30);
    test::writeFile(f.dir.path() / "p4.jpg-p5.jpg.bmp", {'o', 'l', 'd'});
    RecordingHost host;
    EXPECT_EQ(f.run(host, Direction::Horizontal, jobs, diskWithRoomFor(2 * kOutput + 1000)), BatchOutcome::Failed);
    EXPECT_EQ(host.warnings, std::vector<std::string>{"p4.jpg-p5.jpg.bmp无法写入：磁盘已满（需要 7.1 KB，可用 1000 字节）！"})
        << jobs << " jobs";
    EXPECT_EQ(host.outputs.size(), 2u) << jobs << " jobs";
    f.expectMerged("p0.jpg", "p1.jpg");
    f.expectMerged("p2.jpg", "p3.jpg");
    EXPECT_EQ(test::readFile(f.dir.path() / "p4.jpg-p5.jpg.bmp"), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(f.names().size(), 11u) << ::testing::PrintToString(f.names());  // 8 photos, 3 outputs, nothing hidden
  }
}

// A disk with room for `budget` bytes of outputs, seen through the seam and
// shared by all files: each holds what it has set aside or written,
// whichever is more; a write beyond what is left takes what there is and
// then fails as on a full disk, as does a reservation beyond it; a file
// that goes gives its bytes back, one given its name keeps them. The first
// pair's first write or reservation is slow, so that the pairs after it,
// racing for the room, would take it first.
class SmallDisk {
 public:
  explicit SmallDisk(std::int64_t budget) : state_(std::make_shared<State>()) { state_->left = budget; }

  std::int64_t left() const {
    std::lock_guard lock(state_->mutex);
    return state_->left;
  }

  platform::FileOps ops() const {
    platform::FileOps ops = platform::FileOps::system();
    const auto state = state_;
    // Hidden names, so that the first pair's can be told.
    ops.createUnnamed = [](const std::string&, platform::FileHandle*) -> platform::SystemCode { return EOPNOTSUPP; };
    ops.create = [state, create = ops.create](const std::string& path, platform::FileHandle* file) {
      const platform::SystemCode code = create(path, file);
      if (code == 0) {
        std::lock_guard lock(state->mutex);
        state->held[*file] = 0;
        if (path.find(".p0.jpg-p1.jpg.") != std::string::npos) state->slow.insert(*file);
      }
      return code;
    };
    ops.write = [state, write = ops.write](platform::FileHandle file, const void* data, std::size_t size,
                                           std::int64_t offset, std::size_t* written) -> platform::SystemCode {
      bool slow = false;
      {
        std::lock_guard lock(state->mutex);
        slow = state->slow.erase(file) > 0;
      }
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      std::size_t room = size;
      {
        std::lock_guard lock(state->mutex);
        std::int64_t& held = state->held[file];
        const std::int64_t end = offset + static_cast<std::int64_t>(size);
        if (end > held + state->left) {
          if (offset >= held + state->left) return ENOSPC;
          room = static_cast<std::size_t>(held + state->left - offset);
        }
        const std::int64_t newEnd = offset + static_cast<std::int64_t>(room);
        if (newEnd > held) {
          state->left -= newEnd - held;
          held = newEnd;
        }
      }
      return write(file, data, room, offset, written);
    };
    ops.reserve = [state](platform::FileHandle file, std::int64_t size) -> platform::SystemCode {
      bool slow = false;
      {
        std::lock_guard lock(state->mutex);
        slow = state->slow.erase(file) > 0;
      }
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      std::lock_guard lock(state->mutex);
      std::int64_t& held = state->held[file];
      if (size - held > state->left) return ENOSPC;
      if (size > held) {
        state->left -= size - held;
        held = size;
      }
      return 0;
    };
    ops.freeSpace = [state](const std::string&, std::int64_t* bytes) -> platform::SystemCode {
      std::lock_guard lock(state->mutex);
      *bytes = state->left;
      return 0;
    };
    ops.discard = [state, discard = ops.discard](platform::FileHandle file, const std::string& path) {
      {
        std::lock_guard lock(state->mutex);
        if (auto it = state->held.find(file); it != state->held.end()) {
          state->left += it->second;
          state->held.erase(it);
        }
        state->slow.erase(file);
      }
      discard(file, path);
    };
    ops.close = [state, close = ops.close](platform::FileHandle file) {
      {
        std::lock_guard lock(state->mutex);
        state->held.erase(file);  // named: its bytes stay taken
        state->slow.erase(file);
      }
      return close(file);
    };
    return ops;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::int64_t left = 0;
    std::map<platform::FileHandle, std::int64_t> held;  // the open files' bytes
    std::set<platform::FileHandle> slow;
  };
  std::shared_ptr<State> state_;
};

// The output folder of `format` for the photos' folder `dir`.
fs::path outputFolderOf(const fs::path& dir, const formats::OutputFormat& format) {
  return format.extension() == ".jpg" ? dir / test::u8(outputSubfolder()) : dir;
}

// Every format on a disk with room for two outputs and half of the third:
// the first two pairs are written, whole, on any number of workers and in
// every run, however the pairs race for the room, and the third one is named
// with what it needs and what is free; nothing of the pairs that failed
// holds any room.
TEST(Batch, NearlyFullDiskWritesTheSamePairsInEveryFormat) {
  for (const formats::OutputFormat* format : {&formats::bmpFormat(), &formats::pngFormat(), &formats::jpegFormat()}) {
    Folder f;
    for (int i = 0; i < 8; ++i) f.add(test::numbered("p", i, ".jpg"), 40, 30);
    const fs::path out = outputFolderOf(f.dir.path(), *format);
    const std::string ext(format->extension());
    // The outputs as they come with room enough.
    BatchOptions roomy;
    roomy.format = format;
    RecordingHost reference;
    ASSERT_EQ(runBatch(reference, f.dir.str(), f.entries, Direction::Horizontal, roomy), BatchOutcome::Written);
    std::vector<std::vector<std::uint8_t>> whole;
    for (const std::string& path : reference.outputs) {
      whole.push_back(test::readFile(test::u8(path)));
      fs::remove(test::u8(path));
    }
    const auto third = static_cast<std::int64_t>(whole[2].size());
    const std::int64_t budget = static_cast<std::int64_t>(whole[0].size() + whole[1].size()) + third / 2;
    std::string message;
    for (unsigned jobs : {1u, 2u, 8u}) {
      for (int run = 0; run < 3; ++run) {
        const std::string label = ext + " jobs " + std::to_string(jobs) + " run " + std::to_string(run);
        SmallDisk disk(budget);
        BatchOptions options;
        options.jobs = jobs;
        options.format = format;
        options.fileOps = disk.ops();
        RecordingHost host;
        EXPECT_EQ(runBatch(host, f.dir.str(), f.entries, Direction::Horizontal, options), BatchOutcome::Failed)
            << label;
        ASSERT_EQ(host.outputs.size(), 2u) << label << " " << ::testing::PrintToString(host.warnings);
        for (std::size_t k = 0; k < 2; ++k) {
          EXPECT_EQ(test::readFile(test::u8(host.outputs[k])), whole[k]) << label << " pair " << k;
        }
        ASSERT_EQ(host.warnings.size(), 1u) << label;
        if (message.empty()) message = host.warnings[0];
        EXPECT_EQ(host.warnings[0], message) << label;
        EXPECT_EQ(disk.left(), third / 2) << label;
        EXPECT_EQ(test::listNames(out).size(), out == f.dir.path() ? 10u : 2u)
            << label << " " << ::testing::PrintToString(test::listNames(out));
        for (const std::string& path : host.outputs) fs::remove(test::u8(path));
      }
    }
    const std::string failing = "p4.jpg-p5.jpg" + ext + "无法写入：磁盘已满（";
    if (format == &formats::bmpFormat()) {
      // Set aside whole, alone once it failed beside others: exactly what it needs.
      EXPECT_EQ(message, failing + "需要 7.1 KB，可用 3.5 KB）！");
    } else {
      EXPECT_TRUE(message.starts_with(failing + "至少需要 ") && message.find("，可用 ") != std::string::npos)
          << message;
    }
  }
}

// The batch tells the most its pairs under way were counted for together:
// one pair's count with one job, a whole number of pairs' counts with more
// (the pairs are alike), never more than the pairs there are.
TEST(Batch, TellsTheMostItsPairsUnderWayWereCountedFor) {
  Folder f;
  for (int i = 0; i < 8; ++i) f.add(test::numbered("p", i, ".jpg"), 40, 30);
  const platform::FileOps ops = platform::FileOps::system();
  ComposeOptions alone;
  alone.fileOps = &ops;
  const PairJob job{(f.dir.path() / "p0.jpg").string(), (f.dir.path() / "p1.jpg").string(),
                    (f.dir.path() / "alone.bmp").string(), {40, 30}, Direction::Horizontal, &formats::bmpFormat()};
  const ComposedPair pair = composePair(job, alone);
  ASSERT_FALSE(pair.failure) << pair.failure->message();
  const std::int64_t one = pair.countedBytes;
  ASSERT_GT(one, 0);
  for (unsigned jobs : {1u, 4u}) {
    RecordingHost host;
    ASSERT_EQ(f.run(host, Direction::Horizontal, jobs), BatchOutcome::Written) << jobs;
    if (jobs == 1) {
      EXPECT_EQ(host.countedBytes, one);
    } else {
      EXPECT_GE(host.countedBytes, one);
      EXPECT_LE(host.countedBytes, 4 * one);
      EXPECT_EQ(host.countedBytes % one, 0) << host.countedBytes << " " << one;
    }
  }
  RecordingHost refused;  // no pair under way: nothing told
  Folder odd;
  odd.add("a.jpg", 40, 30);
  EXPECT_EQ(odd.run(refused), BatchOutcome::Refused);
  EXPECT_EQ(refused.countedBytes, -1);
}

// BMP outputs set their room aside as their pairs start, none waiting for
// the pairs before it: the first pair's reservation holds on until a later
// pair has made its own (or gives up after a while, which fails the test),
// and the outputs are those of one pair after another.
TEST(Batch, BmpOutputsSetTheirRoomAsideWithoutTakingTurns) {
  Folder f;
  for (int i = 0; i < 8; ++i) f.add(test::numbered("p", i, ".jpg"), 40, 30);
  RecordingHost reference;
  ASSERT_EQ(f.run(reference, Direction::Horizontal, 1), BatchOutcome::Written);
  std::vector<std::vector<std::uint8_t>> whole;
  for (const std::string& path : reference.outputs) {
    whole.push_back(test::readFile(test::u8(path)));
    fs::remove(test::u8(path));
  }
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<platform::FileHandle> first;  // the first pair's file
    int others = 0;                        // reservations of the other pairs
  };
  auto seen = std::make_shared<Seen>();
  platform::FileOps ops = platform::FileOps::system();
  ops.createUnnamed = [](const std::string&, platform::FileHandle*) -> platform::SystemCode { return EOPNOTSUPP; };
  ops.create = [seen, create = ops.create](const std::string& path, platform::FileHandle* file) {
    const platform::SystemCode code = create(path, file);
    if (code == 0 && path.find(".p0.jpg-p1.jpg.") != std::string::npos) {
      std::lock_guard lock(seen->mutex);
      seen->first.insert(*file);
    }
    return code;
  };
  bool othersFirst = false;
  ops.reserve = [seen, &othersFirst, reserve = ops.reserve](platform::FileHandle file, std::int64_t size) {
    {
      std::unique_lock lock(seen->mutex);
      if (seen->first.erase(file) > 0) {
        othersFirst = seen->changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen->others > 0; });
      } else {
        ++seen->others;
        seen->changed.notify_all();
      }
    }
    return reserve(file, size);
  };
  BatchOptions options;
  options.jobs = 4;
  options.fileOps = ops;
  RecordingHost host;
  ASSERT_EQ(runBatch(host, f.dir.str(), f.entries, Direction::Horizontal, options), BatchOutcome::Written);
  EXPECT_TRUE(othersFirst) << "the first pair's reservation waited alone";
  ASSERT_EQ(host.outputs.size(), whole.size());
  for (std::size_t k = 0; k < whole.size(); ++k) EXPECT_EQ(test::readFile(test::u8(host.outputs[k])), whole[k]) << k;
}

// The same on a real small file system (a tmpfs, where root may mount one),
// in every format: room for two outputs and half of the third.
TEST(Batch, NearlyFullRealDiskWritesThePairsThatFit) {
  test::TempDir dir;
  if (::mount("tmpfs", dir.str().c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  struct Unmount {
    const std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir.str()};
  const auto resize = [&](std::uint64_t bytes) {
    ASSERT_EQ(::mount("tmpfs", dir.str().c_str(), "tmpfs", MS_REMOUNT, ("size=" + std::to_string(bytes)).c_str()), 0)
        << std::strerror(errno);
  };
  std::vector<std::string> entries;
  for (int i = 0; i < 8; ++i) {
    entries.push_back(test::numbered("p", i, ".jpg"));
    test::writeJpeg(dir.path() / entries.back(), 300, 200, static_cast<unsigned>(i + 1));  // BMP outputs of 360,054 bytes
  }
  constexpr std::uint64_t kPage = 4096;
  const auto pages = [](std::size_t bytes) { return (bytes + kPage - 1) / kPage; };
  for (const formats::OutputFormat* format : {&formats::bmpFormat(), &formats::pngFormat(), &formats::jpegFormat()}) {
    const std::string ext(format->extension());
    const fs::path out = outputFolderOf(dir.path(), *format);
    const fs::path old = out / ("p4.jpg-p5.jpg" + ext);
    // The outputs with room enough.
    resize(4 << 20);
    BatchOptions roomy;
    roomy.format = format;
    RecordingHost reference;
    ASSERT_EQ(runBatch(reference, dir.str(), entries, Direction::Horizontal, roomy), BatchOutcome::Written) << ext;
    std::vector<std::vector<std::uint8_t>> whole;
    for (const std::string& path : reference.outputs) {
      whole.push_back(test::readFile(path));
      fs::remove(path);
    }
    test::writeFile(old, {'o', 'l', 'd'});
    struct statvfs info {};
    ASSERT_EQ(::statvfs(dir.str().c_str(), &info), 0);
    const std::uint64_t used = (info.f_blocks - info.f_bfree) * info.f_frsize;
    resize(used + kPage * (pages(whole[0].size()) + pages(whole[1].size()) + pages(whole[2].size()) / 2));
    for (unsigned jobs : {1u, 0u}) {
      const std::string label = ext + " jobs " + std::to_string(jobs);
      RecordingHost host;
      BatchOptions options;
      options.jobs = jobs;
      options.format = format;
      EXPECT_EQ(runBatch(host, dir.str(), entries, Direction::Horizontal, options), BatchOutcome::Failed) << label;
      ASSERT_EQ(host.warnings.size(), 1u) << label;
      const std::string failing = "p4.jpg-p5.jpg" + ext + "无法写入：磁盘已满（";
      if (format == &formats::bmpFormat()) {
        EXPECT_TRUE(host.warnings[0].starts_with(failing + "需要 352 KB，可用 1") && host.warnings[0].ends_with(" KB）！"))
            << host.warnings[0];  // about 176 KB free
      } else {
        EXPECT_TRUE(host.warnings[0].starts_with(failing + "至少需要 ") &&
                    host.warnings[0].find("，可用 ") != std::string::npos)
            << host.warnings[0];
      }
      ASSERT_EQ(host.written, 2u) << label;
      for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(test::readFile(host.outputs[k]), whole[k]) << label << " pair " << k;
      EXPECT_EQ(test::readFile(old), (std::vector<std::uint8_t>{'o', 'l', 'd'})) << label;
      EXPECT_EQ(test::listNames(out).size(), out == dir.path() ? 11u : 3u)
          << label << " " << ::testing::PrintToString(test::listNames(out));
      for (const std::string& path : host.outputs) fs::remove(path);
    }
    fs::remove(old);
  }
}
#endif

// The photos' folder gone is no photo's fault: every later pair would fail
// the same way, so the batch ends at the first pair.
TEST(Batch, FolderVanishingDuringTheBatchFailsCleanly) {
  Folder f;
  for (int i = 0; i < 4; ++i) f.add(test::numbered("p", i, ".jpg"), 40, 30);
  const fs::path gone = f.dir.path().string() + "-gone";
  RecordingHost host;
  host.onStart = [&] { fs::rename(f.dir.path(), gone); };
  EXPECT_EQ(f.run(host), BatchOutcome::Failed);
  EXPECT_EQ(host.warnings, std::vector<std::string>{"p0.jpg无法读取：文件不存在！"});
  EXPECT_EQ(test::listNames(gone).size(), 4u);  // nothing was written anywhere
  fs::rename(gone, f.dir.path());
}

// A header claiming a size (the data behind it is a small picture's).
std::vector<std::uint8_t> claimingSize(int width, int height) {
  auto jpeg = test::encodeJpeg(test::makePicture(16, 16, 3, 1));
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8), jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8), jpeg[i + 8] = static_cast<std::uint8_t>(width);
      break;
    }
  }
  return jpeg;
}

TEST(Batch, LargestSizesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    int width, height;
    Direction direction;
    std::string message;
  };
  const Case cases[] = {
      // 2 x 40000 x 3 bytes x 30000 rows: far beyond a BMP's 2 GiB.
      {40000, 30000, Direction::Horizontal, "p0.jpg-p1.jpg.bmp无法写入：合并后的图片超过了BMP文件的2GB上限！"},
      {20000, 20000, Direction::Vertical, "p0.jpg-p1.jpg.bmp无法写入：合并后的图片超过了BMP文件的2GB上限！"},
      // Beyond what libjpeg decodes at all: refused by the check.
      {65535, 8, Direction::Horizontal,
       "p0.jpg无法读取：不支持这种JPEG图片（宽或高超过65500像素）！"},
      // Within every limit, but the data ends long before the rows do: the
      // pair is skipped.
      {65500, 8, Direction::Horizontal, "已跳过第 1 对（p0.jpg 与 p1.jpg）：p0.jpg无法读取：JPEG图片已损坏！"},
  };
  for (const Case& c : cases) {
    Folder f;
    for (const char* name : {"p0.jpg", "p1.jpg"}) {
      test::writeFile(f.dir.path() / name, claimingSize(c.width, c.height));
      f.entries.push_back(name);
    }
    RecordingHost host;
    f.run(host, c.direction);
    std::vector<std::string> told = host.warnings;
    told.insert(told.end(), host.skipped.begin(), host.skipped.end());
    EXPECT_EQ(told, std::vector<std::string>{c.message}) << c.width << "x" << c.height;
    EXPECT_EQ(f.names(), (std::vector<std::string>{"p0.jpg", "p1.jpg"}));
  }
}

// A photo still being copied into the folder as the check reads it: cut
// short in its frame header then (the decoder refuses it there), whole by
// the time its pair reads it. The reader given makes it whole once the
// check has read it.
HeaderReader arrivingDuringTheCheck(const fs::path& photo) {
  auto whole = std::make_shared<std::vector<std::uint8_t>>(test::readFile(photo));
  const std::size_t cut = test::hostile::segments(*whole, 0xC0).at(0) + 4;
  test::writeFile(photo, std::vector<std::uint8_t>(whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(cut)));
  return [whole, name = photo.filename()](const std::string& path) {
    auto header = formats::readJpegHeader(path);
    if (fs::path(test::u8(path)).filename() == name && !whole->empty()) {
      EXPECT_TRUE(!header && refusesPhoto(header.error())) << path;
      test::writeFile(test::u8(path), *whole);
      whole->clear();
    }
    return header;
  };
}

// A photo that the check could not read but its pair can is laid out as
// the options say, from its own size and its partner's: its output is the
// very one the batch writes where the check read the photo, in every
// layout and format.
TEST(Batch, APhotoReadOnlyByItsPairIsLaidOutAsTheOptionsSay) {
  struct Case {
    const char* name;
    const formats::OutputFormat* format;
    Direction direction;
    LayoutOptions layout;
    formats::PixelSize late;  // p2.jpg's, the photo arriving (the others 32 x 16)
  };
  const Colour black{0, 0, 0};
  const Case cases[] = {
      {"padded, a gap and a border", &formats::bmpFormat(), Direction::Horizontal,
       {Fit::Pad, Align::End, 6, 4, black}, {16, 24}},
      {"scaled, one above the other", &formats::pngFormat(), Direction::Vertical,
       {Fit::Scale, Align::Center, 2, 0, {}}, {64, 48}},
      {"one size, a border", &formats::bmpFormat(), Direction::Vertical, {Fit::Refuse, Align::Center, 0, 8, {}},
       {32, 16}},
      {"a JPEG padded on its blocks", &formats::jpegFormat(), Direction::Horizontal,
       {Fit::Pad, Align::Start, 16, 0, black}, {32, 32}},
      {"a JPEG with a gap off its blocks", &formats::jpegFormat(), Direction::Horizontal,
       {Fit::Refuse, Align::Center, 10, 0, {}}, {32, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    for (std::size_t i = 0; i < 4; ++i) {
      const formats::PixelSize size = i == 2 ? c.late : formats::PixelSize{32, 16};
      f.add(test::numbered("p", i, ".jpg"), size.width, size.height);
    }
    BatchOptions options;
    options.format = c.format;
    options.layout = c.layout;
    options.outputFolder = test::utf8(f.dir.path() / "out");
    RecordingHost checked;
    ASSERT_EQ(runBatch(checked, f.dir.str(), f.entries, c.direction, options), BatchOutcome::Written);
    std::vector<std::vector<std::uint8_t>> outputs;
    for (const std::string& output : checked.outputs) outputs.push_back(test::readFile(test::u8(output)));
    fs::remove_all(f.dir.path() / "out");

    options.readHeader = arrivingDuringTheCheck(f.dir.path() / "p2.jpg");
    RecordingHost host;
    EXPECT_EQ(runBatch(host, f.dir.str(), f.entries, c.direction, options), BatchOutcome::Written)
        << testing::PrintToString(host.skipped);
    EXPECT_EQ(host.calls, checked.calls);
    EXPECT_EQ(host.kinds, checked.kinds);
    EXPECT_EQ(host.outputs, checked.outputs);
    for (std::size_t k = 0; k < outputs.size() && k < host.outputs.size(); ++k) {
      EXPECT_TRUE(test::readFile(test::u8(host.outputs[k])) == outputs[k]) << host.outputs[k];
    }
  }
}

// Such a photo is refused as the batch refuses it where the check reads
// it: of another size where the options take one size only (its pair
// skipped for it), or laid out larger than its format holds (the batch
// fails at that pair, with the words of the check before the pairs).
TEST(Batch, APhotoReadOnlyByItsPairIsRefusedAsTheBatchRefusesIt) {
  {
    Folder f;
    for (std::size_t i = 0; i < 4; ++i) f.add(test::numbered("p", i, ".jpg"), 32, 16);
    test::writeJpeg(f.dir.path() / "p3.jpg", 16, 32, 9);
    BatchOptions options;
    options.layout.gap = 4;
    options.readHeader = arrivingDuringTheCheck(f.dir.path() / "p3.jpg");
    RecordingHost host;
    EXPECT_EQ(runBatch(host, f.dir.str(), f.entries, Direction::Horizontal, options), BatchOutcome::Skipped);
    EXPECT_EQ(host.skipped, std::vector<std::string>{"已跳过第 2 对（p2.jpg 与 p3.jpg）：p3.jpg的尺寸在检查之后发生了变化！"});
    EXPECT_EQ(f.names(), (std::vector<std::string>{"p0.jpg", "p0.jpg-p1.jpg.bmp", "p1.jpg", "p2.jpg", "p3.jpg"}));
  }
  // Side by side 64000 pixels wide, within a JPEG's 65500; with a border of
  // 1000 beyond it.
  for (const char* arriving : {"", "p1.jpg"}) {
    SCOPED_TRACE(arriving);
    Folder f;
    for (const char* name : {"p0.jpg", "p1.jpg"}) {
      test::writeFile(f.dir.path() / name, claimingSize(32000, 8));
      f.entries.push_back(name);
    }
    BatchOptions options;
    options.format = &formats::jpegFormat();
    options.layout.border = 1000;
    if (*arriving) options.readHeader = arrivingDuringTheCheck(f.dir.path() / arriving);
    RecordingHost host;
    EXPECT_EQ(runBatch(host, f.dir.str(), f.entries, Direction::Horizontal, options), BatchOutcome::Failed);
    EXPECT_EQ(host.calls, (Calls{"started", "failed", "finished"}));
    EXPECT_EQ(host.warnings,
              std::vector<std::string>{"p0.jpg-p1.jpg.jpg无法写入：合并后的图片超过了JPEG图片每边65500像素的上限！"});
    EXPECT_EQ(f.names(), (std::vector<std::string>{"p0.jpg", "p1.jpg"}));
  }
}

// A dry run tells a photo refused at its header in the check's words,
// from the check's own reading: the photo that has arrived whole since is
// not read again.
TEST(Batch, DryRunTellsTheRefusalTheCheckRead) {
  Folder f;
  for (std::size_t i = 0; i < 4; ++i) f.add(test::numbered("p", i, ".jpg"), 32, 16);
  BatchOptions options;
  options.readHeader = arrivingDuringTheCheck(f.dir.path() / "p2.jpg");
  auto refused = formats::readJpegHeader(test::utf8(f.dir.path() / "p2.jpg"));
  ASSERT_FALSE(refused);
  RecordingHost host;
  std::vector<PlannedPair> planned;
  EXPECT_EQ(planBatch(host, f.dir.str(), f.entries, Direction::Horizontal, planned, options), BatchOutcome::Skipped);
  ASSERT_EQ(planned.size(), 2u);
  EXPECT_FALSE(planned[0].skipped);
  ASSERT_TRUE(planned[1].skipped);
  EXPECT_EQ(words(*planned[1].skipped), words(PairFailure{PairFailure::Kind::ReadPicture, refused.error()}.notice()));
  EXPECT_EQ(planned[1].skipped->error.file, refused.error().file);
}

// Whatever composing a pair throws (a want of memory but, told as such)
// ends that pair alone, named by its photos and what was thrown; the pairs
// before and after it are written, on one worker or several.
TEST(Batch, AnExceptionInAPairEndsThatPairAlone) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string why;
  };
  const Case cases[] = {
      {"runtime_error", [] { throw std::runtime_error("the share went away"); }, "发生了意外错误（the share went away）"},
      {"no std::exception", [] { throw 42; }, "发生了意外错误"},
  };
  for (const Case& c : cases) {
    for (unsigned jobs : {1u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + " jobs " + std::to_string(jobs));
      Folder f;
      for (std::size_t i = 0; i < 6; ++i) f.add(test::numbered("p", i, ".jpg"), 16, 8);
      platform::FileOps ops = platform::FileOps::system();
      for (auto* step : {&ops.create, &ops.createUnnamed}) {
        *step = [raise = c.raise, make = *step](const std::string& path, platform::FileHandle* file) {
          if (path.find("p2.jpg-p3.jpg") != std::string::npos) raise();
          return make(path, file);
        };
      }
      RecordingHost host;
      EXPECT_EQ(f.run(host, Direction::Horizontal, jobs, ops), BatchOutcome::Skipped);
      EXPECT_EQ(host.calls,
                (Calls{"started", "wrote p0.jpg-p1.jpg.bmp", "skipped 1", "wrote p4.jpg-p5.jpg.bmp", "finished"}));
      EXPECT_EQ(host.skipped,
                std::vector<std::string>{"已跳过第 2 对（p2.jpg 与 p3.jpg）：p2.jpg与p3.jpg无法合并：" + c.why + "！"});
      EXPECT_EQ(f.names(), (std::vector<std::string>{"p0.jpg", "p0.jpg-p1.jpg.bmp", "p1.jpg", "p2.jpg", "p3.jpg",
                                                     "p4.jpg", "p4.jpg-p5.jpg.bmp", "p5.jpg"}));
    }
  }
}

// What the batch's own thread meets and has no words for (here thrown as
// the size check reads a header) ends the batch failed and told, in a run
// and in a dry run, with nothing written; it never ends the program.
TEST(Batch, AnExceptionOnTheBatchsOwnThreadEndsItFailedAndTold) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string words;
  };
  const Case cases[] = {
      {"runtime_error", [] { throw std::runtime_error("the share went away"); },
       "合并无法继续：发生了意外错误（the share went away）！"},
      {"no std::exception", [] { throw 42; }, "合并无法继续：发生了意外错误！"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "合并无法继续：内存不足！"},
  };
  for (const Case& c : cases) {
    for (const bool dry : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (dry ? " dry run" : " run"));
      Folder f;
      for (std::size_t i = 0; i < 4; ++i) f.add(test::numbered("p", i, ".jpg"), 16, 8);
      BatchOptions options;
      options.readHeader = [raise = c.raise](const std::string& path) -> Result<formats::JpegHeader> {
        if (path.find("p2.jpg") != std::string::npos) raise();
        return formats::readJpegHeader(path);
      };
      RecordingHost host;
      std::vector<PlannedPair> planned;
      const BatchOutcome outcome =
          dry ? planBatch(host, f.dir.str(), f.entries, Direction::Horizontal, planned, options, host.token())
              : runBatch(host, f.dir.str(), f.entries, Direction::Horizontal, options, host.token());
      EXPECT_EQ(outcome, BatchOutcome::Failed);
      EXPECT_EQ(host.warnings, std::vector<std::string>{c.words});
      ASSERT_FALSE(host.calls.empty());
      EXPECT_EQ(host.calls.back(), "finished");
      EXPECT_TRUE(planned.empty());
      EXPECT_EQ(f.names(), (std::vector<std::string>{"p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg"}));
    }
  }
}

// The count of entries is not 16-bit: 32,767 and beyond merge completely.
TEST(Batch, MoreThan32767PicturesAllMerge) {
  // Wine finds a name by reading the whole folder (names are case-blind
  // there), so 32,770 photos and their outputs take it many minutes.
  if (test::underWine()) GTEST_SKIP() << "too slow under Wine";
  Folder f;
  const auto jpeg = test::encodeJpeg(test::makePicture(2, 2, 3, 1));
  constexpr std::size_t kPictures = 32770;
  char name[32];
  // Hard links of one photo: the folder is made in a moment, and no
  // separate file is written for each picture.
  test::writeFile(f.dir.path() / "00000.jpg", jpeg);
  for (std::size_t i = 1; i < kPictures; ++i) {
    std::snprintf(name, sizeof name, "%05zu.jpg", i);
    fs::create_hard_link(f.dir.path() / "00000.jpg", f.dir.path() / name);
  }
  f.entries = platform::listJpegFiles(f.dir.str()).value();
  ASSERT_EQ(f.entries.size(), kPictures);
  RecordingHost host;
  ASSERT_EQ(f.run(host), BatchOutcome::Written);
  EXPECT_EQ(host.written, kPictures / 2);
  EXPECT_EQ(host.calls[host.calls.size() - 2], "wrote 32768.jpg-32769.jpg.bmp");
  EXPECT_EQ(f.names().size(), kPictures + kPictures / 2);
}

// However small the budget for the decoders, every pair is merged: one
// needing more than all of it runs alone.
TEST(Batch, ProgressivePhotosWithinAnyMemoryBudget) {
  for (std::int64_t budget : {std::int64_t{1}, std::int64_t{200} << 10, std::int64_t{512} << 20}) {
    Folder f;
    for (int i = 0; i < 8; ++i) {
      const std::string name = test::numbered("p", static_cast<std::size_t>(i), ".jpg");
      test::writeJpeg(f.dir.path() / name, 90, 70, static_cast<unsigned>(i + 1), 3, {.coding = test::Coding::Progressive});
      f.entries.push_back(name);
    }
    RecordingHost host;
    BatchOptions options;
    options.jobs = 4;
    options.decodeBudget = budget;
    ASSERT_EQ(runBatch(host, f.dir.str(), f.entries, Direction::Vertical, options), BatchOutcome::Written) << budget;
    EXPECT_EQ(host.written, 4u);
    f.expectMerged("p4.jpg", "p5.jpg", Direction::Vertical);
  }
}

// The decoders' budget follows the memory free as the batch starts: a
// quarter of it, never less than 512 MiB (nor where it is not known).
// A quarter of what is available, at least 512 MiB, but never more than is
// available (a control group of 120 MB has 120 MB, not 512 MiB).
TEST(Batch, DecodersBudgetIsAQuarterOfTheFreeMemory) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  struct Case {
    std::optional<std::int64_t> available;
    std::int64_t budget;
  };
  const Case cases[] = {
      {std::nullopt, 512 * kMiB}, {0, 0},                    {120 * kMiB, 120 * kMiB}, {512 * kMiB, 512 * kMiB},
      {1024 * kMiB, 512 * kMiB},  {2048 * kMiB, 512 * kMiB}, {2052 * kMiB, 513 * kMiB},
      {22 * 1024 * kMiB, 22 * 256 * kMiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeBudgetFor(c.available), c.budget) << (c.available ? *c.available / kMiB : -1) << " MiB";
  }
}

// Many pairs, on one worker or several, each helped by the threads that
// one core, a few or many leave: every pair is written, and each output is
// byte for byte the same (the JPEG's bands and the PNG's segments are cut
// the same way whatever the threads).
TEST(Batch, ManyPairsComeOutTheSameOnAnyNumberOfThreads) {
  const std::unique_ptr<const formats::OutputFormat> smallSegments = formats::makePngFormat(4096);
  Folder f;
  for (int i = 0; i < 32; ++i) {
    // Tall enough for several bands of MCU rows; every other one progressive.
    test::writeJpeg(f.dir.path() / test::numbered("p", static_cast<std::size_t>(i), ".jpg"), 96, 400,
                    static_cast<unsigned>(i + 1), 3,
                    {.coding = i % 2 ? test::Coding::Progressive : test::Coding::Baseline});
    f.entries.push_back(test::numbered("p", static_cast<std::size_t>(i), ".jpg"));
  }
  for (const formats::OutputFormat* format : {&formats::bmpFormat(), smallSegments.get(), &formats::jpegFormat()}) {
    std::vector<std::vector<std::uint8_t>> first;
    for (unsigned jobs : {1u, 2u, 8u}) {
      for (unsigned threads : {1u, 3u, 16u}) {
        const std::string label = std::string(format->label()) + " jobs " + std::to_string(jobs) + " threads " +
                                  std::to_string(threads);
        BatchOptions options;
        options.jobs = jobs;
        options.threads = threads;
        options.format = format;
        RecordingHost host;
        ASSERT_EQ(runBatch(host, f.dir.str(), f.entries, Direction::Horizontal, options), BatchOutcome::Written)
            << label << " " << ::testing::PrintToString(host.warnings);
        ASSERT_EQ(host.outputs.size(), 16u) << label;
        const formats::JoinKind made =
            format == &formats::jpegFormat() ? formats::JoinKind::Coefficients : formats::JoinKind::Pixels;
        for (std::size_t k = 0; k < host.outputs.size(); ++k) {
          EXPECT_EQ(host.kinds[k], made) << label << " pair " << k;
          std::vector<std::uint8_t> bytes = test::readFile(test::u8(host.outputs[k]));
          if (first.size() <= k) {
            first.push_back(std::move(bytes));
          } else {
            ASSERT_EQ(bytes, first[k]) << label << " pair " << k;
          }
          fs::remove(test::u8(host.outputs[k]));
        }
      }
    }
  }
}

// The pairs hold their memory until the test lets them go, one by one in
// pair order; after each release exactly the pairs that the rule lets in
// (in pair order, each as soon as it fits beside those decoding, or alone)
// are in, and none before its time: each pair is let in at the release the
// rule says.
TEST(MemoryGate, PairsUnderWayStayWithinTheBudgetAndGoInPairOrder) {
  struct Case {
    std::int64_t budget;
    std::vector<std::int64_t> needs;
  };
  const Case cases[] = {
      {100, {60, 30, 50, 10, 100, 20, 90, 40}},  // 3 would fit beside 0 and 1, but waits for 2
      {100, {150, 10, 10, 200, 10}},             // more than the budget: alone
      {10, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    const std::size_t n = c.needs.size();
    // The rule: after `released` releases, the release at which each pair is let in.
    std::vector<std::size_t> expectedAt(n);
    {
      std::size_t turn = 0;
      std::int64_t used = 0;
      for (std::size_t released = 0; released <= n && turn < n; ++released) {
        if (released > 0) used -= c.needs[released - 1];
        while (turn < n && (used == 0 || used + c.needs[turn] <= c.budget)) {
          used += c.needs[turn];
          expectedAt[turn++] = released;
        }
      }
    }
    MemoryGate gate(c.budget, n);
    std::mutex m;
    std::condition_variable changed;
    std::size_t released = 0;  // pairs let go so far, in pair order
    std::size_t in = 0;
    std::vector<std::size_t> letInAt(n, SIZE_MAX);
    std::int64_t inUse = 0;
    bool overBudget = false;
    {
      std::vector<std::jthread> pairs;
      for (std::size_t k = 0; k < n; ++k) {
        pairs.emplace_back([&, k] {
          ASSERT_TRUE(gate.enter(k, c.needs[k], [] { return false; }));
          {
            std::unique_lock lock(m);
            overBudget = overBudget || (inUse > 0 && inUse + c.needs[k] > c.budget);
            inUse += c.needs[k];
            letInAt[k] = released;
            ++in;
            changed.notify_all();
            changed.wait(lock, [&] { return released > k; });
            inUse -= c.needs[k];
          }
          gate.leave(c.needs[k]);
        });
      }
      for (std::size_t step = 0; step < n; ++step) {
        std::unique_lock lock(m);
        const auto due = static_cast<std::size_t>(std::count_if(expectedAt.begin(), expectedAt.end(),
                                                                [&](std::size_t at) { return at <= step; }));
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return in >= due; }))
            << "release " << step << ": " << in << " of " << due << " pairs in";
        ++released;  // pair `step` goes
        changed.notify_all();
      }
    }
    EXPECT_FALSE(overBudget) << c.budget;
    EXPECT_EQ(letInAt, expectedAt) << c.budget;
  }
  {
    // Pair 1 waits for pair 0, however much room there is.
    MemoryGate gate(100, 2);
    std::atomic<bool> secondIn{false};
    std::jthread second([&] {
      EXPECT_TRUE(gate.enter(1, 1, [] { return false; }));
      secondIn = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(secondIn);
    EXPECT_TRUE(gate.enter(0, 1, [] { return false; }));
  }
  // A pair that is given up on waits no more, and the ones after it go on.
  MemoryGate gate(10, 3);
  ASSERT_TRUE(gate.enter(0, 10, [] { return false; }));
  EXPECT_FALSE(gate.enter(1, 10, [] { return true; }));
  gate.leave(10);
  EXPECT_TRUE(gate.enter(2, 10, [] { return false; }));
}

#ifdef __linux__
// How often each file of `folder` is opened while `work` runs, as the
// kernel tells (inotify): every open the system sees, whoever makes it.
std::map<std::string, int> opensDuring(const fs::path& folder, const std::function<void()>& work) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  // Reads and closes too, so that two opens of one file never come as one
  // (the kernel merges an event into the one before it when they are alike).
  EXPECT_GE(inotify_add_watch(fd, folder.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE), 0) << std::strerror(errno);
  work();
  std::map<std::string, int> opens;
  alignas(inotify_event) char buffer[64 << 10];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if ((event->mask & IN_OPEN) && event->len > 0) ++opens[event->name];
      p += sizeof(inotify_event) + event->len;
    }
  }
  close(fd);
  return opens;
}

// Each photo's header is read once, by the size check, and handed to the
// pair: the pair opens a photo again only for its data, in every format
// and whichever way a JPEG is made.
TEST(Batch, EachPhotoIsOpenedForItsHeaderOnceAndForItsDataOnce) {
  struct Case {
    const formats::OutputFormat* format;
    formats::PixelSize size;  // 48 x 32: whole MCUs, a JPEG is joined; 37 x 29: encoded anew
    test::Coding coding;
    formats::JoinKind kind;
  };
  const Case cases[] = {
      {&formats::bmpFormat(), {37, 29}, test::Coding::Baseline, formats::JoinKind::Pixels},
      {&formats::bmpFormat(), {37, 29}, test::Coding::Progressive, formats::JoinKind::Pixels},
      {&formats::pngFormat(), {37, 29}, test::Coding::Baseline, formats::JoinKind::Pixels},
      {&formats::jpegFormat(), {48, 32}, test::Coding::Baseline, formats::JoinKind::Coefficients},
      {&formats::jpegFormat(), {48, 32}, test::Coding::Progressive, formats::JoinKind::Coefficients},
      {&formats::jpegFormat(), {37, 29}, test::Coding::Baseline, formats::JoinKind::Reencoded},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.format->label()) + " " + std::to_string(c.size.width) + "x" +
                             std::to_string(c.size.height) + (c.coding == test::Coding::Progressive ? " progressive" : "");
    Folder f;
    for (const char* name : {"a.jpg", "b.jpg"}) {
      test::writeJpeg(f.dir.path() / name, c.size.width, c.size.height, name[0] == 'a' ? 1 : 2, 3, {.coding = c.coding});
      f.entries.push_back(name);
    }
    RecordingHost host;
    BatchOptions options;
    options.format = c.format;
    const auto opens = opensDuring(f.dir.path(), [&] {
      EXPECT_EQ(runBatch(host, f.dir.str(), f.entries, Direction::Horizontal, options), BatchOutcome::Written) << what;
    });
    EXPECT_EQ(host.kinds, std::vector<formats::JoinKind>{c.kind}) << what;
    EXPECT_EQ(opens.count("a.jpg") ? opens.at("a.jpg") : 0, 2) << what;
    EXPECT_EQ(opens.count("b.jpg") ? opens.at("b.jpg") : 0, 2) << what;
  }
}

// A dry run reads each photo's header once, a photo refused at its header
// too, and opens nothing else.
TEST(Batch, ADryRunOpensEachPhotoOnce) {
  Folder f;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) f.add(name, 24, 16);
  auto lossless = test::encodeJpeg(test::makePicture(24, 16, 3, 9));
  lossless[test::hostile::segments(lossless, 0xC0).at(0) + 1] = 0xC3;  // SOF3: refused at its header
  test::writeFile(f.dir.path() / "c.jpg", lossless);
  RecordingHost host;
  std::vector<PlannedPair> planned;
  const auto opens = opensDuring(f.dir.path(), [&] {
    EXPECT_EQ(planBatch(host, f.dir.str(), f.entries, Direction::Horizontal, planned), BatchOutcome::Skipped);
  });
  EXPECT_EQ(opens, (std::map<std::string, int>{{"a.jpg", 1}, {"b.jpg", 1}, {"c.jpg", 1}, {"d.jpg", 1}}));
}
#endif

TEST(Batch, StopLeavesOnlyWholeOutputs) {
  Folder f;
  for (int i = 0; i < 12; ++i) f.add(test::numbered("p", i, ".jpg"), 64, 48);
  RecordingHost host;
  host.stopAfterPairs = 2;
  EXPECT_EQ(f.run(host, Direction::Horizontal, 4), BatchOutcome::Stopped);
  EXPECT_EQ(host.written, 2u);
  EXPECT_EQ(host.calls.back(), "finished");
  auto names = f.names();
  EXPECT_EQ(names.size(), 14u) << ::testing::PrintToString(names);  // 12 pictures, 2 outputs, no temporary file
  f.expectMerged("p0.jpg", "p1.jpg");
  f.expectMerged("p2.jpg", "p3.jpg");
}

}  // namespace
}  // namespace orvandi::merge
