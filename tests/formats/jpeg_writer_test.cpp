// SPDX-License-Identifier: MIT
// The JPEG output, through the composition as a batch drives it: joins in
// the DCT domain compared block by block with the photos' own coefficients,
// the re-encoding fallbacks compared with the exact composition, the
// metadata kept, the limits, damaged photos and stops.
#include "formats/jpeg_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "fixtures.h"
#include "formats/bmp_writer.h"
#include "formats/jpeg_bands.h"
#include "formats/jpeg_io.h"
#include "formats/png_writer.h"
#include "merge/compose.h"
#include "platform/spare_threads.h"

#include <jpeglib.h>

namespace orvandi::formats {
namespace {

namespace fs = std::filesystem;
using merge::ComposedPair;
using merge::Direction;

// What libjpeg reads of a JPEG: its frame and every block of every component.
struct Coefficients {
  struct Component {
    int h = 0, v = 0;
    JDIMENSION wide = 0, tall = 0;  // in blocks
    std::vector<JCOEF> blocks;      // rows of blocks, 64 each, natural order
    std::vector<UINT16> table;
    const JCOEF* at(JDIMENSION x, JDIMENSION y) const { return blocks.data() + (std::size_t{y} * wide + x) * DCTSIZE2; }
  };
  JDIMENSION width = 0, height = 0;
  J_COLOR_SPACE colorSpace = JCS_UNKNOWN;
  bool adobe = false;
  int adobeTransform = 0;
  bool progressive = false, arithmetic = false;
  std::vector<Component> components;
  std::vector<std::pair<int, std::vector<std::uint8_t>>> markers;  // APP1, APP2 and COM
};

struct Reader {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  std::jmp_buf jump;
  ~Reader() { jpeg_destroy_decompress(&cinfo); }
};

bool guardedRead(Reader* r, const std::vector<std::uint8_t>* bytes, Coefficients* out) {
  if (setjmp(r->jump)) return false;
  jpeg_mem_src(&r->cinfo, bytes->data(), static_cast<unsigned long>(bytes->size()));
  jpeg_save_markers(&r->cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_save_markers(&r->cinfo, JPEG_APP0 + 2, 0xffff);
  jpeg_save_markers(&r->cinfo, JPEG_COM, 0xffff);
  jpeg_read_header(&r->cinfo, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&r->cinfo);
  out->width = r->cinfo.image_width;
  out->height = r->cinfo.image_height;
  out->colorSpace = r->cinfo.jpeg_color_space;
  out->adobe = r->cinfo.saw_Adobe_marker;
  out->adobeTransform = r->cinfo.Adobe_transform;
  out->progressive = r->cinfo.progressive_mode;
  out->arithmetic = r->cinfo.arith_code;
  for (int c = 0; c < r->cinfo.num_components; ++c) {
    const jpeg_component_info& comp = r->cinfo.comp_info[c];
    Coefficients::Component k;
    k.h = comp.h_samp_factor;
    k.v = comp.v_samp_factor;
    k.wide = comp.width_in_blocks;
    k.tall = comp.height_in_blocks;
    k.table.assign(comp.quant_table->quantval, comp.quant_table->quantval + DCTSIZE2);
    for (JDIMENSION y = 0; y < k.tall; ++y) {
      JBLOCKARRAY row = (*r->cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&r->cinfo), arrays[c], y,
                                                            1, FALSE);
      const JCOEF* first = row[0][0];
      k.blocks.insert(k.blocks.end(), first, first + std::size_t{k.wide} * DCTSIZE2);
    }
    out->components.push_back(std::move(k));
  }
  for (jpeg_saved_marker_ptr m = r->cinfo.marker_list; m; m = m->next) {
    out->markers.emplace_back(m->marker, std::vector<std::uint8_t>(m->data, m->data + m->data_length));
  }
  jpeg_finish_decompress(&r->cinfo);
  return true;
}

void onError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<Reader*>(cinfo->client_data)->jump, 1);
}

// Reads `path` through libjpeg; any error or warning fails the test.
Coefficients readCoefficients(const fs::path& path) {
  const auto bytes = test::readFile(path);
  auto r = std::make_unique<Reader>();
  r->cinfo.err = jpeg_std_error(&r->err);
  r->err.error_exit = onError;
  r->cinfo.client_data = r.get();
  jpeg_create_decompress(&r->cinfo);
  Coefficients c;
  EXPECT_TRUE(guardedRead(r.get(), &bytes, &c)) << path;
  EXPECT_EQ(r->err.num_warnings, 0) << path;
  return c;
}

// The start-of-frame markers in the file, in order.
std::vector<int> frameMarkers(const fs::path& path) {
  const auto b = test::readFile(path);
  std::vector<int> frames;
  for (std::size_t i = 2; i + 4 <= b.size() && b[i] == 0xFF;) {
    const int marker = b[i + 1];
    if (marker == 0xDA) break;  // the first scan
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      frames.push_back(marker);
    }
    i += 2 + (std::size_t{b[i + 2]} << 8 | b[i + 3]);
  }
  return frames;
}

struct Composed {
  ComposedPair pair;
  fs::path output;
};

Composed compose(const test::TempDir& dir, Direction direction, std::int64_t blockBytes = 1 << 20,
                 std::function<bool()> abandoned = {}, merge::MemoryGate* gate = nullptr,
                 const OutputOptions& chosen = {}) {
  static const platform::FileOps ops = platform::FileOps::system();
  const formats::PixelSize size = [&] {
    auto header = readJpegHeader(test::utf8(dir.path() / "a.jpg"));
    return header ? header->size : formats::PixelSize{};
  }();
  Composed c;
  c.output = dir.path() / "a.jpg-b.jpg.jpg";
  // As stored: a photo's EXIF orientation (a camera's) is kept apart here.
  merge::PairJob job{test::utf8(dir.path() / "a.jpg"), test::utf8(dir.path() / "b.jpg"),
                     test::utf8(c.output), size, direction, &jpegFormat(), formats::Orientation::Stored};
  job.output = chosen;
  merge::ComposeOptions options;
  options.fileOps = &ops;
  platform::SpareThreads spare(4);
  options.spare = &spare;
  options.blockBytes = blockBytes;
  options.abandoned = std::move(abandoned);
  options.memory = gate;
  c.pair = merge::composePair(job, options);
  if (c.pair.file) {
    EXPECT_TRUE(c.pair.file->commit());
  }
  return c;
}

// Peak signal-to-noise ratio of the output's decode against the photos'
// own decodes composed, in dB.
double psnr(const fs::path& output, const fs::path& first, const fs::path& second, Direction direction) {
  const test::Image out = test::decodeReference(output);
  const test::Image a = test::decodeReference(first), b = test::decodeReference(second);
  const bool horizontal = direction == Direction::Horizontal;
  EXPECT_EQ(out.width, horizontal ? 2 * a.width : a.width);
  EXPECT_EQ(out.height, horizontal ? a.height : 2 * a.height);
  double squares = 0;
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const bool inFirst = horizontal ? x < a.width : y < a.height;
      std::uint8_t want[3], got[3];
      test::referenceBgr(inFirst ? a : b, horizontal && !inFirst ? x - a.width : x,
                         !horizontal && !inFirst ? y - a.height : y, want);
      test::referenceBgr(out, x, y, got);
      for (int k = 0; k < 3; ++k) squares += (want[k] - got[k]) * (want[k] - got[k]);
    }
  }
  const double mse = squares / (3.0 * out.width * out.height);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Smooth shapes with a fine grain, as photos have, rather than noise.
test::Image photoLike(int width, int height, int channels, unsigned seed) {
  test::Image img{width, height, channels, {}};
  img.pixels.resize(static_cast<std::size_t>(width) * height * channels);
  unsigned state = seed * 2654435761u;
  std::size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        state = state * 1103515245u + 12345u;
        const double v = 128 + 70 * std::sin((x + 13.0 * seed) / (17.0 + 5 * c)) * std::cos((y + 7.0 * c) / 23.0) +
                         30 * std::sin((x + y) / 41.0 + seed) + static_cast<int>((state >> 16) % 5) - 2;
        img.pixels[i++] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return img;
}

struct Kind {
  const char* name;
  int channels;
  test::JpegOptions options;
};

const Kind kKinds[] = {
    {"420", 3, {.hSampling = 2, .vSampling = 2}},
    {"422", 3, {.hSampling = 2, .vSampling = 1}},
    {"444", 3, {.hSampling = 1, .vSampling = 1}},
    {"gray", 1, {}},
    {"cmyk", 4, {}},
    {"ycck", 4, {.ycck = true}},
};

// Block (x, y) of component c of the composition, taken from the photos'.
void expectBlocksAreThePhotos(const Coefficients& out, const Coefficients& a, const Coefficients& b,
                              Direction direction, const std::string& what) {
  ASSERT_EQ(out.components.size(), a.components.size()) << what;
  for (std::size_t c = 0; c < a.components.size(); ++c) {
    const auto &o = out.components[c], &l = a.components[c], &r = b.components[c];
    ASSERT_EQ(o.h, l.h) << what;
    ASSERT_EQ(o.v, l.v) << what;
    // Each of the output's steps divides both photos' (is their greatest
    // common divisor where their tables differ).
    for (int k = 0; k < DCTSIZE2; ++k) {
      ASSERT_TRUE(o.table[k] && l.table[k] % o.table[k] == 0 && r.table[k] % o.table[k] == 0)
          << what << " component " << c << " step " << k;
      if (l.table == r.table) {
        ASSERT_EQ(o.table[k], l.table[k]) << what;
      }
    }
    const bool horizontal = direction == Direction::Horizontal;
    ASSERT_EQ(o.wide, horizontal ? l.wide + r.wide : l.wide) << what << " component " << c;
    ASSERT_EQ(o.tall, horizontal ? l.tall : l.tall + r.tall) << what << " component " << c;
    for (JDIMENSION y = 0; y < o.tall; ++y) {
      for (JDIMENSION x = 0; x < o.wide; ++x) {
        const bool inFirst = horizontal ? x < l.wide : y < l.tall;
        const JCOEF* want = inFirst ? l.at(x, y) : r.at(horizontal ? x - l.wide : x, horizontal ? y : y - l.tall);
        const std::vector<UINT16>& steps = inFirst ? l.table : r.table;
        const JCOEF* got = o.at(x, y);
        for (int k = 0; k < DCTSIZE2; ++k) {
          ASSERT_EQ(long{want[k]} * steps[k], long{got[k]} * o.table[k])
              << what << " component " << c << " block " << x << "," << y << " coefficient " << k;
        }
      }
    }
  }
}

// Every kind of photo, however coded, joins without loss in both
// directions; the second photo's partial blocks at the far edge stay as
// they were, and the output is baseline Huffman in the first one's colours.
TEST(JpegJoin, CoefficientsAreThePhotosOwn) {
  const test::Coding codings[] = {test::Coding::Baseline, test::Coding::Progressive, test::Coding::Arithmetic};
  for (const Kind& kind : kKinds) {
    for (test::Coding coding : codings) {
      for (Direction direction : {Direction::Horizontal, Direction::Vertical}) {
        const std::string what = std::string(kind.name) + " coding " + std::to_string(static_cast<int>(coding)) +
                                 (direction == Direction::Horizontal ? " side by side" : " one above the other");
        test::TempDir dir;
        // The seam on a whole MCU; the other side ends in partial blocks;
        // tall enough for bands of MCU rows encoded apart, the last one short.
        const bool horizontal = direction == Direction::Horizontal;
        const int width = horizontal ? 48 : 37, height = horizontal ? 197 : 208;
        test::JpegOptions options = kind.options;
        options.coding = coding;
        test::writeJpeg(dir.path() / "a.jpg", width, height, 1, kind.channels, options);
        test::writeJpeg(dir.path() / "b.jpg", width, height, 2, kind.channels, options);
        const Composed c = compose(dir, direction);
        ASSERT_FALSE(c.pair.failure) << what << ": " << c.pair.failure->message();
        EXPECT_EQ(c.pair.kind, JoinKind::Coefficients) << what;
        const Coefficients out = readCoefficients(c.output);
        const Coefficients a = readCoefficients(dir.path() / "a.jpg");
        const Coefficients b = readCoefficients(dir.path() / "b.jpg");
        EXPECT_EQ(out.width, horizontal ? 2u * width : 37u) << what;
        EXPECT_EQ(out.height, horizontal ? 197u : 2u * height) << what;
        EXPECT_EQ(out.colorSpace, a.colorSpace) << what;
        EXPECT_EQ(out.adobe, a.adobe) << what;
        EXPECT_EQ(out.adobeTransform, a.adobeTransform) << what;
        EXPECT_FALSE(out.progressive) << what;
        EXPECT_FALSE(out.arithmetic) << what;
        EXPECT_EQ(frameMarkers(c.output), std::vector<int>{0xC0}) << what;
        expectBlocksAreThePhotos(out, a, b, direction, what);
      }
    }
  }
}

// Photos of a few megapixels, whose coefficient arrays are big enough to
// be mapped for themselves (where the system offers huge pages), join
// without loss as small ones do, read in one scan or in several.
TEST(JpegJoin, PhotosOfSeveralMegapixelsJoinAsSmallOnesDo) {
  for (test::Coding coding : {test::Coding::Baseline, test::Coding::Progressive}) {
    for (Direction direction : {Direction::Horizontal, Direction::Vertical}) {
      const std::string what = std::string(coding == test::Coding::Baseline ? "baseline" : "progressive") +
                               (direction == Direction::Horizontal ? " side by side" : " one above the other");
      test::TempDir dir;
      test::JpegOptions options;
      options.coding = coding;
      options.hSampling = options.vSampling = 1;  // 4:4:4: 6 MiB of luma blocks
      test::writeJpeg(dir.path() / "a.jpg", 2048, 1536, 1, 3, options);
      test::writeJpeg(dir.path() / "b.jpg", 2048, 1536, 2, 3, options);
      ASSERT_GE(2048u * 1536u / DCTSIZE2 * sizeof(JBLOCK), ZeroedMemory::kMappedFrom);
      const Composed c = compose(dir, direction);
      ASSERT_FALSE(c.pair.failure) << what << ": " << c.pair.failure->message();
      EXPECT_EQ(c.pair.kind, JoinKind::Coefficients) << what;
      expectBlocksAreThePhotos(readCoefficients(c.output), readCoefficients(dir.path() / "a.jpg"),
                               readCoefficients(dir.path() / "b.jpg"), direction, what);
    }
  }
}

// Photos of 4000 x 3000 at 4:2:0 join without loss side by side but not
// one above the other (3000 is not a multiple of 16); a 4:4:4 pair of
// such a height does, and its output stays about the photos' size.
TEST(JpegJoin, TheSeamMustFallOnAnMcu) {
  struct Case {
    int width, height, h, v;
    Direction direction;
    JoinKind kind;
  };
  const Case cases[] = {
      {400, 120, 2, 2, Direction::Horizontal, JoinKind::Coefficients},
      {400, 120, 2, 2, Direction::Vertical, JoinKind::Reencoded},   // 120 = 7.5 MCUs
      {400, 120, 1, 1, Direction::Vertical, JoinKind::Coefficients},
      {404, 120, 1, 1, Direction::Horizontal, JoinKind::Reencoded},  // 404 = 50.5 blocks
  };
  for (const Case& k : cases) {
    test::TempDir dir;
    const test::JpegOptions options{.quality = 92, .hSampling = k.h, .vSampling = k.v};
    test::writeFile(dir.path() / "a.jpg", test::encodeJpeg(photoLike(k.width, k.height, 3, 1), options));
    test::writeFile(dir.path() / "b.jpg", test::encodeJpeg(photoLike(k.width, k.height, 3, 2), options));
    const Composed c = compose(dir, k.direction);
    ASSERT_FALSE(c.pair.failure) << c.pair.failure->message();
    EXPECT_EQ(c.pair.kind, k.kind) << k.width << " x " << k.height << " at " << k.h << "x" << k.v;
    const auto photos = fs::file_size(dir.path() / "a.jpg") + fs::file_size(dir.path() / "b.jpg");
    if (k.kind == JoinKind::Coefficients) {
      EXPECT_LE(fs::file_size(c.output), photos * 103 / 100) << k.width << " x " << k.height;
      expectBlocksAreThePhotos(readCoefficients(c.output), readCoefficients(dir.path() / "a.jpg"),
                               readCoefficients(dir.path() / "b.jpg"), k.direction, "aligned");
    } else {
      EXPECT_GE(psnr(c.output, dir.path() / "a.jpg", dir.path() / "b.jpg", k.direction), 35.0);
    }
  }
}

// Photos whose tables differ: the first photo's blocks are its own, the
// second one's are brought to the first one's tables, close to its pixels.
// Photos whose tables differ join without loss by default: the output's
// steps are the greatest common divisors of the photos' steps, and every
// block, dequantized, is the photo's; each photo's partial blocks stay.
// Photos whose coefficients would leave baseline's range at those steps
// are encoded anew.
TEST(JpegJoin, PhotosOfOtherTablesStayExactAtTheirCommonSteps) {
  struct Case {
    int firstQuality, secondQuality;
    int h, v;
  };
  const Case cases[] = {{90, 75, 2, 2}, {75, 90, 2, 1}, {95, 50, 1, 1}, {80, 80, 2, 2}};
  for (const Case& k : cases) {
    for (Direction direction : {Direction::Horizontal, Direction::Vertical}) {
      const std::string what = std::to_string(k.firstQuality) + " + " + std::to_string(k.secondQuality) +
                               (direction == Direction::Horizontal ? " side by side" : " one above the other");
      test::TempDir dir;
      const int width = direction == Direction::Horizontal ? 96 : 93, height = direction == Direction::Horizontal ? 61 : 64;
      test::writeFile(dir.path() / "a.jpg", test::encodeJpeg(photoLike(width, height, 3, 1),
                                                             {.quality = k.firstQuality, .hSampling = k.h, .vSampling = k.v}));
      test::writeFile(dir.path() / "b.jpg",
                      test::encodeJpeg(photoLike(width, height, 3, 2), {.quality = k.secondQuality, .hSampling = k.h,
                                                                        .vSampling = k.v, .coding = test::Coding::Progressive}));
      const Composed c = compose(dir, direction);
      ASSERT_FALSE(c.pair.failure) << c.pair.failure->message();
      EXPECT_EQ(c.pair.kind, JoinKind::Coefficients) << what;
      expectBlocksAreThePhotos(readCoefficients(c.output), readCoefficients(dir.path() / "a.jpg"),
                               readCoefficients(dir.path() / "b.jpg"), direction, what);
    }
  }
  // Sharp noise at quality 100 beside quality 75: at steps of 1 the second
  // photo's coefficients go beyond what baseline coding holds.
  test::TempDir dir;
  test::writeFile(dir.path() / "a.jpg", test::encodeJpeg(test::makePicture(64, 48, 3, 1), {.quality = 100}));
  test::writeFile(dir.path() / "b.jpg", test::encodeJpeg(test::makePicture(64, 48, 3, 2), {.quality = 75}));
  const Composed c = compose(dir, Direction::Horizontal);
  ASSERT_FALSE(c.pair.failure) << c.pair.failure->message();
  EXPECT_NE(c.pair.kind, JoinKind::Requantized);
  EXPECT_TRUE(test::decodeAsDjpeg(c.output));
}

// The exact join is jpegtran's drop without -trim: onto a canvas of the
// joined size made from the first photo (-crop with f fills the rest), the
// second one dropped where it goes gives the same tables (the common
// divisors) and, block by block, the same coefficients.
TEST(JpegJoin, TheExactJoinIsJpegtransDrop) {
#ifdef _WIN32
  GTEST_SKIP() << "jpegtran is the Linux stage's";
#else
  if (std::system("command -v jpegtran >/dev/null 2>&1") != 0) GTEST_SKIP() << "jpegtran is not installed";
  struct Case {
    int firstQuality, secondQuality, h, v;
    Direction direction;
  };
  const Case cases[] = {{90, 75, 2, 2, Direction::Horizontal}, {75, 92, 2, 1, Direction::Vertical},
                        {85, 60, 1, 1, Direction::Horizontal}};
  for (const Case& k : cases) {
    test::TempDir dir;
    const int width = 96, height = 64;
    test::writeFile(dir.path() / "a.jpg", test::encodeJpeg(photoLike(width, height, 3, 1),
                                                           {.quality = k.firstQuality, .hSampling = k.h, .vSampling = k.v}));
    test::writeFile(dir.path() / "b.jpg", test::encodeJpeg(photoLike(width, height, 3, 2),
                                                           {.quality = k.secondQuality, .hSampling = k.h, .vSampling = k.v}));
    const Composed c = compose(dir, k.direction);
    ASSERT_FALSE(c.pair.failure) << c.pair.failure->message();
    ASSERT_EQ(c.pair.kind, JoinKind::Coefficients);
    const bool side = k.direction == Direction::Horizontal;
    const auto quoted = [&](const char* name) { return " '" + (dir.path() / name).string() + "'"; };
    std::ostringstream canvas, drop;
    canvas << "jpegtran -crop " << (side ? 2 * width : width) << "x" << (side ? height : 2 * height) << "f+0+0"
           << quoted("a.jpg") << " >" << quoted("canvas.jpg");
    drop << "jpegtran -drop +" << (side ? width : 0) << "+" << (side ? 0 : height) << quoted("b.jpg")
         << quoted("canvas.jpg") << " >" << quoted("drop.jpg");
    ASSERT_EQ(std::system(canvas.str().c_str()), 0) << canvas.str();
    ASSERT_EQ(std::system(drop.str().c_str()), 0) << drop.str();
    const Coefficients ours = readCoefficients(c.output), theirs = readCoefficients(dir.path() / "drop.jpg");
    ASSERT_EQ(ours.components.size(), theirs.components.size());
    for (std::size_t n = 0; n < ours.components.size(); ++n) {
      const auto &o = ours.components[n], &t = theirs.components[n];
      EXPECT_EQ(o.table, t.table) << "component " << n;
      ASSERT_EQ(o.wide, t.wide);
      ASSERT_EQ(o.tall, t.tall);
      for (JDIMENSION y = 0; y < o.tall; ++y) {
        for (JDIMENSION x = 0; x < o.wide; ++x) {
          ASSERT_TRUE(std::equal(o.at(x, y), o.at(x, y) + DCTSIZE2, t.at(x, y)))
              << k.firstQuality << " + " << k.secondQuality << " component " << n << " block " << x << "," << y;
        }
      }
    }
  }
#endif
}

// The steps of each quality are libjpeg's own, as cjpeg writes them for
// baseline coding (the lowest qualities held at 255): read off the DQT
// segments of its output, where they stand in zigzag order, 8 bits each.
TEST(QualitySteps, AreWhatCjpegWritesForBaselineCoding) {
#ifdef _WIN32
  GTEST_SKIP() << "cjpeg is the Linux stage's";
#else
  test::TempDir dir;
  std::vector<std::uint8_t> ppm{'P', '6', '\n', '8', ' ', '8', '\n', '2', '5', '5', '\n'};
  for (int k = 0; k < 8 * 8 * 3; ++k) ppm.push_back(static_cast<std::uint8_t>(k * 7));
  test::writeFile(dir.path() / "in.ppm", ppm);
  // Where the k-th step of the zigzag stands in rows of 8: the diagonals in
  // turn, down the odd ones and up the even ones.
  std::array<int, DCTSIZE2> natural{};
  for (int d = 0, k = 0; d < 2 * DCTSIZE - 1; ++d) {
    const int first = std::max(0, d - (DCTSIZE - 1)), last = std::min(d, DCTSIZE - 1);
    for (int n = 0; n <= last - first; ++n) {
      const int row = d % 2 == 1 ? first + n : last - n;
      natural[static_cast<std::size_t>(k++)] = row * DCTSIZE + (d - row);
    }
  }
  for (const int quality : {1, 10, 25, 50, 75, 90, 100}) {
    SCOPED_TRACE(quality);
    const auto written = test::commandOutput("cjpeg -baseline -quality " + std::to_string(quality) + " " +
                                             test::shellQuoted(dir.path() / "in.ppm"));
    if (!written) GTEST_SKIP() << "cjpeg is not installed";
    const auto* b = reinterpret_cast<const unsigned char*>(written->data());
    const std::size_t size = written->size();
    QuantSteps tables{};
    int found = 0;
    for (std::size_t i = 2; i + 4 <= size && b[i] == 0xFF && b[i + 1] != 0xDA;) {
      const std::size_t end = i + 2 + (std::size_t{b[i + 2]} << 8 | b[i + 3]);
      for (std::size_t j = i + 4; b[i + 1] == 0xDB && j + 1 + DCTSIZE2 <= end; j += 1 + DCTSIZE2) {
        ASSERT_EQ(b[j] >> 4, 0) << "16-bit steps";
        ASSERT_LT(b[j] & 15, 2);
        for (int k = 0; k < DCTSIZE2; ++k) {
          tables[b[j] & 15][static_cast<std::size_t>(natural[static_cast<std::size_t>(k)])] = b[j + 1 + k];
        }
        ++found;
      }
      i = end;
    }
    ASSERT_EQ(found, 2);
    auto steps = qualitySteps(quality, "out.jpg");
    ASSERT_TRUE(steps) << steps.error().message();
    EXPECT_EQ((*steps)[0], tables[0]);
    EXPECT_EQ((*steps)[1], tables[1]);
  }
#endif
}

TEST(JpegJoin, TheSecondPhotoIsRequantizedToTheFirstOnesTables) {
  for (Direction direction : {Direction::Horizontal, Direction::Vertical}) {
    for (int secondQuality : {75, 97}) {
      test::TempDir dir;
      test::writeFile(dir.path() / "a.jpg", test::encodeJpeg(photoLike(96, 64, 3, 1), {.quality = 90}));
      test::writeFile(dir.path() / "b.jpg",
                      test::encodeJpeg(photoLike(96, 64, 3, 2), {.quality = secondQuality, .coding = test::Coding::Progressive}));
      const Composed c = compose(dir, direction, 1 << 20, {}, nullptr, {.requantize = true});
      ASSERT_FALSE(c.pair.failure) << c.pair.failure->message();
      EXPECT_EQ(c.pair.kind, JoinKind::Requantized);
      const Coefficients out = readCoefficients(c.output), a = readCoefficients(dir.path() / "a.jpg");
      for (std::size_t k = 0; k < a.components.size(); ++k) {
        EXPECT_EQ(out.components[k].table, a.components[k].table);
        EXPECT_TRUE(std::equal(a.components[k].blocks.begin(), a.components[k].blocks.begin() + DCTSIZE2 * a.components[k].wide,
                               out.components[k].blocks.begin()));
      }
      EXPECT_GE(psnr(c.output, dir.path() / "a.jpg", dir.path() / "b.jpg", direction), 35.0)
          << "second photo at quality " << secondQuality;
      // Each of the second photo's coefficients brought to the nearest step
      // of the first one's table, halves away from zero: truncating instead
      // would give smaller values all over.
      const Coefficients b = readCoefficients(dir.path() / "b.jpg");
      const bool horizontal = direction == Direction::Horizontal;
      int rounded = 0;
      for (std::size_t k = 0; k < b.components.size(); ++k) {
        const auto &o = out.components[k], &from = b.components[k];
        for (JDIMENSION y = 0; y < from.tall; ++y) {
          for (JDIMENSION x = 0; x < from.wide; ++x) {
            const JCOEF* in = from.at(x, y);
            const JCOEF* got = o.at(horizontal ? x + a.components[k].wide : x, horizontal ? y : y + a.components[k].tall);
            for (int i = 0; i < DCTSIZE2; ++i) {
              const long v = long{in[i]} * from.table[i], q = a.components[k].table[i];
              const long want = v >= 0 ? (v + q / 2) / q : -((-v + q / 2) / q);
              ASSERT_EQ(got[i], want) << "component " << k << " block " << x << "," << y << " coefficient " << i;
              if (want != v / q) ++rounded;
            }
          }
        }
      }
      EXPECT_GT(rounded, 100) << "too few coefficients to tell rounding from truncation";
    }
  }
}

// Where the blocks cannot be kept, the decoded rows are encoded anew at the
// first photo's tables and sampling, through one large block and through
// blocks of a few rows.
TEST(JpegJoin, OtherPairsAreEncodedAnewCloseToTheComposition) {
  struct Case {
    const char* name;
    int width;
    int firstChannels, secondChannels;
    test::JpegOptions first, second;
    int outputComponents;
  };
  const Case cases[] = {
      {"seam inside an MCU", 90, 3, 3, {.hSampling = 2, .vSampling = 2}, {.hSampling = 2, .vSampling = 2}, 3},
      {"sampling differs", 96, 3, 3, {.hSampling = 2, .vSampling = 1}, {.hSampling = 1, .vSampling = 1}, 3},
      {"colour and grey", 96, 3, 1, {.hSampling = 2, .vSampling = 2}, {}, 3},
      {"grey and colour", 96, 1, 3, {}, {.coding = test::Coding::Arithmetic}, 3},
      {"grey inside a block", 92, 1, 1, {}, {.coding = test::Coding::Progressive}, 1},
      {"cmyk inside a block", 92, 4, 4, {}, {}, 3},
  };
  for (const Case& k : cases) {
    for (Direction direction : {Direction::Horizontal, Direction::Vertical}) {
      for (std::int64_t blockBytes : {std::int64_t{1} << 20, std::int64_t{3 * 3 * 2 * 96}}) {
        const std::string what = std::string(k.name) + (direction == Direction::Horizontal ? " side by side" : " above") +
                                 " blocks of " + std::to_string(blockBytes);
        test::TempDir dir;
        const int height = direction == Direction::Horizontal ? 64 : 61;
        test::writeFile(dir.path() / "a.jpg", test::encodeJpeg(photoLike(k.width, height, k.firstChannels, 1), k.first));
        test::writeFile(dir.path() / "b.jpg", test::encodeJpeg(photoLike(k.width, height, k.secondChannels, 2), k.second));
        const Composed c = compose(dir, direction, blockBytes);
        ASSERT_FALSE(c.pair.failure) << what << ": " << c.pair.failure->message();
        EXPECT_EQ(c.pair.kind, JoinKind::Reencoded) << what;
        EXPECT_GE(psnr(c.output, dir.path() / "a.jpg", dir.path() / "b.jpg", direction), 35.0) << what;
        const Coefficients out = readCoefficients(c.output), a = readCoefficients(dir.path() / "a.jpg");
        ASSERT_EQ(out.components.size(), static_cast<std::size_t>(k.outputComponents)) << what;
        EXPECT_EQ(frameMarkers(c.output), std::vector<int>{0xC0}) << what;
        for (std::size_t i = 0; i < out.components.size(); ++i) {
          const std::size_t like = std::min(i, a.components.size() - 1);
          EXPECT_EQ(out.components[i].table, a.components[like].table) << what << " component " << i;
          if (a.components.size() >= 3) {
            EXPECT_EQ(out.components[i].h, a.components[i].h) << what;
            EXPECT_EQ(out.components[i].v, a.components[i].v) << what;
          }
        }
      }
    }
  }
}

// A JPEG's bytes with APP segments put in after SOI.
std::vector<std::uint8_t> withSegments(const std::vector<std::uint8_t>& jpeg,
                                       const std::vector<std::pair<int, std::vector<std::uint8_t>>>& segments) {
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  for (const auto& [marker, data] : segments) {
    const std::size_t length = data.size() + 2;
    out.insert(out.end(), {0xFF, static_cast<std::uint8_t>(marker), static_cast<std::uint8_t>(length >> 8),
                           static_cast<std::uint8_t>(length)});
    out.insert(out.end(), data.begin(), data.end());
  }
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// A camera's EXIF block, little-endian: IFD0 (orientation, the Exif IFD),
// the Exif IFD (the pixel sizes, as LONGs) and IFD1 with a thumbnail at the end.
std::vector<std::uint8_t> cameraExif(std::uint16_t orientation, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> t{'E', 'x', 'i', 'f', 0, 0};  // the offsets count from the TIFF header after it
  auto u16 = [&](std::uint32_t v) { t.insert(t.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xffff); u16(v >> 16); };
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    u16(tag), u16(type), u32(1);
    if (type == 3) u16(value), u16(0); else u32(value);
  };
  t.insert(t.end(), {'I', 'I', 42, 0});
  u32(8);
  // IFD0 at 8: 2 entries, next IFD at 8 + 2 + 24 + 4 = 38 + Exif IFD (2 + 24 + 4 = 30) = 68
  u16(2), entry(0x0112, 3, orientation), entry(0x8769, 4, 38), u32(68);
  // Exif IFD at 38
  u16(2), entry(0xa002, 4, width), entry(0xa003, 4, height), u32(0);
  // IFD1 at 68: the thumbnail's place and length; thumbnail at 68 + 30 = 98
  u16(2), entry(0x0201, 4, 98), entry(0x0202, 4, 6), u32(0);
  t.insert(t.end(), {0xFF, 0xD8, 't', 'h', 0xFF, 0xD9});
  return t;
}

std::uint32_t le32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

// The first photo's ICC profile and comment are kept as they were; its EXIF
// is kept upright, with the joined size and without the thumbnail, which
// shows the first photo alone; the second photo's metadata is not taken.
TEST(JpegJoin, KeepsTheFirstPhotosProfileAndUprightExif) {
  std::vector<std::uint8_t> icc1{'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 2};
  std::vector<std::uint8_t> icc2 = icc1;
  icc2[12] = 2;
  icc1.insert(icc1.end(), 300, 0x41);
  icc2.insert(icc2.end(), 100, 0x42);
  const std::vector<std::uint8_t> comment{'h', 'i'};
  const std::vector<std::uint8_t> xmp{'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e', '.', 'c',
                                      'o', 'm', '/', 'x', 'a', 'p', '/', '1', '.', '0', '/', 0, '<', 'x', '/', '>'};
  for (int width : {64, 60}) {  // joined losslessly, and encoded anew
    test::TempDir dir;
    const auto plain = test::encodeJpeg(photoLike(width, 48, 3, 1));
    test::writeFile(dir.path() / "a.jpg", withSegments(plain, {{JPEG_APP0 + 1, cameraExif(6, width, 48)},
                                                               {JPEG_APP0 + 1, xmp},
                                                               {JPEG_APP0 + 2, icc1},
                                                               {JPEG_APP0 + 2, icc2},
                                                               {JPEG_COM, comment}}));
    test::writeFile(dir.path() / "b.jpg",
                    withSegments(test::encodeJpeg(photoLike(width, 48, 3, 2)), {{JPEG_COM, {'b'}}}));
    const Composed c = compose(dir, Direction::Horizontal);
    ASSERT_FALSE(c.pair.failure) << c.pair.failure->message();
    EXPECT_EQ(c.pair.kind, width == 64 ? JoinKind::Coefficients : JoinKind::Reencoded);
    const Coefficients out = readCoefficients(c.output);
    ASSERT_EQ(out.markers.size(), 4u) << "EXIF, two ICC chunks, the comment: no XMP";
    EXPECT_EQ(out.markers[1], std::make_pair(JPEG_APP0 + 2, icc1));
    EXPECT_EQ(out.markers[2], std::make_pair(JPEG_APP0 + 2, icc2));
    EXPECT_EQ(out.markers[3], std::make_pair(int{JPEG_COM}, comment));
    const auto& exif = out.markers[0].second;
    ASSERT_EQ(out.markers[0].first, JPEG_APP0 + 1);
    ASSERT_EQ(exif.size(), 6u + 98) << "the thumbnail is cut off";
    const std::size_t t = 6;
    EXPECT_EQ(exif[t + 8 + 2 + 8], 1) << "orientation upright";
    EXPECT_EQ(le32At(exif, t + 8 + 2 + 24), 0u) << "IFD1 unlinked";
    EXPECT_EQ(le32At(exif, t + 38 + 2 + 8), 2u * width) << "PixelXDimension";
    EXPECT_EQ(le32At(exif, t + 38 + 2 + 12 + 8), 48u) << "PixelYDimension";
  }
}

TEST(JpegJoin, ExifThatCannotBeReadIsDropped) {
  const auto good = cameraExif(8, 10, 10);
  EXPECT_FALSE(exifForJoin(good.data(), good.size(), 20, 10).empty());
  for (std::size_t cut : {std::size_t{5}, std::size_t{12}, std::size_t{20}, std::size_t{40}}) {
    EXPECT_TRUE(exifForJoin(good.data(), cut, 20, 10).empty()) << cut;
  }
  auto badOrder = good;
  badOrder[6] = 'X';
  EXPECT_TRUE(exifForJoin(badOrder.data(), badOrder.size(), 20, 10).empty());
}

// More than libjpeg's 65,500 pixels a side is refused before anything is
// written, naming the output.
TEST(JpegJoin, RefusesJoinsWiderThanJpegAllows) {
  EXPECT_TRUE(jpegFormat().checkSize(kMaxJpegSide, kMaxJpegSide, "out.jpg"));
  auto wide = jpegFormat().checkSize(kMaxJpegSide + 1, 8, "photos/wide.jpg");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().file, "photos/wide.jpg");
  EXPECT_NE(wide.error().reason.find("65500"), std::string::npos) << wide.error().reason;
  EXPECT_FALSE(jpegFormat().checkSize(8, kMaxJpegSide + 1, "a.jpg"));

  test::TempDir dir;
  test::writeJpeg(dir.path() / "a.jpg", 32752, 8, 1, 1);
  test::writeJpeg(dir.path() / "b.jpg", 32752, 8, 2, 1);
  const Composed c = compose(dir, Direction::Horizontal);
  ASSERT_TRUE(c.pair.failure);
  EXPECT_EQ(c.pair.failure->kind, merge::PairFailure::Kind::TooLarge);
  EXPECT_EQ(c.pair.failure->error.file, test::utf8(c.output));
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"a.jpg", "b.jpg"}));
}

// A damaged photo fails the join as a photo that cannot be read, named,
// whether its blocks were to be joined or its rows encoded anew; nothing is
// left of the output.
TEST(JpegJoin, ADamagedPhotoIsNamedAndLeavesNothing) {
  for (int width : {64, 60}) {
    for (bool truncated : {true, false}) {
      test::TempDir dir;
      test::writeJpeg(dir.path() / "a.jpg", width, 48, 1, 3, {.coding = test::Coding::Progressive});
      auto b = test::encodeJpeg(test::makePicture(width, 48, 3, 2));
      if (truncated) {
        b.resize(b.size() * 2 / 3);
      } else {
        b[b.size() / 2] = 0xFF;  // a marker in the scan data
        b[b.size() / 2 + 1] = 0xD4;
      }
      test::writeFile(dir.path() / "b.jpg", b);
      const Composed c = compose(dir, Direction::Horizontal);
      ASSERT_TRUE(c.pair.failure) << width << (truncated ? " truncated" : " corrupt");
      EXPECT_EQ(c.pair.failure->kind, merge::PairFailure::Kind::ReadPicture);
      EXPECT_EQ(c.pair.failure->error.file, test::utf8(dir.path() / "b.jpg")) << c.pair.failure->message();
      EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"a.jpg", "b.jpg"}));
    }
  }
}

// A stop at any of the asks (while the photos are read, while their blocks
// are joined, while the output is encoded) leaves no file; the join's memory
// goes through the decoders' gate meanwhile, and is given back.
TEST(JpegJoin, AStopMidJoinLeavesNothing) {
  for (int width : {256, 252}) {  // joined by blocks, and encoded anew
    test::TempDir dir;
    test::writeJpeg(dir.path() / "a.jpg", width, 256, 1, 3, {.coding = test::Coding::Progressive});
    test::writeJpeg(dir.path() / "b.jpg", width, 256, 2);
    const std::int64_t blockBytes = 3 * 3 * 2 * width;
    std::atomic<int> asks{0};  // asked from the thread of each photo
    {
      const Composed whole = compose(dir, Direction::Horizontal, blockBytes, [&] { return ++asks < 0; });
      ASSERT_FALSE(whole.pair.failure) << whole.pair.failure->message();
      fs::remove(whole.output);
    }
    ASSERT_GT(asks, 20);
    const int all = asks;
    for (int stopAt : {1, all / 4, all / 2, all * 3 / 4, all}) {
      merge::MemoryGate gate(1, 1);
      std::atomic<int> asked{0};
      std::atomic<std::int64_t> held{0};
      const Composed c = compose(dir, Direction::Horizontal, blockBytes, [&] {
        held = std::max<std::int64_t>(held, gate.inUse());
        return ++asked >= stopAt;
      }, &gate);
      EXPECT_FALSE(c.pair.failure) << c.pair.failure->message();
      EXPECT_FALSE(c.pair.file);
      EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"a.jpg", "b.jpg"})) << width << " " << stopAt;
      EXPECT_EQ(gate.inUse(), 0);
      if (width == 256 && stopAt > 1) {
        // Both photos' coefficients (3 components, 4:2:0).
        EXPECT_GE(held, 2 * (256 / 8) * (256 / 8) * 3 / 2 * 128);
      }
    }
  }
}

// A re-encoded pair keeps its bands in memory and writes the output only in
// its last passes, after every row came (the statistics of the optimized
// tables, then each band coded with them): a stop that comes once the
// output's first bytes are written ends those passes too, at the next
// band, leaving nothing, with or without threads to lend.
TEST(JpegJoin, AStopInTheFinalPassOfAReencodeEndsItAtTheNextBand) {
  test::TempDir dir;
  test::writeJpeg(dir.path() / "a.jpg", 252, 512, 1);  // 252: not whole MCUs side by side, so encoded anew
  test::writeJpeg(dir.path() / "b.jpg", 252, 512, 2);
  const auto size = readJpegHeader(test::utf8(dir.path() / "a.jpg"))->size;
  const fs::path output = dir.path() / "a.jpg-b.jpg.jpg";
  const merge::PairJob job{test::utf8(dir.path() / "a.jpg"), test::utf8(dir.path() / "b.jpg"), test::utf8(output),
                           size, Direction::Horizontal, &jpegFormat(), formats::Orientation::Stored};
  for (unsigned cores : {0u, 4u}) {
    SCOPED_TRACE(cores);
    auto writes = std::make_shared<std::atomic<int>>(0);
    platform::FileOps ops = platform::FileOps::system();
    ops.write = [writes, write = ops.write](platform::FileHandle file, const void* data, std::size_t bytes,
                                            std::int64_t offset, std::size_t* written) {
      ++*writes;
      return write(file, data, bytes, offset, written);
    };
    std::optional<platform::SpareThreads> spare;
    if (cores) spare.emplace(cores);
    merge::ComposeOptions options;
    options.fileOps = &ops;
    options.spare = spare ? &*spare : nullptr;
    int whole = 0;
    {
      merge::ComposedPair pair = merge::composePair(job, options);
      ASSERT_FALSE(pair.failure) << pair.failure->message();
      ASSERT_EQ(pair.kind, formats::JoinKind::Reencoded);
      whole = *writes;
    }
    ASSERT_GE(whole, 6);  // three bands or more, each its lead-in and its data
    *writes = 0;
    options.abandoned = [writes] { return *writes > 0; };
    merge::ComposedPair stopped = merge::composePair(job, options);
    EXPECT_FALSE(stopped.failure) << stopped.failure->message();
    EXPECT_FALSE(stopped.file);
    EXPECT_GT(*writes, 0);
    EXPECT_LT(*writes, whole);
    EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"a.jpg", "b.jpg"}));
  }
}

// A photo's tables defined anew before a later scan: what the scans used
// decides the join, not the header. Here the second photo's header names a
// coarser chroma table that its scans never use; they use the first photo's.
TEST(JpegJoin, TheScansTablesDecideTheJoin) {
  test::TempDir dir;
  const auto coarse = test::encodeJpeg(photoLike(64, 48, 3, 9), {.quality = 50});
  const auto a = test::encodeJpeg(photoLike(64, 48, 3, 1), {.quality = 90});
  const auto b = test::encodeJpeg(photoLike(64, 48, 3, 2), {.quality = 90, .scanPerComponent = true});
  const auto chroma = test::hostile::tableOf(b, 1);
  auto relabelled = test::hostile::withTable(b, 1, test::hostile::tableOf(coarse, 1));
  relabelled = test::hostile::tableBeforeScan(relabelled, 1, 1, chroma);
  test::writeFile(dir.path() / "a.jpg", a);
  test::writeFile(dir.path() / "b.jpg", relabelled);
  ASSERT_TRUE(test::decodeAsDjpeg(dir.path() / "b.jpg"));
  const Composed c = compose(dir, Direction::Horizontal);
  ASSERT_FALSE(c.pair.failure) << c.pair.failure->message();
  EXPECT_EQ(c.pair.kind, JoinKind::Coefficients);
  test::writeFile(dir.path() / "b.jpg", b);  // its blocks as they were coded
  expectBlocksAreThePhotos(readCoefficients(c.output), readCoefficients(dir.path() / "a.jpg"),
                           readCoefficients(dir.path() / "b.jpg"), Direction::Horizontal, "tables defined anew");
}

// Re-encoded at a sampling that keeps the photos' pixels: luma at 1 x 1
// beside chroma at 2 x 2 (the luma would be shrunk at the photo's own)
// goes 4:4:4; the usual ones stay.
TEST(JpegJoin, ReencodingKeepsThePixelsWhateverTheSampling) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> sampling;
    std::vector<std::pair<int, int>> output;
  };
  const Case cases[] = {
      {"luma 1x1, chroma 2x2", {{1, 1}, {2, 2}, {2, 2}}, {{1, 1}, {1, 1}, {1, 1}}},
      {"luma 1x1, chroma 2x1", {{1, 1}, {2, 1}, {1, 1}}, {{1, 1}, {1, 1}, {1, 1}}},
      {"luma 4x1", {{4, 1}, {1, 1}, {1, 1}}, {{1, 1}, {1, 1}, {1, 1}}},
      {"4:2:0", {{2, 2}, {1, 1}, {1, 1}}, {{2, 2}, {1, 1}, {1, 1}}},
  };
  for (const Case& k : cases) {
    test::TempDir dir;
    // The photos' pixels at that sampling: coefficients of smooth shapes.
    for (unsigned seed : {1u, 2u}) {
      auto value = [seed](int c, int x, int y, int i) {
        if (i == 0) return static_cast<int>(90 * std::sin(x / 3.0 + c + seed) * std::cos(y / 4.0 + c));
        if (i == 1 || i == 8) return static_cast<int>(6 * std::sin((x + y + seed) / 5.0 + i));
        return 0;
      };
      const test::hostile::Coefficients picture{90, 64, k.sampling, 95, false, value};
      test::writeFile(dir.path() / (seed == 1 ? "a.jpg" : "b.jpg"), test::hostile::fromCoefficients(picture));
    }
    const Composed c = compose(dir, Direction::Horizontal);  // 90 wide: never on an MCU
    ASSERT_FALSE(c.pair.failure) << k.name << ": " << c.pair.failure->message();
    EXPECT_EQ(c.pair.kind, JoinKind::Reencoded) << k.name;
    EXPECT_GE(psnr(c.output, dir.path() / "a.jpg", dir.path() / "b.jpg", Direction::Horizontal), 35.0) << k.name;
    const Coefficients out = readCoefficients(c.output);
    for (std::size_t i = 0; i < out.components.size(); ++i) {
      EXPECT_EQ(std::make_pair(out.components[i].h, out.components[i].v), k.output[i]) << k.name << " component " << i;
    }
  }
}

// The composition's exact pixels (its BMP output) encoded by libjpeg at
// once, the whole picture at the sampling and tables of `like`.
std::vector<std::uint8_t> encodedWhole(const test::Bmp& composed, const Coefficients& like) {
  std::vector<std::uint8_t> rows;
  const bool gray = like.components.size() == 1;
  for (std::size_t i = 0; i < composed.bgr.size(); i += 3) {
    if (gray) {
      rows.push_back(composed.bgr[i]);
    } else {
      rows.insert(rows.end(), {composed.bgr[i + 2], composed.bgr[i + 1], composed.bgr[i]});
    }
  }
  struct Encoder {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    ~Encoder() { jpeg_destroy_compress(&cinfo); }
  } e;
  e.cinfo.err = jpeg_std_error(&e.err);  // a failure here ends the test program
  jpeg_create_compress(&e.cinfo);
  unsigned char* bytes = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&e.cinfo, &bytes, &size);
  e.cinfo.image_width = static_cast<JDIMENSION>(composed.width);
  e.cinfo.image_height = static_cast<JDIMENSION>(composed.height);
  e.cinfo.input_components = gray ? 1 : 3;
  e.cinfo.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&e.cinfo);
  e.cinfo.optimize_coding = TRUE;
  for (int c = 0; c < e.cinfo.num_components; ++c) {
    const Coefficients::Component& k = like.components[static_cast<std::size_t>(c)];
    e.cinfo.comp_info[c].h_samp_factor = k.h;
    e.cinfo.comp_info[c].v_samp_factor = k.v;
    e.cinfo.comp_info[c].quant_tbl_no = c;
    if (!e.cinfo.quant_tbl_ptrs[c]) e.cinfo.quant_tbl_ptrs[c] = jpeg_alloc_quant_table(reinterpret_cast<j_common_ptr>(&e.cinfo));
    std::copy(k.table.begin(), k.table.end(), e.cinfo.quant_tbl_ptrs[c]->quantval);
  }
  jpeg_start_compress(&e.cinfo, TRUE);
  const int pitch = composed.width * e.cinfo.input_components;
  while (e.cinfo.next_scanline < e.cinfo.image_height) {
    JSAMPROW row = rows.data() + std::size_t{e.cinfo.next_scanline} * pitch;
    jpeg_write_scanlines(&e.cinfo, &row, 1);
  }
  jpeg_finish_compress(&e.cinfo);
  std::vector<std::uint8_t> out(bytes, bytes + size);
  std::free(bytes);
  return out;
}

// dir/a.jpg and dir/b.jpg composed into `format` as `orientation` has them.
fs::path composeAs(const test::TempDir& dir, const OutputFormat& format, Direction direction,
                   formats::Orientation orientation, std::int64_t blockBytes, ComposedPair* pair) {
  static const platform::FileOps ops = platform::FileOps::system();
  const fs::path output = dir.path() / ("a.jpg-b.jpg" + std::string(format.extension()));
  auto header = readJpegHeader(test::utf8(dir.path() / "a.jpg"));
  EXPECT_TRUE(header);
  const merge::PairJob job{test::utf8(dir.path() / "a.jpg"), test::utf8(dir.path() / "b.jpg"), test::utf8(output),
                           header ? header->sizeAs(orientation) : formats::PixelSize{}, direction, &format,
                           orientation};
  platform::SpareThreads spare(4);  // the bands encoded on four threads at the end
  merge::ComposeOptions options;
  options.fileOps = &ops;
  options.spare = &spare;
  options.blockBytes = blockBytes;
  *pair = merge::composePair(job, options);
  if (pair->file) {
    EXPECT_TRUE(pair->file->commit());
  }
  return output;
}

// A JPEG output encoded anew, band by band as the composition's rows come,
// has every block that libjpeg makes of the whole composition at once: its
// colour conversion, downsampling and DCT take each band of whole iMCU rows
// alone, the last one padded from the picture's last row. Every sampling
// the output takes, both directions, photos turned by their orientation,
// pictures of a few rows of iMCUs and of many bands, the composition's rows
// coming in blocks of any size (across the bands' edges).
TEST(JpegJoin, EncodedAnewBandByBandItHasTheBlocksOfTheWholePicture) {
  struct Case {
    const char* name;
    int channels[2];
    test::JpegOptions first, second;
    int orientation = 1;  // both photos', shown as it says
    int width = 90, height = 61;  // as shown; never whole MCUs, so never joined in the DCT domain
  };
  const Case cases[] = {
      {"4:2:0", {3, 3}, {.hSampling = 2, .vSampling = 2}, {.hSampling = 2, .vSampling = 2}},
      {"4:2:2", {3, 3}, {.hSampling = 2, .vSampling = 1}, {.hSampling = 2, .vSampling = 1}},
      {"4:4:0", {3, 3}, {.hSampling = 1, .vSampling = 2}, {.hSampling = 1, .vSampling = 2}},
      {"4:4:4, the second progressive", {3, 3}, {.hSampling = 1, .vSampling = 1},
       {.hSampling = 1, .vSampling = 1, .coding = test::Coding::Progressive}},
      {"grey", {1, 1}, {}, {}},
      {"colour and grey", {3, 1}, {.hSampling = 2, .vSampling = 2}, {}},
      {"cmyk", {4, 4}, {}, {}},
      {"4:2:0 turned a quarter", {3, 3}, {.hSampling = 2, .vSampling = 2}, {.hSampling = 2, .vSampling = 2}, 6},
      {"4:2:2 turned upside down", {3, 3}, {.hSampling = 2, .vSampling = 1},
       {.hSampling = 2, .vSampling = 1, .coding = test::Coding::Progressive}, 3},
      {"4:2:0 of many bands", {3, 3}, {.hSampling = 2, .vSampling = 2}, {.hSampling = 2, .vSampling = 2}, 8, 1001,
       757},
  };
  for (const Case& k : cases) {
    for (Direction direction : {Direction::Horizontal, Direction::Vertical}) {
      for (std::int64_t blockBytes : {std::int64_t{1} << 20, std::int64_t{5 * 3 * 2 * 90 + 7}}) {
        const std::string what = std::string(k.name) + (direction == Direction::Horizontal ? " side by side" : " above") +
                                 " blocks of " + std::to_string(blockBytes);
        test::TempDir dir;
        const bool swapped = k.orientation >= 5;
        for (int i = 0; i < 2; ++i) {
          const auto plain = test::encodeJpeg(
              photoLike(swapped ? k.height : k.width, swapped ? k.width : k.height, k.channels[i], i + 1),
              i == 0 ? k.first : k.second);
          test::writeFile(dir.path() / (i == 0 ? "a.jpg" : "b.jpg"),
                          k.orientation == 1 ? plain : test::withExifOrientation(plain, k.orientation));
        }
        ComposedPair jpeg, bmp;
        const fs::path output = composeAs(dir, jpegFormat(), direction, formats::Orientation::Shown, blockBytes, &jpeg);
        const fs::path pixels = composeAs(dir, bmpFormat(), direction, formats::Orientation::Shown, 1 << 20, &bmp);
        ASSERT_FALSE(jpeg.failure) << what << ": " << jpeg.failure->message();
        ASSERT_FALSE(bmp.failure) << what << ": " << bmp.failure->message();
        EXPECT_EQ(jpeg.kind, JoinKind::Reencoded) << what;
        EXPECT_EQ(frameMarkers(output), std::vector<int>{0xC0}) << what;
        const Coefficients out = readCoefficients(output);  // without a warning
        const test::Bmp composed = test::readBmp(pixels);
        ASSERT_EQ(composed.fault, "") << what;
        const auto whole = encodedWhole(composed, out);
        test::writeFile(dir.path() / "whole.jpg", whole);
        const Coefficients want = readCoefficients(dir.path() / "whole.jpg");
        ASSERT_EQ(out.width, want.width) << what;
        ASSERT_EQ(out.height, want.height) << what;
        ASSERT_EQ(out.components.size(), want.components.size()) << what;
        for (std::size_t c = 0; c < want.components.size(); ++c) {
          const auto &o = out.components[c], &w = want.components[c];
          ASSERT_EQ(std::make_pair(o.wide, o.tall), std::make_pair(w.wide, w.tall)) << what << " component " << c;
          for (JDIMENSION y = 0; y < w.tall; ++y) {
            for (JDIMENSION x = 0; x < w.wide; ++x) {
              ASSERT_TRUE(std::equal(w.at(x, y), w.at(x, y) + DCTSIZE2, o.at(x, y)))
                  << what << " component " << c << " block " << x << "," << y;
            }
          }
        }
      }
    }
  }
}

// Hostile photos, each a small encoded photo with bytes patched (or written
// from coefficients that libjpeg's encoder would not make from pixels), in
// every format and both directions, with a copy of itself and with an
// ordinary photo at other tables on either side. djpeg's verdict is the
// oracle: a photo it refuses is refused, named, in every format; one it
// decodes is written in every format, the JPEG output decoding without a
// warning close to the BMP output's pixels, joined in the DCT domain where
// its tables, scans and coefficients allow it and else from the pixels.
struct HostilePhoto {
  const char* name;
  std::function<std::vector<std::uint8_t>(unsigned seed)> make;
  bool djpegRefuses;
  // Side by side, where the seam falls on an MCU: with a copy of itself,
  // first before an ordinary photo at other tables, and after one. One
  // above the other the seam never does (40 rows), and the pixels are
  // encoded anew.
  JoinKind withCopy, beforeOther, afterOther;  // afterOther requantized
  int width = 64;
  // After the other photo, both kept exact at the tables' common steps:
  // its coefficients multiplied up overflow baseline's range at once.
  JoinKind afterOtherExact = JoinKind::Reencoded;
};

void PrintTo(const HostilePhoto& photo, std::ostream* os) { *os << photo.name; }

std::vector<std::uint8_t> ordinary(unsigned seed, int width = 64, int quality = 90, test::JpegOptions options = {}) {
  options.quality = quality;
  return test::encodeJpeg(photoLike(width, 40, 3, seed), options);
}

// Smooth coefficients with a few large DC values: baseline coding holds
// no DC difference beyond 2047, and a progressive scan (DC at Al = 1) holds twice that.
int largeDc(int c, int x, int y, int k) {
  if (k == 0) return c == 0 && (x + y) % 3 == 0 ? 2200 : static_cast<int>(40 * std::sin(x / 2.0 + c));
  return k == 1 ? (x * 7 + y) % 5 - 2 : 0;
}

// DC rising by 1200 an MCU row, up to 2400: each difference from the block
// before fits baseline coding, but not that of an MCU row's first block
// after a restart (the joined output has one at every MCU row).
int risingDc(int c, int x, int y, int k) {
  if (k == 0) return c == 0 ? 1200 * (y / 2) : static_cast<int>(30 * std::sin(x + y));
  return k == 1 ? (x + 2 * y) % 5 - 2 : 0;
}

int smooth(int c, int x, int y, int k) {
  if (k == 0) return static_cast<int>(60 * std::sin(x * 0.7 + c) + 20 * std::cos(y * 0.5));
  return k == 1 ? (x * y + c) % 7 - 3 : 0;
}

const HostilePhoto kHostile[] = {
    {"frameNamesTable4", [](unsigned s) { return test::hostile::frameTable(ordinary(s), 0, 4); }, true,
     JoinKind::Pixels, JoinKind::Pixels, JoinKind::Pixels},
    {"frameNamesTable200", [](unsigned s) { return test::hostile::frameTable(ordinary(s), 1, 200); }, true,
     JoinKind::Pixels, JoinKind::Pixels, JoinKind::Pixels},
    {"dqtNumbers4", [](unsigned s) { return test::hostile::dqtNumber(ordinary(s), 4); }, true, JoinKind::Pixels,
     JoinKind::Pixels, JoinKind::Pixels},
    {"zeroStep", [](unsigned s) { return test::hostile::step(ordinary(s), 0, 63, 0); }, false,
     JoinKind::Coefficients, JoinKind::Reencoded, JoinKind::Requantized},
    {"sixteenBitStep8192", [](unsigned s) { return test::hostile::wideStep(ordinary(s), 0, 63, 8192); }, false,
     JoinKind::Coefficients, JoinKind::Reencoded, JoinKind::Requantized},
    {"sixteenBitDcStep8193", [](unsigned s) { return test::hostile::wideStep(ordinary(s), 0, 0, 8193); }, false,
     JoinKind::Coefficients, JoinKind::Reencoded, JoinKind::Reencoded},
    {"tableNumber200OnAComponentWithoutScan",  // never latched: djpeg decodes it
     [](unsigned s) {
       return test::hostile::frameTable(
           test::hostile::cutBeforeScan(ordinary(s, 64, 90, {.scanPerComponent = true}), 2), 2, 200);
     },
     false, JoinKind::Reencoded, JoinKind::Reencoded, JoinKind::Reencoded},
    {"componentWithoutScan",
     [](unsigned s) { return test::hostile::cutBeforeScan(ordinary(s, 64, 90, {.scanPerComponent = true}), 2); },
     false, JoinKind::Reencoded, JoinKind::Reencoded, JoinKind::Reencoded},
    {"tableDefinedAnewBetweenScans",
     [](unsigned s) {
       return test::hostile::tableBeforeScan(ordinary(s, 64, 90, {.scanPerComponent = true}), 2, 1,
                                             test::hostile::tableOf(ordinary(s, 64, 60), 1));
     },
     false, JoinKind::Reencoded, JoinKind::Reencoded, JoinKind::Requantized, 64, JoinKind::Coefficients},
    {"fractionalSampling",
     [](unsigned s) {
       (void)s;
       return test::hostile::fromCoefficients({48, 40, {{3, 1}, {2, 1}, {2, 1}}, 90, false, smooth});
     },
     true, JoinKind::Pixels, JoinKind::Pixels, JoinKind::Pixels, 48},
    {"twoComponents",
     [](unsigned s) {
       (void)s;
       return test::hostile::fromCoefficients({64, 40, {{1, 1}, {1, 1}}, 90, false, smooth});
     },
     true, JoinKind::Pixels, JoinKind::Pixels, JoinKind::Pixels},
    {"dcBeyondBaselineInAProgressivePhoto",
     [](unsigned s) {
       (void)s;
       return test::hostile::fromCoefficients({64, 40, {{2, 2}, {1, 1}, {1, 1}}, 90, true, largeDc});
     },
     false, JoinKind::Reencoded, JoinKind::Reencoded, JoinKind::Requantized},  // at coarser steps the DC fits
    {"lumaAt4x4InAScanOfItsOwn",  // 18 blocks an MCU: too many for one interleaved scan
     [](unsigned s) {
       (void)s;
       return test::hostile::fromCoefficients({64, 40, {{4, 4}, {1, 1}, {1, 1}}, 90, false, smooth, true});
     },
     false, JoinKind::Reencoded, JoinKind::Reencoded, JoinKind::Reencoded},
    {"dcBeyondBaselineAfterARestartInAnExtendedPhoto",
     [](unsigned s) {
       (void)s;
       return test::hostile::extendedFrame(
           test::hostile::fromCoefficients({64, 40, {{2, 2}, {1, 1}, {1, 1}}, 90, false, risingDc}));
     },
     false, JoinKind::Reencoded, JoinKind::Reencoded, JoinKind::Requantized},
};

class HostilePhotos : public ::testing::TestWithParam<HostilePhoto> {};

// Composes dir/first and dir/second into `format`.
ComposedPair composeInto(const test::TempDir& dir, const OutputFormat& format, const std::string& first,
                         const std::string& second, int width, Direction direction, fs::path* output,
                         OutputOptions chosen = {}) {
  static const platform::FileOps ops = platform::FileOps::system();
  *output = dir.path() / (first + "-" + second + std::string(format.extension()));
  merge::PairJob job{test::utf8(dir.path() / first), test::utf8(dir.path() / second), test::utf8(*output),
                     formats::PixelSize{width, 40}, direction, &format};
  job.output = chosen;
  merge::ComposeOptions options;
  options.fileOps = &ops;
  platform::SpareThreads spare(4);
  options.spare = &spare;
  ComposedPair pair = merge::composePair(job, options);
  if (pair.file) {
    EXPECT_TRUE(pair.file->commit());
  }
  return pair;
}

TEST_P(HostilePhotos, RefusedExactlyWhenDjpegRefusesElseWrittenInEveryFormat) {
  const HostilePhoto& photo = GetParam();
  test::TempDir dir;
  test::writeFile(dir.path() / "hostile.jpg", photo.make(1));
  test::writeFile(dir.path() / "copy.jpg", photo.make(2));
  test::writeFile(dir.path() / "other.jpg", ordinary(3, photo.width, 75));
  ASSERT_EQ(!test::decodeAsDjpeg(dir.path() / "hostile.jpg"), photo.djpegRefuses) << "djpeg's verdict changed";
  struct Pair {
    const char* first;
    const char* second;
    JoinKind sideBySide;
    bool requantize = false;
  };
  const Pair pairs[] = {{"hostile.jpg", "copy.jpg", photo.withCopy},
                        {"hostile.jpg", "other.jpg", photo.beforeOther},
                        {"other.jpg", "hostile.jpg", photo.afterOther, true},
                        {"other.jpg", "hostile.jpg", photo.afterOtherExact}};
  for (const Pair& p : pairs) {
    for (Direction direction : {Direction::Horizontal, Direction::Vertical}) {
      const std::string what = std::string(p.first) + " + " + p.second + (p.requantize ? " requantized" : "") +
                               (direction == Direction::Horizontal ? " side by side" : " one above the other");
      const std::string hostile = test::utf8(dir.path() / "hostile.jpg");
      fs::path bmp;
      const ComposedPair pixels = composeInto(dir, bmpFormat(), p.first, p.second, photo.width, direction, &bmp);
      fs::path png;
      const ComposedPair deflated = composeInto(dir, pngFormat(), p.first, p.second, photo.width, direction, &png);
      fs::path jpg;
      const ComposedPair joined = composeInto(dir, jpegFormat(), p.first, p.second, photo.width, direction, &jpg,
                                              {.requantize = p.requantize});
      if (photo.djpegRefuses) {
        for (const ComposedPair* pair : {&pixels, &deflated, &joined}) {
          ASSERT_TRUE(pair->failure) << what;
          EXPECT_EQ(pair->failure->kind, merge::PairFailure::Kind::ReadPicture) << what;
          EXPECT_EQ(pair->failure->error.file, hostile) << what << ": " << pair->failure->message();
        }
        EXPECT_FALSE(fs::exists(jpg)) << what;
        continue;
      }
      for (const ComposedPair* pair : {&pixels, &deflated, &joined}) {
        ASSERT_FALSE(pair->failure) << what << ": " << pair->failure->message();
      }
      const JoinKind kind = direction == Direction::Horizontal ? p.sideBySide : JoinKind::Reencoded;
      EXPECT_EQ(joined.kind, kind) << what;
      const auto decoded = test::decodeAsDjpeg(jpg);
      ASSERT_TRUE(decoded) << what << ": the output does not decode without a warning";
      const auto bytes = test::readFile(jpg);
      ASSERT_GE(bytes.size(), 2u);
      EXPECT_TRUE(bytes.end()[-2] == 0xFF && bytes.end()[-1] == 0xD9) << what << ": bytes after the end marker";
      if (kind == JoinKind::Reencoded) {
        // Steps the encoder can divide by, within 8 bits.
        EXPECT_EQ(frameMarkers(jpg), std::vector<int>{0xC0}) << what;
      }
      const test::Bmp reference = test::readBmp(bmp);
      ASSERT_EQ(reference.fault, "") << what;
      ASSERT_EQ(decoded->width, reference.width) << what;
      ASSERT_EQ(decoded->height, reference.height) << what;
      double squares = 0;
      for (std::size_t i = 0; i < reference.bgr.size(); ++i) {
        const int d = decoded->pixels[i] - reference.bgr[i];
        squares += d * d;
      }
      const double mse = squares / static_cast<double>(reference.bgr.size());
      const double db = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
      // Joined blocks differ from the composed pixels only where chroma is
      // upsampled across the seam.
      EXPECT_GE(db, kind == JoinKind::Coefficients ? 40.0 : 20.0) << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Photos, HostilePhotos, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

// Photos laid out with a gap, a border or a pad join in the DCT domain
// where every photo's blocks land on the output's MCU grid: each block of
// the output is then the photo's own where a photo lies, and a flat block
// of the background's colour (djpeg's decode within two levels of it)
// everywhere else; off the grid, or grey photos on a coloured background,
// the pixels are encoded anew.
TEST(JpegJoin, LaidOutPhotosKeepTheirBlocksOnTheMcuGrid) {
  using merge::Align;
  using merge::Fit;
  struct Case {
    const char* name;
    PixelSize a, b;
    Direction direction;
    merge::LayoutOptions layout;
    int channels;
    JoinKind kind;
  };
  const merge::Colour blue{0x33, 0x66, 0x99};
  const Case cases[] = {
      {"gap 16 border 32", {64, 48}, {64, 48}, Direction::Horizontal, {Fit::Refuse, Align::Center, 16, 32, {}}, 3,
       JoinKind::Coefficients},
      {"gap 10", {64, 48}, {64, 48}, Direction::Horizontal, {Fit::Refuse, Align::Center, 10, 0, {}}, 3,
       JoinKind::Reencoded},
      // Half an MCU row at the bottom (as 3000 rows at 4:2:0): fine at the
      // picture's edge, not against a border.
      {"half an MCU at the edge", {64, 40}, {64, 40}, Direction::Horizontal, {Fit::Refuse, Align::Center, 16, 0, {}},
       3, JoinKind::Coefficients},
      {"half an MCU against the border", {64, 40}, {64, 40}, Direction::Horizontal,
       {Fit::Refuse, Align::Center, 16, 32, {}}, 3, JoinKind::Reencoded},
      {"border 8", {64, 48}, {64, 48}, Direction::Vertical, {Fit::Refuse, Align::Center, 0, 8, {}}, 3,
       JoinKind::Reencoded},
      // Padded at the top, the shorter photo's bottom (48) meets the background on the grid.
      {"pad start", {64, 48}, {48, 64}, Direction::Horizontal, {Fit::Pad, Align::Start, 16, 0, {0, 0, 0}}, 3,
       JoinKind::Coefficients},
      // Centred, its top is 8 pixels down: off the grid.
      {"pad center off the grid", {64, 48}, {48, 64}, Direction::Horizontal, {Fit::Pad, Align::Center, 0, 0, {}}, 3,
       JoinKind::Reencoded},
      {"pad end one above the other", {64, 48}, {48, 64}, Direction::Vertical, {Fit::Pad, Align::End, 0, 16, blue},
       3, JoinKind::Coefficients},
      // A photo's partial blocks may end the picture, not meet the border.
      {"partial blocks at the picture's edge", {64, 48}, {48, 61}, Direction::Vertical,
       {Fit::Pad, Align::End, 16, 0, blue}, 3, JoinKind::Coefficients},
      {"partial blocks against the border", {64, 48}, {48, 61}, Direction::Vertical,
       {Fit::Pad, Align::End, 0, 16, blue}, 3, JoinKind::Reencoded},
      {"grey on black", {64, 48}, {64, 48}, Direction::Horizontal, {Fit::Refuse, Align::Center, 16, 16, {0, 0, 0}}, 1,
       JoinKind::Coefficients},
      {"grey on a colour", {64, 48}, {64, 48}, Direction::Horizontal, {Fit::Refuse, Align::Center, 16, 16, blue}, 1,
       JoinKind::Reencoded},
  };
  static const platform::FileOps ops = platform::FileOps::system();
  for (const Case& c : cases) {
    test::TempDir dir;
    test::writeJpeg(dir.path() / "a.jpg", c.a.width, c.a.height, 1, c.channels);
    test::writeJpeg(dir.path() / "b.jpg", c.b.width, c.b.height, 2, c.channels);
    const fs::path output = dir.path() / "out.jpg";
    merge::PairJob job{test::utf8(dir.path() / "a.jpg"), test::utf8(dir.path() / "b.jpg"), test::utf8(output),
                       c.a, c.direction, &jpegFormat(), formats::Orientation::Stored};
    job.layout = c.layout;
    const merge::PairLayout layout = merge::planPair(c.a, c.b, c.direction, c.layout);
    merge::ComposeOptions options;
    options.fileOps = &ops;
    merge::ComposedPair pair = merge::composePair(job, options);
    ASSERT_FALSE(pair.failure) << c.name << ": " << pair.failure->message();
    ASSERT_TRUE(pair.file->commit()) << c.name;
    EXPECT_EQ(pair.kind, c.kind) << c.name;
    const Coefficients out = readCoefficients(output);
    EXPECT_EQ(out.width, layout.width) << c.name;
    EXPECT_EQ(out.height, layout.height) << c.name;
    if (c.kind != JoinKind::Coefficients) continue;
    const Coefficients photos[2] = {readCoefficients(dir.path() / "a.jpg"), readCoefficients(dir.path() / "b.jpg")};
    const int maxH = out.components[0].h, maxV = out.components[0].v;
    for (std::size_t k = 0; k < out.components.size(); ++k) {
      const auto& o = out.components[k];
      for (JDIMENSION y = 0; y < o.tall; ++y) {
        for (JDIMENSION x = 0; x < o.wide; ++x) {
          const JCOEF* got = o.at(x, y);
          const JCOEF* want = nullptr;
          for (int i = 0; i < 2; ++i) {
            const auto& p = photos[i].components[k];
            const auto x0 = static_cast<JDIMENSION>(layout.photos[i].x * o.h / maxH / DCTSIZE);
            const auto y0 = static_cast<JDIMENSION>(layout.photos[i].y * o.v / maxV / DCTSIZE);
            if (x >= x0 && x < x0 + p.wide && y >= y0 && y < y0 + p.tall) {
              ASSERT_EQ(p.table, o.table) << c.name;
              want = p.at(x - x0, y - y0);
            }
          }
          for (int i = want ? 0 : 1; i < DCTSIZE2; ++i) {
            ASSERT_EQ(got[i], want ? want[i] : 0)
                << c.name << " component " << k << " block " << x << "," << y << " coefficient " << i;
          }
        }
      }
    }
    // The background as djpeg shows it, away from the photos' edges.
    const auto decoded = test::decodeAsDjpeg(output);
    ASSERT_TRUE(decoded) << c.name;
    const merge::Colour bg = c.layout.background;
    const std::uint8_t want[3] = {bg.b, bg.g, bg.r};
    auto nearPhoto = [&](int x, int y) {
      for (const merge::Placement& p : layout.photos) {
        if (x >= p.x - 4 && x < p.x + p.size.width + 4 && y >= p.y - 4 && y < p.y + p.size.height + 4) return true;
      }
      return false;
    };
    int checked = 0;
    for (int y = 0; y < decoded->height; ++y) {
      for (int x = 0; x < decoded->width; ++x) {
        if (nearPhoto(x, y)) continue;
        ++checked;
        for (int ch = 0; ch < decoded->channels; ++ch) {
          ASSERT_NEAR(decoded->at(x, y)[ch], want[decoded->channels == 1 ? 0 : ch], 2)
              << c.name << " at " << x << "," << y;
        }
      }
    }
    EXPECT_GT(checked, 0) << c.name;
  }
}

}  // namespace
}  // namespace orvandi::formats
