// SPDX-License-Identifier: MIT
// What a pair is counted for in the memory gate, against what it allocates.
// This program puts a count beneath the C library's allocator: malloc and
// its kin are replaced by glibc's own, counting the bytes live and the most
// that were (libjpeg's, zlib's and operator new's alike all come through
// here), and refusing, when a test asks, the large allocations that would
// go beyond a limit, as a machine short of memory does. The count is the
// process's, so each measure runs one pair with nothing else under way.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "formats/bmp_writer.h"
#include "formats/jpeg_writer.h"
#include "formats/png_writer.h"
#include "merge/batch.h"
#include "merge/compose.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANDI_OWN_ALLOCATOR 0  // the sanitizer's allocator stands in for malloc
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ORVANDI_OWN_ALLOCATOR 0
#else
#define ORVANDI_OWN_ALLOCATOR 1
#endif
#else
#define ORVANDI_OWN_ALLOCATOR 1
#endif

namespace {

// The probe's state: this program's only globals, as the allocator's are.
std::atomic<std::int64_t> gLive{0};
std::atomic<std::int64_t> gPeak{0};
// Allocations of at least kLarge bytes that would take the live bytes
// beyond this fail (as they would on a machine without that much).
std::atomic<std::int64_t> gLimit{INT64_MAX};
std::atomic<std::int64_t> gRefused{0};  // allocations refused so
constexpr std::size_t kLarge = 64 << 10;

}  // namespace

#if ORVANDI_OWN_ALLOCATOR
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* p);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

bool refused(std::size_t size) {
  if (size < kLarge || gLive.load(std::memory_order_relaxed) + static_cast<std::int64_t>(size) <= gLimit.load()) {
    return false;
  }
  ++gRefused;
  return true;
}

void counted(std::int64_t bytes) {
  const std::int64_t now = gLive.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  for (std::int64_t peak = gPeak.load(std::memory_order_relaxed);
       now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed);) {
  }
}

void* taken(void* p) {
  if (p) counted(static_cast<std::int64_t>(malloc_usable_size(p)));
  return p;
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) { return refused(size) ? nullptr : taken(__libc_malloc(size)); }
void* calloc(std::size_t count, std::size_t size) {
  return refused(count * size) ? nullptr : taken(__libc_calloc(count, size));
}
void* realloc(void* p, std::size_t size) {
  if (refused(size)) return nullptr;
  const auto before = static_cast<std::int64_t>(p ? malloc_usable_size(p) : 0);
  void* q = __libc_realloc(p, size);
  if (!q && size > 0) return nullptr;  // p stays as it was
  counted((q ? static_cast<std::int64_t>(malloc_usable_size(q)) : 0) - before);
  return q;
}
void free(void* p) {
  if (!p) return;
  counted(-static_cast<std::int64_t>(malloc_usable_size(p)));
  __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size) {
  return refused(size) ? nullptr : taken(__libc_memalign(alignment, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* p = memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t size) { return memalign(4096, size); }
void* pvalloc(std::size_t size) { return memalign(4096, (size + 4095) / 4096 * 4096); }
}
#endif

namespace orvandi::merge {
namespace {

namespace fs = std::filesystem;

#if ORVANDI_OWN_ALLOCATOR
#define SKIP_WITHOUT_OWN_ALLOCATOR()
#else
#define SKIP_WITHOUT_OWN_ALLOCATOR() GTEST_SKIP() << "built with a sanitizer, whose allocator stands in for malloc"
#endif

// What the allocator holds beside the pair's own memory: the count is the
// process's (a thread's arena, a stream's buffer), and the pair's figure
// leaves out what is small and fixed (a decompressor's tables, a file's
// name).
constexpr std::int64_t kSlack = 512 << 10;

struct Case {
  const char* name;
  const formats::OutputFormat* format;
  test::Coding coding;
  Direction direction;
  int width, height;  // 1000 x 750 is no whole MCUs: a JPEG is encoded anew
};

// The pair's photos in `dir`, and its job as the batch makes it: the
// headers as the size check read them.
PairJob pairIn(const fs::path& dir, const Case& c) {
  for (unsigned seed : {1u, 2u}) {
    test::writeJpeg(dir / (seed == 1 ? "a.jpg" : "b.jpg"), c.width, c.height, seed, 3, {.coding = c.coding});
  }
  const std::string a = test::utf8(dir / "a.jpg"), b = test::utf8(dir / "b.jpg");
  auto first = formats::readJpegHeader(a), second = formats::readJpegHeader(b);
  EXPECT_TRUE(first && second);
  PairJob job{a, b, test::utf8(dir / (std::string("out") + std::string(c.format->extension()))),
              first->size, c.direction, c.format};
  job.firstHeader = first.value();
  job.secondHeader = second.value();
  return job;
}

// Every format, baseline and progressive, side by side and one above the
// other: the pair is counted for at least what it allocates at its most,
// and for not much more.
TEST(PairMemory, CountedBytesHoldWhatThePairAllocates) {
  SKIP_WITHOUT_OWN_ALLOCATOR();
  std::vector<Case> cases;
  for (test::Coding coding : {test::Coding::Baseline, test::Coding::Progressive}) {
    for (Direction direction : {Direction::Horizontal, Direction::Vertical}) {
      cases.push_back({"bmp", &formats::bmpFormat(), coding, direction, 1024, 768});
      cases.push_back({"png", &formats::pngFormat(), coding, direction, 1024, 768});
      cases.push_back({"jpeg joined", &formats::jpegFormat(), coding, direction, 1024, 768});
      cases.push_back({"jpeg encoded anew", &formats::jpegFormat(), coding, direction, 1000, 750});
    }
  }
  for (const Case& c : cases) {
    const std::string what = std::string(c.name) + (c.coding == test::Coding::Progressive ? ", progressive" : "") +
                             (c.direction == Direction::Horizontal ? ", side by side" : ", one above the other");
    test::TempDir dir;
    const PairJob job = pairIn(dir.path(), c);
    const platform::FileOps ops = platform::FileOps::system();
    ComposeOptions options;
    options.fileOps = &ops;
    // No spare threads: everything on the pair's own.
    struct Measured {
      std::int64_t allocated = 0, counted = 0;
      formats::JoinKind kind = formats::JoinKind::Pixels;
    };
    auto measure = [&](const PairJob& pairJob) {
      MemoryGate own(std::int64_t{1} << 40, 1);  // each pair its own turn
      options.memory = &own;
      const std::int64_t before = gLive.load();
      gPeak = before;
      Measured m;
      ComposedPair pair = composePair(pairJob, options);
      EXPECT_FALSE(pair.failure) << what << ": " << pair.failure->message();
      m.allocated = gPeak.load() - before;
      m.counted = pair.countedBytes;
      m.kind = pair.kind;
      return m;
    };
    const Measured m = measure(job);
    const std::int64_t measured = m.allocated, countedBytes = m.counted;
    EXPECT_EQ(m.kind == formats::JoinKind::Reencoded, std::string(c.name) == "jpeg encoded anew") << what;
    // A join is counted for its pixels too, which the pair falls back to
    // where the join declines (encoded anew from them, as at a quality asked
    // for): it may hold much less than that.
    std::int64_t fallback = 0;
    if (std::string(c.name) == "jpeg joined") {
      PairJob fromPixels = job;
      fromPixels.output.quality = 90;
      fallback = measure(fromPixels).allocated;
    }
    std::printf("%-50s counted %9lld  allocated at most %9lld  (%.2f)  from pixels %9lld\n", what.c_str(),
                static_cast<long long>(countedBytes), static_cast<long long>(measured),
                static_cast<double>(countedBytes) / static_cast<double>(measured), static_cast<long long>(fallback));
    EXPECT_GE(countedBytes, measured - kSlack) << what;
    EXPECT_LE(countedBytes, 2 * std::max(measured, fallback) + kSlack) << what;
  }
}

// Pairs laid out on a larger canvas (a gap, a border, a pad) or with a
// photo scaled: counted for the canvas's rows, the scaler's window and a
// laid-out join's blocks, as for what they allocate.
TEST(PairMemory, LaidOutPairsAreCountedForTheirCanvas) {
  SKIP_WITHOUT_OWN_ALLOCATOR();
  struct LaidOut {
    const char* name;
    const formats::OutputFormat* format;
    Direction direction;
    formats::PixelSize a, b;
    LayoutOptions layout;
    formats::JoinKind kind;
  };
  const LaidOut cases[] = {
      {"bmp padded", &formats::bmpFormat(), Direction::Horizontal, {1024, 768}, {768, 1024},
       {Fit::Pad, Align::Center, 16, 32, {}}, formats::JoinKind::Pixels},
      {"bmp scaled, one above the other", &formats::bmpFormat(), Direction::Vertical, {1024, 768}, {2000, 1500},
       {Fit::Scale, Align::Center, 0, 0, {}}, formats::JoinKind::Pixels},
      {"png scaled", &formats::pngFormat(), Direction::Horizontal, {1024, 768}, {768, 1024},
       {Fit::Scale, Align::Center, 8, 0, {}}, formats::JoinKind::Pixels},
      {"jpeg on the grid", &formats::jpegFormat(), Direction::Horizontal, {1024, 768}, {1024, 768},
       {Fit::Refuse, Align::Center, 16, 32, {}}, formats::JoinKind::Coefficients},
      {"jpeg encoded anew", &formats::jpegFormat(), Direction::Vertical, {1024, 768}, {768, 1024},
       {Fit::Pad, Align::Center, 10, 0, {}}, formats::JoinKind::Reencoded},
  };
  for (const LaidOut& c : cases) {
    test::TempDir dir;
    test::writeJpeg(dir.path() / "a.jpg", c.a.width, c.a.height, 1);
    test::writeJpeg(dir.path() / "b.jpg", c.b.width, c.b.height, 2);
    const std::string a = test::utf8(dir.path() / "a.jpg"), b = test::utf8(dir.path() / "b.jpg");
    auto first = formats::readJpegHeader(a), second = formats::readJpegHeader(b);
    ASSERT_TRUE(first && second);
    PairJob job{a, b, test::utf8(dir.path() / (std::string("out") + std::string(c.format->extension()))),
                first->size, c.direction, c.format};
    job.firstHeader = first.value();
    job.secondHeader = second.value();
    job.layout = c.layout;
    const platform::FileOps ops = platform::FileOps::system();
    MemoryGate gate(std::int64_t{1} << 40, 1);
    ComposeOptions options;
    options.fileOps = &ops;
    options.memory = &gate;
    const std::int64_t before = gLive.load();
    gPeak = before;
    std::int64_t measured = 0, countedBytes = 0;
    {
      ComposedPair pair = composePair(job, options);
      ASSERT_FALSE(pair.failure) << c.name << ": " << pair.failure->message();
      EXPECT_EQ(pair.kind, c.kind) << c.name;
      measured = gPeak.load() - before;
      countedBytes = pair.countedBytes;
    }
    std::printf("%-50s counted %9lld  allocated at most %9lld  (%.2f)\n", c.name,
                static_cast<long long>(countedBytes), static_cast<long long>(measured),
                static_cast<double>(countedBytes) / static_cast<double>(measured));
    EXPECT_GE(countedBytes, measured - kSlack) << c.name;
    EXPECT_LE(countedBytes, 2 * measured + kSlack) << c.name;
  }
}

struct Recorder final : BatchEvents {
  std::vector<std::string> written, skipped, failures;
  BatchOutcome outcome{};
  void warning(const Notice& n) override { failures.push_back(words(n)); }
  void checked(std::size_t, std::size_t) override {}
  void started(std::size_t) override {}
  void pairWritten(const PairWritten& pair) override { written.push_back(pair.outputPath); }
  void pairSkipped(const SkippedPair& pair) override { skipped.push_back(words(pair)); }
  void failed(const Notice& n) override { failures.push_back(words(n)); }
  void finished(BatchOutcome o) override { outcome = o; }
};

// Four pairs of progressive photos, and what one pair allocates at most
// when it has the machine to itself.
struct Batch {
  test::TempDir dir;
  std::vector<std::string> entries;
  std::int64_t pairPeak = 0;

  explicit Batch(const formats::OutputFormat& format) {
    for (unsigned i = 0; i < 8; ++i) {
      entries.push_back(test::numbered("p", i, ".jpg"));
      test::writeJpeg(dir.path() / entries.back(), 512, 384, i + 1, 3, {.coding = test::Coding::Progressive});
    }
    PairJob job{test::utf8(dir.path() / entries[0]), test::utf8(dir.path() / entries[1]),
                test::utf8(dir.path() / "probe"), {512, 384}, Direction::Horizontal, &format};
    const platform::FileOps ops = platform::FileOps::system();
    ComposeOptions options;
    options.fileOps = &ops;
    const std::int64_t before = gLive.load();
    gPeak = before;
    EXPECT_FALSE(composePair(job, options).failure);
    pairPeak = gPeak.load() - before;
  }

  std::int64_t refused = 0;  // allocations refused in the last run

  Recorder run(const formats::OutputFormat& format, unsigned jobs, std::int64_t limit) {
    Recorder recorder;
    BatchOptions options;
    options.jobs = jobs;
    options.threads = 1;  // the pairs' workers alone, as pairPeak was measured
    options.format = &format;
    gRefused = 0;
    gLimit = gLive.load() + limit;
    recorder.outcome = runBatch(recorder, dir.str(), entries, Direction::Horizontal, options);
    gLimit = INT64_MAX;
    refused = gRefused.load();
    return recorder;
  }
};

// Pairs that find no memory beside the others are tried again alone, and
// all are written; a pair that finds none even alone is skipped, named by
// its photos and its need, and the batch goes on with the next.
TEST(PairMemory, APairWithoutItsMemoryIsTriedAloneThenSkipped) {
  SKIP_WITHOUT_OWN_ALLOCATOR();
  for (const formats::OutputFormat* format : {&formats::bmpFormat(), &formats::pngFormat(), &formats::jpegFormat()}) {
    const std::string name(format->label());
    {
      // Room for one pair and a half: four at once do not fit.
      Batch batch(*format);
      Recorder r = batch.run(*format, 4, batch.pairPeak * 3 / 2);
      EXPECT_GT(batch.refused, 0) << name;
      EXPECT_EQ(r.outcome, BatchOutcome::Written) << name << ": " << ::testing::PrintToString(r.skipped) << ::testing::PrintToString(r.failures);
      EXPECT_EQ(r.written.size(), 4u) << name;
    }
    {
      // Room for none.
      Batch batch(*format);
      Recorder r = batch.run(*format, 2, batch.pairPeak / 4);
      EXPECT_EQ(r.outcome, BatchOutcome::Skipped) << name << ": " << ::testing::PrintToString(r.failures);
      EXPECT_TRUE(r.written.empty()) << name;
      ASSERT_EQ(r.skipped.size(), 4u) << name << ": " << ::testing::PrintToString(r.failures);
      EXPECT_NE(r.skipped[1].find("p2.jpg与p3.jpg无法合并：内存不足（这一对约需 "), std::string::npos)
          << name << ": " << r.skipped[1];
      EXPECT_EQ(test::listNames(batch.dir.path()).size(), 8u) << name;  // no output, no temporary file
    }
  }
}

}  // namespace
}  // namespace orvandi::merge
