// SPDX-License-Identifier: MIT
#include "formats/jpeg_decoder.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <functional>

#include "fixtures.h"

namespace orvandi::formats {
namespace {

using test::Coding;
using test::JpegOptions;

std::vector<std::uint8_t> decodeAll(JpegDecoder& decoder, Result<void>& status) {
  const PixelSize size = decoder.size();
  std::vector<std::uint8_t> bgr(static_cast<std::size_t>(size.width) * 3 * size.height);
  std::vector<std::uint8_t*> rows;
  for (int y = 0; y < size.height; ++y) rows.push_back(bgr.data() + static_cast<std::size_t>(y) * size.width * 3);
  // In uneven blocks, as a caller filling output blocks does.
  std::size_t done = 0, block = 1;
  while (done < rows.size() && status) {
    const std::size_t n = std::min(block, rows.size() - done);
    status = decoder.readRows({rows.data() + done, n});
    done += n;
    block = block % 7 + 2;
  }
  return bgr;
}

struct Kind {
  const char* name;
  int width;
  int height;
  int channels;
  JpegOptions options;
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

class DecodeKinds : public ::testing::TestWithParam<Kind> {};

TEST_P(DecodeKinds, EveryPixelAsDjpegDecodesIt) {
  const Kind& kind = GetParam();
  test::TempDir dir;
  const auto path = dir.path() / "photo.jpg";
  test::writeJpeg(path, kind.width, kind.height, 7, kind.channels, kind.options);

  auto header = readJpegHeader(path.string());
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->size, (PixelSize{kind.width, kind.height}));

  auto decoder = JpegDecoder::open(path.string());
  ASSERT_TRUE(decoder) << decoder.error().message();
  auto started = decoder->start(PixelOrder::Bgr);
  ASSERT_TRUE(started) << started.error().message();
  Result<void> status;
  const auto bgr = decodeAll(*decoder, status);
  ASSERT_TRUE(status) << status.error().message();

  const test::Image reference = test::decodeReference(path);
  for (int y = 0; y < kind.height; ++y) {
    for (int x = 0; x < kind.width; ++x) {
      std::uint8_t want[3];
      test::referenceBgr(reference, x, y, want);
      const std::uint8_t* got = bgr.data() + (static_cast<std::size_t>(y) * kind.width + x) * 3;
      ASSERT_TRUE(std::equal(want, want + 3, got)) << "pixel " << x << "," << y;
      if (kind.channels == 1) {
        ASSERT_TRUE(got[0] == got[1] && got[1] == got[2]);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DecodeKinds,
    ::testing::Values(Kind{"baseline420", 37, 29, 3, {}},
                      Kind{"baseline444", 33, 17, 3, {.hSampling = 1, .vSampling = 1}},
                      Kind{"baseline422", 35, 18, 3, {.hSampling = 2, .vSampling = 1}},
                      Kind{"baseline440", 31, 21, 3, {.hSampling = 1, .vSampling = 2}},
                      Kind{"baseline411", 41, 13, 3, {.hSampling = 4, .vSampling = 1}},
                      Kind{"progressive", 45, 30, 3, {.coding = Coding::Progressive}},
                      Kind{"arithmetic", 30, 22, 3, {.coding = Coding::Arithmetic}},
                      Kind{"restarts", 50, 40, 3, {.restartRows = 1}},
                      Kind{"grayscale", 27, 19, 1, {}},
                      Kind{"grayscaleProgressive", 27, 19, 1, {.coding = Coding::Progressive}},
                      Kind{"cmykAdobe", 23, 15, 4, {}},
                      Kind{"ycckAdobe", 23, 15, 4, {.ycck = true}},
                      Kind{"cmykWithoutAdobeMarker", 23, 15, 4, {.adobeMarker = false}},
                      Kind{"cmykProgressive", 17, 9, 4, {.coding = Coding::Progressive}},
                      Kind{"onePixel", 1, 1, 3, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Damaged or foreign files, each made from a valid JPEG.
struct Damage {
  const char* name;
  std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> make;
  const char* step;       // where it fails
  const char* reason;     // part of the library's message
  JpegFault fault;
};

void PrintTo(const Damage& damage, std::ostream* os) { *os << damage.name; }

std::size_t scanStart(const std::vector<std::uint8_t>& jpeg) {
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i;
  }
  return 0;
}

class DamagedFiles : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFiles, FailWithTheFileAndTheReason) {
  const Damage& damage = GetParam();
  test::TempDir dir;
  const auto path = dir.path() / "bad.jpg";
  test::writeFile(path, damage.make(test::encodeJpeg(test::makePicture(64, 48, 3, 3))));

  Error error;
  auto header = readJpegHeader(path.string());
  if (!header) {
    error = header.error();
  } else {
    auto decoder = JpegDecoder::open(path.string());
    Result<void> started = decoder ? decoder->start(PixelOrder::Bgr) : Result<void>(decoder.error());
    if (!started) {
      error = started.error();
    } else {
      Result<void> status;
      decodeAll(*decoder, status);
      ASSERT_FALSE(status) << "a damaged picture decoded without complaint";
      error = status.error();
    }
  }
  EXPECT_EQ(error.file, path.string());
  EXPECT_EQ(error.step, damage.step);
  EXPECT_NE(error.reason.find(damage.reason), std::string::npos) << error.message();
  EXPECT_EQ(error.jpeg, damage.fault) << error.message();
  EXPECT_EQ(error.cause, Cause::None);
}

// The frame header (SOF0) of a valid JPEG changed: `edit` gets the offset of
// its marker.
std::vector<std::uint8_t> withFrameHeader(std::vector<std::uint8_t> j, void (*edit)(std::vector<std::uint8_t>&, std::size_t)) {
  for (std::size_t i = 0; i + 9 < j.size(); ++i) {
    if (j[i] == 0xFF && j[i + 1] == 0xC0) {
      edit(j, i);
      return j;
    }
  }
  return {};
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedFiles,
    ::testing::Values(
        Damage{"empty", [](auto) { return std::vector<std::uint8_t>{}; }, "reading JPEG header", "Empty input file",
               JpegFault::Empty},
        Damage{"notJpeg", [](auto) { return std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0, 0}; },
               "reading JPEG header", "Not a JPEG file", JpegFault::NotJpeg},
        Damage{"headerCut", [](auto j) { j.resize(100); return j; }, "reading JPEG header", "Premature end",
               JpegFault::Truncated},
        Damage{"bodyCut", [](auto j) { j.resize(j.size() * 2 / 3); return j; }, "decoding JPEG data",
               "Premature end of JPEG file", JpegFault::Truncated},
        Damage{"markerInData",
               [](auto j) {
                 const std::size_t at = (scanStart(j) + j.size()) / 2;
                 j[at] = 0xFF, j[at + 1] = 0xD3;  // RST3 in a file without restarts
                 return j;
               },
               "decoding JPEG data", "Corrupt JPEG data", JpegFault::Damaged},
        Damage{"garbageBeforeTheEnd",
               [](auto j) {
                 j.insert(j.end() - 2, {0x12, 0x34, 0x56});  // between the last scan and EOI
                 return j;
               },
               "decoding JPEG data", "extraneous bytes before marker 0xd9", JpegFault::Damaged},
        // Valid kinds of JPEG that libjpeg does not decode, told from damage.
        Damage{"twelveBit",
               [](auto j) { return withFrameHeader(j, [](auto& b, std::size_t at) { b[at + 4] = 12; }); },
               "reading JPEG header", "Unsupported JPEG data precision 12", JpegFault::TwelveBit},
        Damage{"lossless",
               [](auto j) { return withFrameHeader(j, [](auto& b, std::size_t at) { b[at + 1] = 0xC3; }); },
               "reading JPEG header", "SOF type 0xc3", JpegFault::Lossless},
        Damage{"losslessArithmetic",
               [](auto j) { return withFrameHeader(j, [](auto& b, std::size_t at) { b[at + 1] = 0xCB; }); },
               "reading JPEG header", "SOF type 0xcb", JpegFault::Lossless},
        Damage{"hierarchical",  // a DHP marker (the whole picture's size) ahead of the frames
               [](auto j) {
                 return withFrameHeader(j, [](auto& b, std::size_t at) {
                   const std::vector<std::uint8_t> dhp(b.begin() + static_cast<std::ptrdiff_t>(at),
                                                       b.begin() + static_cast<std::ptrdiff_t>(at) + 2 + (b[at + 2] << 8 | b[at + 3]));
                   b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), dhp.begin(), dhp.end());
                   b[at + 1] = 0xDE;
                 });
               },
               "reading JPEG header", "Unsupported marker type 0xde", JpegFault::Hierarchical},
        Damage{"differentialFrame",
               [](auto j) { return withFrameHeader(j, [](auto& b, std::size_t at) { b[at + 1] = 0xC5; }); },
               "reading JPEG header", "SOF type 0xc5", JpegFault::Hierarchical},
        Damage{"heightInDnl",  // height 0: the height comes in a DNL marker after the first scan
               [](auto j) { return withFrameHeader(j, [](auto& b, std::size_t at) { b[at + 5] = b[at + 6] = 0; }); },
               "reading JPEG header", "DNL not supported", JpegFault::Dnl},
        Damage{"widthZero",  // no DNL can give a width: damage
               [](auto j) { return withFrameHeader(j, [](auto& b, std::size_t at) { b[at + 7] = b[at + 8] = 0; }); },
               "reading JPEG header", "Empty JPEG image", JpegFault::Damaged},
        // What djpeg refuses though libjpeg reads the header and the scans.
        Damage{"tableNumber200", [](auto j) { return test::hostile::frameTable(j, 2, 200); },
               "starting JPEG decompression", "Quantization table 0xc8 was not defined", JpegFault::Damaged},
        Damage{"fractionalSampling",
               [](auto) {
                 return test::hostile::fromCoefficients(
                     {48, 16, {{3, 1}, {2, 1}, {2, 1}}, 90, false, [](int, int, int, int k) { return k == 0 ? 5 : 0; }});
               },
               "reading JPEG header", "fractional sampling", JpegFault::Damaged},
        Damage{"twoComponents",
               [](auto) {
                 return test::hostile::fromCoefficients(
                     {16, 16, {{1, 1}, {1, 1}}, 90, false, [](int, int, int, int k) { return k == 0 ? 5 : 0; }});
               },
               "reading JPEG header", "2 components", JpegFault::Damaged},
        Damage{"precisionThree",  // no JPEG has 3 bits
               [](auto j) { return withFrameHeader(j, [](auto& b, std::size_t at) { b[at + 4] = 3; }); },
               "reading JPEG header", "Unsupported JPEG data precision 3", JpegFault::Damaged}),
    [](const auto& info) { return std::string(info.param.name); });

// Decodes `path` with the engine: the pixels, or the failure.
Result<std::vector<std::uint8_t>> decodeFile(const std::filesystem::path& path) {
  auto decoder = JpegDecoder::open(path.string());
  if (!decoder) return decoder.error();
  Result<void> status = decoder->start(PixelOrder::Bgr);
  if (!status) return status.error();
  auto bgr = decodeAll(*decoder, status);
  if (!status) return status.error();
  return bgr;
}

// Whatever djpeg decodes without a warning comes out pixel for pixel the
// same, and whatever it warns about is refused: bytes changed all over the
// compressed data of a baseline and of a progressive photo.
TEST(JpegDecoder, DamagedDataIsRefusedExactlyWhenDjpegWarns) {
  test::TempDir dir;
  const auto path = dir.path() / "damaged.jpg";
  int refused = 0, accepted = 0;
  for (Coding coding : {Coding::Baseline, Coding::Progressive}) {
    const auto whole = test::encodeJpeg(test::makePicture(48, 40, 3, 11), {.coding = coding});
    const std::size_t from = scanStart(whole) + 16;
    for (std::size_t at = from; at + 2 < whole.size(); at += (whole.size() - from) / 40 + 1) {
      auto bytes = whole;
      bytes[at] ^= 0x5A;
      bytes[at + 1] ^= 0x0F;
      test::writeFile(path, bytes);
      const auto reference = test::decodeAsDjpeg(path);
      const auto got = decodeFile(path);
      ASSERT_EQ(got.ok(), reference.has_value()) << "byte " << at << ": " << (got ? "" : got.error().message());
      if (!reference) {
        ++refused;
        continue;
      }
      ++accepted;
      ASSERT_EQ(got.value(), reference->pixels) << "byte " << at;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted, 0);
}

// libjpeg-turbo's Huffman decoder takes a faster path while enough bytes are
// buffered, which passes over an invalid code in silence and reads the end
// of a scan differently: damage that djpeg, reading 4096 bytes at a time,
// judges otherwise than a decoder reading 16 KiB at a time. Each photo is
// checked to still split the two, and the engine must side with djpeg.
TEST(JpegDecoder, DamageGetsDjpegsVerdictAtItsReadSize) {
  // A trailer after the end marker, as motion photos carry their video.
  std::vector<std::uint8_t> trailer(20000);
  for (std::size_t i = 0; i < trailer.size(); ++i) trailer[i] = static_cast<std::uint8_t>(i * 7 + 3);
  auto zerosBeforeTheEnd = [&](int zeros) {
    auto j = test::encodeJpeg(test::makePicture(96, 72, 3, 5));
    j.insert(j.end() - 2, static_cast<std::size_t>(zeros), 0);
    j.insert(j.end(), trailer.begin(), trailer.end());
    return j;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool djpegAccepts;
  };
  auto flipped = test::encodeJpeg(test::makePicture(160, 120, 3, 1));
  flipped[5919] ^= 0x40;  // in the compressed data: a bad Huffman code for djpeg
  const Case cases[] = {
      {"bitFlipped", flipped, false},
      {"threeZerosBeforeTheEndAndATrailer", zerosBeforeTheEnd(3), true},
      {"sevenZerosBeforeTheEndAndATrailer", zerosBeforeTheEnd(7), false},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "photo.jpg";
    test::writeFile(path, c.bytes);
    const auto reference = test::decodeAsDjpeg(path);
    ASSERT_EQ(reference.has_value(), c.djpegAccepts);
    ASSERT_NE(test::decodeInChunks(c.bytes, 16 << 10).has_value(), c.djpegAccepts) << "no longer splits the read sizes";
    const auto got = decodeFile(path);
    ASSERT_EQ(got.ok(), c.djpegAccepts) << (got ? "" : got.error().message());
    if (c.djpegAccepts) {
      EXPECT_EQ(got.value(), reference->pixels);
    } else {
      EXPECT_EQ(got.error().jpeg, JpegFault::Damaged) << got.error().message();
    }
  }
}

#ifndef _WIN32
TEST(JpegDecoder, WhatIsNotAPictureFileIsNamedForWhatItIs) {
  test::TempDir dir;
  const auto fifo = dir.path() / "pipe.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "folder.jpg");
  struct Case {
    std::string path;
    Cause cause;
    const char* reason;
  };
  const Case cases[] = {
      {"/nonexistent/照片.jpg", Cause::NotFound, "No such file or directory"},
      {fifo.string(), Cause::NotAFile, "not a regular file"},  // and no wait for a writer
      {(dir.path() / "folder.jpg").string(), Cause::IsFolder, "Is a directory"},
      // A read that fails is no end of the file: here, memory that is not mapped.
      {"/proc/self/mem", Cause::DiskError, "Input/output error"},
  };
  for (const Case& c : cases) {
    auto header = readJpegHeader(c.path);
    ASSERT_FALSE(header) << c.path;
    EXPECT_EQ(header.error().file, c.path);
    EXPECT_EQ(header.error().cause, c.cause) << c.path << ": " << header.error().message();
    EXPECT_EQ(header.error().reason, c.reason) << c.path;
  }
}
#else
TEST(JpegDecoder, WhatIsNotAPictureFileIsNamedForWhatItIs) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "folder.jpg");
  // A pipe with nobody ever writing into it: opening it must not wait.
  const std::wstring pipeName = L"\\\\.\\pipe\\orvandi-test-" + std::to_wstring(::GetCurrentProcessId());
  const HANDLE pipe = ::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 4, 0, 0, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  struct Case {
    std::string path;
    Cause cause;
  };
  const Case cases[] = {
      {dir.str() + "\\照片.jpg", Cause::NotFound},
      {"C:\\nonexistent-folder\\照片.jpg", Cause::NotFound},
      {test::utf8(pipeName), Cause::NotAFile},
      {"NUL", Cause::NotAFile},  // a device
      {dir.str() + "\\folder.jpg", Cause::IsFolder},
  };
  for (const Case& c : cases) {
    auto header = readJpegHeader(c.path);
    ASSERT_FALSE(header) << c.path;
    EXPECT_EQ(header.error().file, c.path);
    EXPECT_EQ(header.error().cause, c.cause) << c.path << ": " << header.error().message();
    EXPECT_FALSE(header.error().reason.empty()) << c.path;  // the system's own words
  }
  ::CloseHandle(pipe);
}

// Names reach the system in UTF-16, never through the ANSI code page.
TEST(JpegDecoder, ChineseNamesOpen) {
  test::TempDir dir;
  test::writeJpeg(dir.path() / test::u8("照片 1.jpg"), 24, 16);
  auto header = readJpegHeader(dir.str() + "\\照片 1.jpg");
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->size.width, 24);
  EXPECT_EQ(header->size.height, 16);
}
#endif

// A progressive picture's start reads all of its scans: a stop request is
// heeded while it does.
TEST(JpegDecoder, StartGivesUpWhenAskedToStop) {
  test::TempDir dir;
  const auto path = dir.path() / "progressive.jpg";
  test::writeJpeg(path, 64, 48, 3, 3, {.coding = Coding::Progressive});
  auto decoder = JpegDecoder::open(path.string());
  ASSERT_TRUE(decoder);
  int asked = 0;
  auto started = decoder->start(PixelOrder::Bgr, [&] { return ++asked == 3; });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().cause, Cause::Stopped);
  EXPECT_EQ(asked, 3);

  auto again = JpegDecoder::open(path.string());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->start(PixelOrder::Bgr, [] { return false; }));
}

TEST(JpegDecoder, HarmlessWarningsDoNotRefuseAPhoto) {
  test::TempDir dir;
  const auto path = dir.path() / "odd.jpg";
  auto jpeg = test::encodeJpeg(test::makePicture(16, 16, 3, 5));
  ASSERT_EQ(jpeg[6], 'J');  // APP0 "JFIF", version follows the name
  jpeg[11] = 3;             // unknown JFIF major revision
  test::writeFile(path, jpeg);
  auto decoder = JpegDecoder::open(path.string());
  ASSERT_TRUE(decoder) << decoder.error().message();
  ASSERT_TRUE(decoder->start(PixelOrder::Bgr));
  Result<void> status;
  decodeAll(*decoder, status);
  EXPECT_TRUE(status) << status.error().message();
}

}  // namespace
}  // namespace orvandi::formats
