// SPDX-License-Identifier: MIT
// Photos merged as viewers show them: each turned first as its EXIF
// orientation says, in every output format and both directions, the sizes
// compared as shown; a hostile EXIF block reads as upright; upright photos
// come out as they always did.
#include <gtest/gtest.h>

#include <atomic>
#include <zlib.h>

#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "fixtures.h"
#include "formats/bmp_writer.h"
#include "formats/jpeg_writer.h"
#include "formats/orientation.h"
#include "formats/png_writer.h"
#include "merge/batch.h"
#include "merge/compose.h"

namespace orvandi::merge {
namespace {

namespace fs = std::filesystem;
using formats::Orientation;
using formats::PixelSize;
using Bytes = std::vector<std::uint8_t>;

// B, G, R pixels, rows top-down.
struct Picture {
  int width = 0;
  int height = 0;
  Bytes bgr;
  const std::uint8_t* at(int x, int y) const { return bgr.data() + (static_cast<std::size_t>(y) * width + x) * 3; }
};

Picture reference(const fs::path& path) {
  const test::Image image = test::decodeReference(path);
  Picture p{image.width, image.height, Bytes(static_cast<std::size_t>(image.width) * image.height * 3)};
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) test::referenceBgr(image, x, y, p.bgr.data() + (y * p.width + x) * 3);
  }
  return p;
}

// The turns built from three plain ones, apart from the reader's own table:
// a quarter turn clockwise is the transpose mirrored left to right, and so on.
Picture mirrored(const Picture& in, bool leftRight) {
  Picture out = in;
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      const int sx = leftRight ? in.width - 1 - x : x, sy = leftRight ? y : in.height - 1 - y;
      std::memcpy(out.bgr.data() + (y * out.width + x) * 3, in.at(sx, sy), 3);
    }
  }
  return out;
}
Picture transposed(const Picture& in) {
  Picture out{in.height, in.width, Bytes(in.bgr.size())};
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) std::memcpy(out.bgr.data() + (y * out.width + x) * 3, in.at(y, x), 3);
  }
  return out;
}
Picture turned(const Picture& stored, int orientation) {
  switch (orientation) {
    case 2: return mirrored(stored, true);
    case 3: return mirrored(mirrored(stored, true), false);
    case 4: return mirrored(stored, false);
    case 5: return transposed(stored);
    case 6: return mirrored(transposed(stored), true);
    case 7: return mirrored(mirrored(transposed(stored), true), false);
    case 8: return mirrored(transposed(stored), false);
    default: return stored;
  }
}

// Reads an 8-bit RGB PNG as the writer writes it (every filter type).
Picture readPng(const fs::path& path) {
  const Bytes file = test::readFile(path);
  auto get32 = [&](std::size_t at) {
    return std::uint32_t{file[at]} << 24 | std::uint32_t{file[at + 1]} << 16 | std::uint32_t{file[at + 2]} << 8 |
           file[at + 3];
  };
  Picture p;
  Bytes stream;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = get32(at);
    const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    if (type == "IHDR") {
      p.width = static_cast<int>(get32(at + 8));
      p.height = static_cast<int>(get32(at + 12));
      if (file[at + 17] != 2) return {};  // RGB only
    }
    if (type == "IDAT") stream.insert(stream.end(), &file[at + 8], &file[at + 8] + length);
    at += 12 + length;
  }
  const std::size_t rowBytes = static_cast<std::size_t>(p.width) * 3;
  Bytes filtered((rowBytes + 1) * p.height);
  uLongf size = static_cast<uLongf>(filtered.size());
  if (uncompress(filtered.data(), &size, stream.data(), static_cast<uLong>(stream.size())) != Z_OK ||
      size != filtered.size()) {
    return {};
  }
  Bytes rgb(rowBytes * p.height);
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* in = &filtered[y * (rowBytes + 1)];
    std::uint8_t* row = &rgb[y * rowBytes];
    const std::uint8_t* above = y > 0 ? row - rowBytes : nullptr;
    for (std::size_t i = 0; i < rowBytes; ++i) {
      const int a = i >= 3 ? row[i - 3] : 0, b = above ? above[i] : 0, c = above && i >= 3 ? above[i - 3] : 0;
      int predictor = 0;
      switch (in[0]) {
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        case 3: predictor = (a + b) / 2; break;
        case 4: {
          const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: break;
      }
      row[i] = static_cast<std::uint8_t>(in[1 + i] + predictor);
    }
  }
  p.bgr.resize(rgb.size());
  for (std::size_t i = 0; i < rgb.size(); i += 3) p.bgr[i] = rgb[i + 2], p.bgr[i + 1] = rgb[i + 1], p.bgr[i + 2] = rgb[i];
  return p;
}

Picture readOutput(const fs::path& path, const formats::OutputFormat& format) {
  if (&format == &formats::pngFormat()) return readPng(path);
  if (&format == &formats::jpegFormat()) return reference(path);
  const test::Bmp bmp = test::readBmp(path);
  EXPECT_EQ(bmp.fault, "") << path;
  return {bmp.width, bmp.height, bmp.bgr};
}

class Host final : public BatchEvents {
 public:
  std::vector<std::string> warnings;
  std::vector<PairWritten> written;
  void warning(const Notice& notice) override { warnings.push_back(words(notice)); }
  void checked(std::size_t, std::size_t) override {}
  void started(std::size_t) override {}
  void pairWritten(const PairWritten& pair) override { written.push_back(pair); }
  void failed(const Notice& notice) override { warnings.push_back(words(notice)); }
  void pairSkipped(const SkippedPair& pair) override { warnings.push_back(words(pair.why)); }
  void finished(BatchOutcome) override {}
};

BatchOutcome merge(const fs::path& dir, Direction direction, const formats::OutputFormat& format, Host& host,
                   Orientation how = Orientation::Shown, unsigned jobs = 2) {
  BatchOptions options;
  options.format = &format;
  options.orientation = how;
  options.jobs = jobs;
  options.outputFolder = test::utf8(dir / "out");
  return runBatch(host, test::utf8(dir), {"a.jpg", "b.jpg"}, direction, options);
}

// The photo every case turns: stored 21 x 13, sides no whole MCUs, so that
// a turn by a row or a column too many or too few shows.
constexpr PixelSize kStored{21, 13};

struct TurnCase {
  int orientation;
  const formats::OutputFormat* format;
  Direction direction;
  bool withItself;  // else beside an upright photo of the shown size
};

void PrintTo(const TurnCase& c, std::ostream* os) {
  *os << c.orientation << " " << c.format->name() << (c.direction == Direction::Horizontal ? " side by side" : " above")
      << (c.withItself ? " with itself" : " beside an upright one");
}

class TurnedPhotos : public testing::TestWithParam<TurnCase> {};

// Each pixel of the output is that of djpeg's decode of its photo, turned
// as the photo's orientation says (JPEG outputs, encoded anew, within what
// re-encoding changes: a wrong turn moves the picture's content far more).
TEST_P(TurnedPhotos, MergeAsShown) {
  const TurnCase& c = GetParam();
  test::TempDir dir;
  test::writeFile(dir.path() / "a.jpg",
                  test::withExifOrientation(test::encodeJpeg(test::makePicture(kStored.width, kStored.height, 3, 1)),
                                            c.orientation));
  const PixelSize shown = formats::shownSize(kStored, c.orientation);
  if (c.withItself) {
    fs::copy_file(dir.path() / "a.jpg", dir.path() / "b.jpg");
  } else {
    test::writeJpeg(dir.path() / "b.jpg", shown.width, shown.height, 2);
  }
  Host host;
  ASSERT_EQ(merge(dir.path(), c.direction, *c.format, host), BatchOutcome::Written)
      << (host.warnings.empty() ? "" : host.warnings[0]);
  ASSERT_EQ(host.written.size(), 1u);
  const bool upright = c.orientation == 1;
  if (c.format == &formats::jpegFormat() && !upright) {
    EXPECT_EQ(host.written[0].kind, formats::JoinKind::Reencoded);
  }

  const Picture first = turned(reference(dir.path() / "a.jpg"), c.orientation);
  const Picture second = c.withItself ? first : reference(dir.path() / "b.jpg");
  ASSERT_EQ(first.width, shown.width);
  const Picture out = readOutput(host.written[0].outputPath, *c.format);
  const bool side = c.direction == Direction::Horizontal;
  ASSERT_EQ(out.width, side ? 2 * shown.width : shown.width);
  ASSERT_EQ(out.height, side ? shown.height : 2 * shown.height);
  // The mean difference of a colour from the pair composed of these two.
  const auto differenceFrom = [&](const Picture& a, const Picture& b) {
    long difference = 0;
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        const bool inFirst = side ? x < shown.width : y < shown.height;
        const std::uint8_t* want =
            (inFirst ? a : b).at(side && !inFirst ? x - shown.width : x, !side && !inFirst ? y - shown.height : y);
        for (int k = 0; k < 3; ++k) difference += std::abs(int{want[k]} - int{out.at(x, y)[k]});
      }
    }
    return double(difference) / (double(out.width) * out.height * 3);
  };
  if (c.format != &formats::jpegFormat()) {
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        const bool inFirst = side ? x < shown.width : y < shown.height;
        const std::uint8_t* want =
            (inFirst ? first : second).at(side && !inFirst ? x - shown.width : x, !side && !inFirst ? y - shown.height : y);
        ASSERT_TRUE(std::equal(want, want + 3, out.at(x, y))) << "pixel " << x << "," << y;
      }
    }
    return;
  }
  // Encoded anew: near the pair as shown, and much nearer than to the same
  // pair with a photo turned once more (mirrored top to bottom).
  const double right = differenceFrom(first, second);
  const Picture once = mirrored(first, false);
  const double wrong = differenceFrom(once, c.withItself ? once : second);
  EXPECT_LT(right, 16.0);
  EXPECT_LT(right, 0.5 * wrong);
}

std::vector<TurnCase> turnCases() {
  std::vector<TurnCase> cases;
  for (int o = 1; o <= 8; ++o) {
    for (const formats::OutputFormat* f : {&formats::bmpFormat(), &formats::pngFormat(), &formats::jpegFormat()}) {
      for (Direction d : {Direction::Horizontal, Direction::Vertical}) {
        for (bool itself : {true, false}) cases.push_back({o, f, d, itself});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryOrientationFormatAndDirection, TurnedPhotos, testing::ValuesIn(turnCases()),
                         [](const testing::TestParamInfo<TurnCase>& info) {
                           const TurnCase& c = info.param;
                           std::ostringstream name;
                           name << "o" << c.orientation << "_" << c.format->name()
                                << (c.direction == Direction::Horizontal ? "_side" : "_above")
                                << (c.withItself ? "_itself" : "_upright");
                           return name.str();
                         });

// A portrait photo stored landscape with orientation 6 beside a true
// portrait one: merged as shown, the pair is written; as stored, the sizes
// differ, and the photos stay as they are.
TEST(Orientation, StoredKeepsTheOldSizesAndRefusesAPortraitStoredLandscape) {
  test::TempDir dir;
  test::writeFile(dir.path() / "a.jpg", test::withExifOrientation(test::encodeJpeg(test::makePicture(32, 24, 3, 1)), 6));
  test::writeJpeg(dir.path() / "b.jpg", 24, 32, 2);
  for (const formats::OutputFormat* format : {&formats::bmpFormat(), &formats::jpegFormat()}) {
    Host shown, stored;
    EXPECT_EQ(merge(dir.path(), Direction::Horizontal, *format, shown), BatchOutcome::Written);
    EXPECT_EQ(merge(dir.path(), Direction::Horizontal, *format, stored, Orientation::Stored), BatchOutcome::Refused);
    ASSERT_EQ(stored.warnings.size(), 1u);
    EXPECT_NE(stored.warnings[0].find("b.jpg"), std::string::npos) << stored.warnings[0];
    fs::remove_all(dir.path() / "out");
  }
}

// Upright photos (no EXIF, or orientation 1) come out byte for byte as
// merged as stored, in every format: JPEG joins stay lossless.
TEST(Orientation, UprightPhotosComeOutAsStored) {
  for (const formats::OutputFormat* format : {&formats::bmpFormat(), &formats::pngFormat(), &formats::jpegFormat()}) {
    for (Direction direction : {Direction::Horizontal, Direction::Vertical}) {
      test::TempDir dir;
      test::writeFile(dir.path() / "a.jpg", test::withExifOrientation(test::encodeJpeg(test::makePicture(32, 16, 3, 1)), 1));
      test::writeJpeg(dir.path() / "b.jpg", 32, 16, 2);
      Host shown, stored;
      ASSERT_EQ(merge(dir.path(), direction, *format, shown), BatchOutcome::Written);
      const Bytes asShown = test::readFile(shown.written.at(0).outputPath);
      fs::remove_all(dir.path() / "out");
      ASSERT_EQ(merge(dir.path(), direction, *format, stored, Orientation::Stored), BatchOutcome::Written);
      EXPECT_EQ(asShown, test::readFile(stored.written.at(0).outputPath)) << format->name();
      if (format == &formats::jpegFormat()) {
        EXPECT_EQ(shown.written[0].kind, formats::JoinKind::Coefficients);
      }
    }
  }
}

// A photo turned from rows that come later is held whole while it is read:
// its header says so, and only that one.
TEST(Orientation, TheWholePictureCountsInTheMemoryOfTurnsThatNeedIt) {
  test::TempDir dir;
  const Bytes plain = test::encodeJpeg(test::makePicture(40, 24, 3, 1));
  for (int o = 1; o <= 8; ++o) {
    test::writeFile(dir.path() / "a.jpg", test::withExifOrientation(plain, o));
    auto header = formats::readJpegHeader(test::utf8(dir.path() / "a.jpg"));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->orientation, o);
    EXPECT_EQ(header->size, (PixelSize{40, 24}));
    EXPECT_EQ(header->shownSize(), (o >= 5 ? PixelSize{24, 40} : PixelSize{40, 24}));
    EXPECT_EQ(header->turnBytes, o >= 3 ? 40 * 24 * 3 : 0) << o;
  }
}

// ------------------------------------------------- turned in the DCT domain

// A photo's blocks, dequantized: component c's block (x, y) coefficient k
// (natural order) is blocks[c][(y * wide + x) * 64 + k].
struct Dequantized {
  struct Component {
    int wide = 0, tall = 0, h = 0, v = 0;
    std::vector<long> values;
    const long* block(int x, int y) const { return values.data() + (static_cast<std::size_t>(y) * wide + x) * 64; }
    long* block(int x, int y) { return values.data() + (static_cast<std::size_t>(y) * wide + x) * 64; }
  };
  std::vector<Component> components;
};

Dequantized readDequantized(const fs::path& path) {
  const Bytes bytes = test::readFile(path);
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);  // the outputs read here are whole
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
  Dequantized d;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    Dequantized::Component out{static_cast<int>(comp.width_in_blocks), static_cast<int>(comp.height_in_blocks),
                               comp.h_samp_factor, comp.v_samp_factor, {}};
    out.values.resize(static_cast<std::size_t>(out.wide) * out.tall * 64);
    for (int y = 0; y < out.tall; ++y) {
      JBLOCKROW row = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c],
                                                       static_cast<JDIMENSION>(y), 1, FALSE)[0];
      for (int x = 0; x < out.wide; ++x) {
        for (int k = 0; k < 64; ++k) out.block(x, y)[k] = long{row[x][k]} * comp.quant_table->quantval[k];
      }
    }
    d.components.push_back(std::move(out));
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return d;
}

// The three plain turns of a component's blocks, each block's pixels turned
// with it: mirrored, a coefficient of odd frequency across the mirror changes
// sign; transposed, the block is transposed.
Dequantized::Component mirroredBlocks(const Dequantized::Component& in, bool leftRight) {
  Dequantized::Component out = in;
  for (int y = 0; y < in.tall; ++y) {
    for (int x = 0; x < in.wide; ++x) {
      const long* from = leftRight ? in.block(in.wide - 1 - x, y) : in.block(x, in.tall - 1 - y);
      for (int k = 0; k < 64; ++k) {
        const int odd = leftRight ? k % 8 % 2 : k / 8 % 2;
        out.block(x, y)[k] = odd ? -from[k] : from[k];
      }
    }
  }
  return out;
}
Dequantized::Component transposedBlocks(const Dequantized::Component& in) {
  Dequantized::Component out{in.tall, in.wide, in.v, in.h, std::vector<long>(in.values.size())};
  for (int y = 0; y < out.tall; ++y) {
    for (int x = 0; x < out.wide; ++x) {
      for (int k = 0; k < 64; ++k) out.block(x, y)[k] = in.block(y, x)[k % 8 * 8 + k / 8];
    }
  }
  return out;
}
Dequantized::Component turnedBlocks(const Dequantized::Component& c, int orientation) {
  switch (orientation) {
    case 2: return mirroredBlocks(c, true);
    case 3: return mirroredBlocks(mirroredBlocks(c, true), false);
    case 4: return mirroredBlocks(c, false);
    case 5: return transposedBlocks(c);
    case 6: return mirroredBlocks(transposedBlocks(c), true);
    case 7: return mirroredBlocks(mirroredBlocks(transposedBlocks(c), true), false);
    case 8: return mirroredBlocks(transposedBlocks(c), false);
    default: return c;
  }
}

struct DctCase {
  int orientation;
  int h, v;  // the luma's sampling factors, stored
  Direction direction;
  bool withItself;  // else beside an upright photo of the shown size and sampling
};

void PrintTo(const DctCase& c, std::ostream* os) {
  *os << c.orientation << " " << c.h << "x" << c.v << (c.direction == Direction::Horizontal ? " side" : " above")
      << (c.withItself ? " itself" : " upright");
}

class TurnedInTheDctDomain : public testing::TestWithParam<DctCase> {};

// A photo of whole MCUs (48 x 32, 4:2:0, 4:2:2 or 4:4:4) turns without
// loss: every block of the output, dequantized, is the photo's block where
// the turn puts it, turned; the second photo's too, as it is coded (with
// itself) or at the tables' common steps where its tables differ from the
// first one's turned ones (libjpeg's tables are not symmetric). And
// decoded, the output is the photo as shown.
TEST_P(TurnedInTheDctDomain, KeepsEveryCoefficient) {
  const DctCase& c = GetParam();
  test::TempDir dir;
  const PixelSize stored{48, 32};
  const test::JpegOptions sampling{.hSampling = c.h, .vSampling = c.v};
  test::writeFile(dir.path() / "a.jpg",
                  test::withExifOrientation(test::encodeJpeg(test::makePicture(48, 32, 3, 1), sampling), c.orientation));
  const bool transposes = c.orientation >= 5;
  const PixelSize shown = formats::shownSize(stored, c.orientation);
  if (c.withItself) {
    fs::copy_file(dir.path() / "a.jpg", dir.path() / "b.jpg");
  } else {
    test::writeJpeg(dir.path() / "b.jpg", shown.width, shown.height, 2, 3,
                    {.hSampling = transposes ? c.v : c.h, .vSampling = transposes ? c.h : c.v});
  }
  Host host;
  ASSERT_EQ(merge(dir.path(), c.direction, formats::jpegFormat(), host), BatchOutcome::Written)
      << (host.warnings.empty() ? "" : host.warnings[0]);
  EXPECT_EQ(host.written.at(0).kind, formats::JoinKind::Coefficients);

  const Dequantized photo = readDequantized(dir.path() / "a.jpg");
  const Dequantized upright = readDequantized(dir.path() / "b.jpg");
  const Dequantized out = readDequantized(host.written[0].outputPath);
  const bool side = c.direction == Direction::Horizontal;
  ASSERT_EQ(out.components.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const Dequantized::Component want = turnedBlocks(photo.components[k], c.orientation);
    const Dequantized::Component& got = out.components[k];
    ASSERT_EQ(got.h, want.h) << k;
    ASSERT_EQ(got.v, want.v) << k;
    ASSERT_EQ(got.wide, side ? 2 * want.wide : want.wide) << k;
    ASSERT_EQ(got.tall, side ? want.tall : 2 * want.tall) << k;
    for (int y = 0; y < got.tall; ++y) {
      for (int x = 0; x < got.wide; ++x) {
        const bool inFirst = side ? x < want.wide : y < want.tall;
        const int bx = side ? x % want.wide : x, by = side ? y : y % want.tall;
        const long* expected = inFirst || c.withItself ? want.block(bx, by) : upright.components[k].block(bx, by);
        ASSERT_TRUE(std::equal(expected, expected + 64, got.block(x, y))) << "component " << k << " block " << x << "," << y;
      }
    }
  }
  // Decoded: the first photo as shown, within what decoding a coefficient
  // block anew at another position may move (the chroma's smoothing).
  const Picture decoded = reference(host.written[0].outputPath);
  const Picture first = turned(reference(dir.path() / "a.jpg"), c.orientation);
  long difference = 0;
  for (int y = 0; y < shown.height; ++y) {
    for (int x = 0; x < shown.width; ++x) {
      for (int k = 0; k < 3; ++k) difference += std::abs(int{first.at(x, y)[k]} - int{decoded.at(x, y)[k]});
    }
  }
  EXPECT_LT(double(difference) / (shown.width * shown.height * 3), 1.0);
}

std::vector<DctCase> dctCases() {
  std::vector<DctCase> cases;
  for (int o = 1; o <= 8; ++o) {
    for (const auto& [h, v] : {std::pair{2, 2}, std::pair{2, 1}, std::pair{1, 1}}) {
      for (Direction d : {Direction::Horizontal, Direction::Vertical}) {
        for (bool itself : {true, false}) cases.push_back({o, h, v, d, itself});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryOrientationAndSampling, TurnedInTheDctDomain, testing::ValuesIn(dctCases()),
                         [](const testing::TestParamInfo<DctCase>& info) {
                           const DctCase& c = info.param;
                           std::ostringstream name;
                           name << "o" << c.orientation << "_" << c.h << "x" << c.v
                                << (c.direction == Direction::Horizontal ? "_side" : "_above")
                                << (c.withItself ? "_itself" : "_upright");
                           return name.str();
                         });

// A turned photo encoded anew (beside a grey one: no join in the DCT
// domain) is encoded at its sampling and tables as it is shown: across its
// diagonal where the turn swaps the sides (a 4:2:2 photo shown a quarter
// turned is 4:4:0, each table transposed), as they are otherwise. The
// output's header is read by libjpeg as djpeg reads it.
TEST(Orientation, ATurnedPhotoEncodedAnewKeepsItsSamplingAndTablesAsShown) {
  struct Coded {
    std::vector<std::pair<int, int>> sampling;
    std::vector<std::array<UINT16, 64>> tables;  // each component's, natural order
  };
  const auto codedAs = [](const fs::path& path) {
    const Bytes bytes = test::readFile(path);
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);  // the files read here are whole
    jpeg_create_decompress(&cinfo);
    test::MemorySource source;
    test::readFromMemory(&cinfo, source, bytes);
    jpeg_read_header(&cinfo, TRUE);
    Coded coded;
    for (int c = 0; c < cinfo.num_components; ++c) {
      const jpeg_component_info& comp = cinfo.comp_info[c];
      coded.sampling.emplace_back(comp.h_samp_factor, comp.v_samp_factor);
      std::array<UINT16, 64> table{};
      std::copy_n(cinfo.quant_tbl_ptrs[comp.quant_tbl_no]->quantval, 64, table.begin());
      coded.tables.push_back(table);
    }
    jpeg_destroy_decompress(&cinfo);
    return coded;
  };
  const PixelSize stored{60, 36};  // no whole MCUs either way
  for (const auto& [h, v] : {std::pair{2, 1}, std::pair{1, 2}, std::pair{2, 2}}) {
    for (int o = 1; o <= 8; ++o) {
      test::TempDir dir;
      test::writeFile(dir.path() / "a.jpg",
                      test::withExifOrientation(test::encodeJpeg(test::makePicture(stored.width, stored.height, 3, 1),
                                                                 {.quality = 75, .hSampling = h, .vSampling = v}),
                                                o));
      const PixelSize shown = formats::shownSize(stored, o);
      test::writeJpeg(dir.path() / "b.jpg", shown.width, shown.height, 2, 1);
      Host host;
      ASSERT_EQ(merge(dir.path(), Direction::Horizontal, formats::jpegFormat(), host), BatchOutcome::Written)
          << (host.warnings.empty() ? "" : host.warnings[0]);
      ASSERT_EQ(host.written.at(0).kind, formats::JoinKind::Reencoded);
      const Coded photo = codedAs(dir.path() / "a.jpg");
      const Coded out = codedAs(host.written[0].outputPath);
      ASSERT_EQ(out.sampling.size(), 3u);
      const bool across = o >= 5;
      for (std::size_t c = 0; c < 3; ++c) {
        const auto [ph, pv] = photo.sampling[c];
        EXPECT_EQ(out.sampling[c], across ? std::pair(pv, ph) : std::pair(ph, pv))
            << h << "x" << v << " turned by " << o << ", component " << c;
        for (int k = 0; k < 64; ++k) {
          const int from = across ? k % 8 * 8 + k / 8 : k;
          ASSERT_EQ(out.tables[c][k], photo.tables[c][from])
              << h << "x" << v << " turned by " << o << ", component " << c << " step " << k;
        }
      }
    }
  }
}

// The turn in the DCT domain holds wherever jpegtran's -perfect does, the
// oracle: a partial MCU may stay at the right or bottom edge (a transpose
// moves none, a mirror only the edge it mirrors, a quarter turn the side it
// moves), and a one-component photo's MCU is one block whatever its
// sampling factors. Each photo is joined with itself across the side of
// whole MCUs; where jpegtran turns it, every block of the output's first
// photo, dequantized, is jpegtran's; where jpegtran refuses, the photo is
// encoded anew.
TEST(Orientation, TurnsLosslesslyWhereJpegtranPerfectDoes) {
  if (!test::commandOutput("command -v jpegtran")) GTEST_SKIP() << "jpegtran is not installed";
  const char* const operations[] = {"", "-flip horizontal", "-rotate 180", "-flip vertical",
                                    "-transpose", "-rotate 90", "-transverse", "-rotate 270"};
  struct Photo {
    const char* name;
    PixelSize stored;
    int h, v, channels;
    PixelSize mcu;
  };
  const Photo photos[] = {
      {"4:2:0, a partial MCU row at the bottom", {48, 40}, 2, 2, 3, {16, 16}},
      {"4:2:0, a partial MCU column at the right", {40, 48}, 2, 2, 3, {16, 16}},
      {"4:2:2, a partial MCU row at the bottom", {48, 36}, 2, 1, 3, {16, 8}},
      {"grey sampled 2 x 2, no whole 16 x 16 either way", {40, 24}, 2, 2, 1, {8, 8}},
  };
  for (const Photo& p : photos) {
    for (int o = 1; o <= 8; ++o) {
      const std::string what = std::string(p.name) + ", turned by " + std::to_string(o);
      test::TempDir dir;
      const test::JpegOptions options{.hSampling = p.h, .vSampling = p.v, .graySampled = true};
      test::writeFile(dir.path() / "a.jpg",
                      test::withExifOrientation(
                          test::encodeJpeg(test::makePicture(p.stored.width, p.stored.height, p.channels, 1), options),
                          o));
      fs::copy_file(dir.path() / "a.jpg", dir.path() / "b.jpg");
      const auto turned = test::commandOutput("jpegtran -perfect -copy none " + std::string(operations[o - 1]) +
                                              " -outfile " + test::shellQuoted(dir.path() / "t.jpg") + " " +
                                              test::shellQuoted(dir.path() / "a.jpg"));
      const PixelSize shown = formats::shownSize(p.stored, o), mcu = formats::shownSize(p.mcu, o);
      ASSERT_TRUE(shown.width % mcu.width == 0 || shown.height % mcu.height == 0) << what;
      const Direction direction = shown.width % mcu.width == 0 ? Direction::Horizontal : Direction::Vertical;
      Host host;
      ASSERT_EQ(merge(dir.path(), direction, formats::jpegFormat(), host), BatchOutcome::Written) << what;
      if (!turned) {
        EXPECT_EQ(host.written.at(0).kind, formats::JoinKind::Reencoded) << what << ": jpegtran refuses";
        continue;
      }
      ASSERT_EQ(host.written.at(0).kind, formats::JoinKind::Coefficients) << what << ": jpegtran turns it";
      ASSERT_TRUE(test::decodeAsDjpeg(host.written[0].outputPath)) << what << ": djpeg refuses the output";
      const Dequantized want = readDequantized(dir.path() / "t.jpg");
      const Dequantized out = readDequantized(host.written[0].outputPath);
      ASSERT_EQ(out.components.size(), want.components.size()) << what;
      const bool side = direction == Direction::Horizontal;
      for (std::size_t k = 0; k < want.components.size(); ++k) {
        const Dequantized::Component& w = want.components[k];
        const Dequantized::Component& got = out.components[k];
        if (want.components.size() > 1) {  // alone, a component's factors change nothing of its blocks
          ASSERT_EQ(std::pair(got.h, got.v), std::pair(w.h, w.v)) << what << ", component " << k;
        }
        ASSERT_EQ(got.wide, side ? 2 * w.wide : w.wide) << what << ", component " << k;
        ASSERT_EQ(got.tall, side ? w.tall : 2 * w.tall) << what << ", component " << k;
        for (int y = 0; y < w.tall; ++y) {
          for (int x = 0; x < w.wide; ++x) {
            ASSERT_TRUE(std::equal(w.block(x, y), w.block(x, y) + 64, got.block(x, y)))
                << what << ", component " << k << " block " << x << "," << y;
          }
        }
      }
    }
  }
}

// The whole decoded picture that a turn needs goes through the memory gate
// while the pair decodes, beside what the pair takes upright; a mirror row
// by row takes nothing more.
TEST(Orientation, TurnsAskTheGateForTheWholePicture) {
  std::map<int, std::int64_t> counted;
  for (int o : {1, 2, 3, 6}) {
    test::TempDir dir;
    test::writeFile(dir.path() / "a.jpg", test::withExifOrientation(test::encodeJpeg(test::makePicture(40, 24, 3, 1)), o));
    fs::copy_file(dir.path() / "a.jpg", dir.path() / "b.jpg");
    auto header = formats::readJpegHeader(test::utf8(dir.path() / "a.jpg"));
    ASSERT_TRUE(header);
    const platform::FileOps ops = platform::FileOps::system();
    MemoryGate gate(std::int64_t{1} << 30, 1);
    std::atomic<std::int64_t> most{0};  // asked on both lanes' threads
    ComposeOptions options;
    options.fileOps = &ops;
    options.memory = &gate;
    options.abandoned = [&] {
      const std::int64_t now = gate.inUse();
      for (std::int64_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      return false;
    };
    const PairJob job{test::utf8(dir.path() / "a.jpg"), test::utf8(dir.path() / "b.jpg"),
                      test::utf8(dir.path() / "out.bmp"), header->shownSize(), Direction::Horizontal,
                      &formats::bmpFormat()};
    ComposedPair pair = composePair(job, options);
    ASSERT_FALSE(pair.failure) << pair.failure->message();
    EXPECT_EQ(most.load(), pair.countedBytes) << o;
    EXPECT_EQ(gate.inUse(), 0);
    EXPECT_EQ(header->turnBytes, o >= 3 ? 40 * 24 * 3 : 0) << o;
    counted[o] = pair.countedBytes;
  }
  // Of the same shown size: the turn is all that differs.
  for (int o : {2, 3}) EXPECT_EQ(counted[o] - counted[1], o >= 3 ? 2 * 40 * 24 * 3 : 0) << o;
}

// A turned photo of whole MCUs whose last component has no scan (djpeg
// shows it flat) cannot be joined as coded: the join declines, and its
// pixels, turned, are encoded anew; a BMP holds them exactly.
TEST(TurnedInTheDctDomainDeclines, AComponentWithoutAScanTakesThePixels) {
  for (int o : {3, 6}) {
    test::TempDir dir;
    const Bytes plain = test::hostile::cutBeforeScan(
        test::encodeJpeg(test::makePicture(32, 16, 3, 1), {.scanPerComponent = true}), 2);
    test::writeFile(dir.path() / "a.jpg", test::withExifOrientation(plain, o));
    fs::copy_file(dir.path() / "a.jpg", dir.path() / "b.jpg");
    const Picture shown = turned(reference(dir.path() / "a.jpg"), o);
    for (const formats::OutputFormat* format : {&formats::jpegFormat(), &formats::bmpFormat()}) {
      Host host;
      ASSERT_EQ(merge(dir.path(), Direction::Horizontal, *format, host), BatchOutcome::Written)
          << (host.warnings.empty() ? "" : host.warnings[0]);
      EXPECT_EQ(host.written.at(0).kind,
                format == &formats::jpegFormat() ? formats::JoinKind::Reencoded : formats::JoinKind::Pixels);
      const Picture out = readOutput(host.written[0].outputPath, *format);
      ASSERT_EQ(out.width, 2 * shown.width);
      long difference = 0;
      for (int y = 0; y < shown.height; ++y) {
        for (int x = 0; x < shown.width; ++x) {
          for (int k = 0; k < 3; ++k) difference += std::abs(int{shown.at(x, y)[k]} - int{out.at(x, y)[k]});
        }
      }
      if (format == &formats::bmpFormat()) {
        EXPECT_EQ(difference, 0) << o;
      } else {
        EXPECT_LT(double(difference) / (shown.width * shown.height * 3), 6.0) << o;
      }
      fs::remove_all(dir.path() / "out");
    }
  }
}

// A turned photo cut short costs its pair as an upright one does, named, whether
// its rows are mirrored as they come (2) or it is read whole first (6), in
// every format: nothing is left of the pair.
TEST(Orientation, ATurnedPhotoCutShortIsRefusedByName) {
  for (int o : {2, 6}) {
    for (const formats::OutputFormat* format : {&formats::bmpFormat(), &formats::pngFormat(), &formats::jpegFormat()}) {
      test::TempDir dir;
      Bytes photo = test::withExifOrientation(test::encodeJpeg(test::makePicture(48, 32, 3, 1)), o);
      test::writeFile(dir.path() / "b.jpg", photo);
      photo.resize(photo.size() * 3 / 4);
      test::writeFile(dir.path() / "a.jpg", photo);
      Host host;
      EXPECT_EQ(merge(dir.path(), Direction::Vertical, *format, host), BatchOutcome::Skipped) << o;
      ASSERT_EQ(host.warnings.size(), 1u);
      EXPECT_NE(host.warnings[0].find("a.jpg"), std::string::npos) << host.warnings[0];
      EXPECT_TRUE(!fs::exists(dir.path() / "out") || fs::is_empty(dir.path() / "out")) << o << " " << format->name();
    }
  }
}

// A photo whose orientation changes between the size check and its pair
// (its size and coding the same: square, whole MCUs, so that JPEG joins it
// turned in the DCT domain) is skipped as changed, in every format, to
// another side-swapping turn or to upright: neither the old turn nor the
// new one is written.
TEST(Orientation, AChangeAfterTheCheckSkipsThePairAsChanged) {
  const Bytes plain = test::encodeJpeg(test::makePicture(32, 32, 3, 1));
  struct Skips final : BatchEvents {
    std::vector<SkippedPair> skipped;
    std::size_t written = 0;
    void warning(const Notice&) override {}
    void checked(std::size_t, std::size_t) override {}
    void started(std::size_t) override {}
    void pairWritten(const PairWritten&) override { ++written; }
    void failed(const Notice&) override {}
    void pairSkipped(const SkippedPair& pair) override { skipped.push_back(pair); }
    void finished(BatchOutcome) override {}
  };
  for (const formats::OutputFormat* format : {&formats::bmpFormat(), &formats::pngFormat(), &formats::jpegFormat()}) {
    for (const int now : {1, 8}) {
      test::TempDir dir;
      const fs::path a = dir.path() / "a.jpg";
      test::writeFile(a, test::withExifOrientation(plain, 6));
      test::writeJpeg(dir.path() / "b.jpg", 32, 32, 2);
      test::writeJpeg(dir.path() / "c.jpg", 32, 32, 3);
      test::writeJpeg(dir.path() / "d.jpg", 32, 32, 4);
      BatchOptions options;
      options.format = format;
      options.jobs = 1;
      options.outputFolder = test::utf8(dir.path() / "out");
      options.readHeader = [&](const std::string& path) {
        auto header = formats::readJpegHeader(path);
        if (path == test::utf8(a)) test::writeFile(a, test::withExifOrientation(plain, now));
        return header;
      };
      Skips host;
      EXPECT_EQ(runBatch(host, test::utf8(dir.path()), {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}, Direction::Horizontal,
                         options),
                BatchOutcome::Skipped)
          << format->name() << " 6 to " << now;
      ASSERT_EQ(host.skipped.size(), 1u) << format->name() << " 6 to " << now;
      EXPECT_EQ(host.skipped[0].pair, 0u);
      EXPECT_EQ(host.skipped[0].why.kind, Notice::Kind::SizeChanged) << words(host.skipped[0].why);
      EXPECT_EQ(words(host.skipped[0].why), "a.jpg的拍摄方向（EXIF）在检查之后发生了变化！");
      EXPECT_EQ(words(host.skipped[0].why, Language::English), "a.jpg changed its orientation (EXIF) after the check.");
      EXPECT_EQ(host.written, 1u) << "the next pair goes on";
      EXPECT_FALSE(fs::exists(dir.path() / "out" / ("a.jpg-b.jpg" + std::string(format->extension()))));
    }
  }
}

// ------------------------------------------------------------ hostile EXIF

struct ExifCase {
  const char* name;
  Bytes exif;  // the APP1 segment's data
  int orientation;
};

void PrintTo(const ExifCase& c, std::ostream* os) { *os << c.name; }

Bytes le16(unsigned v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kHead{'E', 'x', 'i', 'f', 0, 0};
const Bytes kLittle{'I', 'I', 42, 0};
// One IFD0 entry, little-endian: tag, type, count, value.
Bytes entry(unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
  return cat({le16(tag), le16(type), le32(count), le32(value)});
}
Bytes ifd0(std::initializer_list<Bytes> entries) {
  Bytes table = le16(static_cast<unsigned>(entries.size()));
  for (const Bytes& e : entries) table.insert(table.end(), e.begin(), e.end());
  return cat({table, le32(0)});
}

std::vector<ExifCase> exifCases() {
  const Bytes good = cat({kHead, kLittle, le32(8), ifd0({entry(0x0112, 3, 1, 6)})});
  Bytes cut = good;
  cut.resize(cut.size() - 3);  // the next IFD's offset cut short
  Bytes manyEntries = good;
  manyEntries[6 + 8] = 0xff;  // a count of entries past the block
  return {
      {"aShort", good, 6},
      {"bigEndianLong", cat({kHead, Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 4, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0}}), 8},
      {"aByte", cat({kHead, kLittle, le32(8), ifd0({entry(0x0112, 1, 1, 3)})}), 3},
      {"theFirstOfTwoDecides", cat({kHead, kLittle, le32(8), ifd0({entry(0x0112, 3, 1, 5), entry(0x0112, 3, 1, 7)})}), 5},
      {"afterOtherEntries", cat({kHead, kLittle, le32(8), ifd0({entry(0x010f, 2, 3, 0x414141), entry(0x0112, 3, 1, 2)})}), 2},
      {"zero", cat({kHead, kLittle, le32(8), ifd0({entry(0x0112, 3, 1, 0)})}), 1},
      {"nine", cat({kHead, kLittle, le32(8), ifd0({entry(0x0112, 3, 1, 9)})}), 1},
      {"hugeLong", cat({kHead, kLittle, le32(8), ifd0({entry(0x0112, 4, 1, 0x80000006u)})}), 1},
      {"negativeSShort", cat({kHead, kLittle, le32(8), ifd0({entry(0x0112, 8, 1, 0xfffa)})}), 1},
      {"aRational", cat({kHead, kLittle, le32(8), ifd0({entry(0x0112, 5, 1, 8)})}), 1},
      {"twoValues", cat({kHead, kLittle, le32(8), ifd0({entry(0x0112, 3, 2, 6)})}), 1},
      {"unknownType", cat({kHead, kLittle, le32(8), ifd0({entry(0x0112, 99, 1, 6)})}), 1},
      {"ifdPastTheEnd", cat({kHead, kLittle, le32(0xfffffff0u), ifd0({entry(0x0112, 3, 1, 6)})}), 1},
      {"ifdInsideTheHeader", cat({kHead, kLittle, le32(4), ifd0({entry(0x0112, 3, 1, 6)})}), 1},
      {"entriesPastTheEnd", manyEntries, 1},
      {"cutShort", cut, 1},
      {"noTiffHeader", cat({kHead, Bytes{'I', 'I', 43, 0}, le32(8), ifd0({entry(0x0112, 3, 1, 6)})}), 1},
      {"nothingAfterTheName", kHead, 1},
      {"notExif", cat({Bytes{'E', 'x', 'i', 'f', 0, 1}, kLittle, le32(8), ifd0({entry(0x0112, 3, 1, 6)})}), 1},
  };
}

class HostileOrientation : public testing::TestWithParam<ExifCase> {};

// Read from the block itself, and from a photo that carries it.
TEST_P(HostileOrientation, ReadsTheOrientationOrUpright) {
  const ExifCase& c = GetParam();
  EXPECT_EQ(formats::exifOrientation(c.exif.data(), c.exif.size()), c.orientation);
  test::TempDir dir;
  Bytes jpeg = test::encodeJpeg(test::makePicture(16, 8, 3, 1));
  const std::size_t length = c.exif.size() + 2;
  Bytes segment{0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  segment.insert(segment.end(), c.exif.begin(), c.exif.end());
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  test::writeFile(dir.path() / "a.jpg", jpeg);
  auto header = formats::readJpegHeader(test::utf8(dir.path() / "a.jpg"));
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->orientation, c.orientation);
}

INSTANTIATE_TEST_SUITE_P(Blocks, HostileOrientation, testing::ValuesIn(exifCases()),
                         [](const testing::TestParamInfo<ExifCase>& info) { return std::string(info.param.name); });

// Bytes overwritten anywhere, a few at a time, in a block that points
// further (a second IFD, a value held apart): every read stays inside it
// (the sanitizer builds watch) and gives 1 to 8.
TEST(HostileOrientationBytes, OverwrittenAnywhereNeverReadOutside) {
  const Bytes good = cat({kHead, kLittle, le32(8),
                          ifd0({entry(0x010f, 2, 8, 8 + 2 + 3 * 12 + 4), entry(0x0112, 3, 1, 6), entry(0x8769, 4, 1, 0)}),
                          Bytes{'c', 'a', 'm', 'e', 'r', 'a', 0, 0}});
  std::mt19937 random(7);
  for (int round = 0; round < 4000; ++round) {
    Bytes bytes = good;
    for (int k = 0; k < 1 + round % 4; ++k) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
    bytes.resize(bytes.size() - random() % 3);
    const int o = formats::exifOrientation(bytes.data(), bytes.size());
    ASSERT_TRUE(o >= 1 && o <= 8) << round;
  }
}

}  // namespace
}  // namespace orvandi::merge
