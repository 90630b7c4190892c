// SPDX-License-Identifier: MIT
#include "formats/png_writer.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

#include <atomic>
#include <cstdlib>
#include <random>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifdef ORVANDI_TEST_LIBPNG
#include <png.h>
#endif

#include "fixtures.h"
#include "formats/bmp_writer.h"
#include "merge/compose.h"

namespace orvandi::formats {
namespace {

using merge::ComposedPair;
using merge::ComposeOptions;
using merge::Direction;
using merge::PairJob;

// Composes pairs of generated JPEG photos into PNG files and checks what lands on disk. A strict
// reader built on zlib turns a PNG back into pixels or into a fault text, so a test must look at
// the fault before it uses the sizes or pixels. The pixels are compared with the BMP composed from
// the same pair, and with libpng's reading where the build has it. Further tests hold the file
// size against a plain zlib run over well filtered rows, make writes fail or ask for a stop
// midway, and try sizes at the format's limits.
struct Png {
  int width = 0;
  int height = 0;
  int channels = 0;                  // 1 gray, 3 RGB
  std::vector<std::uint8_t> pixels;  // rows top-down
  std::string fault;                 // what is wrong with the file, if anything
};

// Starts from an empty Png, so a faulty result carries no size, channels or pixels that were read
// before the fault.
Png faulty(std::string fault) {
  Png png;
  png.fault = std::move(fault);
  return png;
}

// PNG stores its integers with the high byte first: 00 00 02 58 gives 2 * 256 + 88 = 600. Each
// byte is widened before the shift, as a top byte of 0x80 or more shifted by 24 would not fit a
// signed int.
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Reads an 8-bit gray or RGB PNG without interlacing: every chunk's CRC, the
// zlib stream (its header, its checksum, its end exactly at the end of the
// rows) and every filter type are checked.
Png readPng(const std::filesystem::path& path) {
  Png png;
  const std::vector<std::uint8_t> file = test::readFile(path);
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) return faulty("no PNG signature");
  std::vector<std::uint8_t> stream;
  bool ended = false;
  // The loop ends at IEND or at a fault. A file that stops without IEND leaves fewer than 12 bytes
  // at the next turn and is reported as cut short.
  for (std::size_t at = 8; !ended;) {
    // Length, type and CRC take 12 bytes even in an empty chunk. The length check below keeps at
    // from passing the file's end, so this unsigned subtraction cannot wrap.
    if (file.size() - at < 12) return faulty("a chunk cut short");
    const std::uint32_t length = get32(&file[at]);
    if (length > file.size() - at - 12) return faulty("a chunk longer than the file");
    const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    const std::uint8_t* data = &file[at + 8];
    // The CRC covers the type and the data but not the length field; the inner call's result is
    // the starting value for the data.
    if (crc32(crc32(0, &file[at + 4], 4), data, length) != get32(data + length)) return faulty(type + ": bad CRC");
    if (type == "IHDR") {
      // Requiring offset 8 makes IHDR the first chunk and also refuses a second one.
      if (length != 13 || at != 8) return faulty("IHDR misplaced");
      png.width = static_cast<int>(get32(data));
      png.height = static_cast<int>(get32(data + 4));
      // Byte 8 is the bit depth and byte 9 the colour type, 0 for gray and 2 for RGB. Compression,
      // filter method and interlacing follow, and all three must be 0.
      if (data[8] != 8 || (data[9] != 0 && data[9] != 2) || data[10] || data[11] || data[12]) {
        return faulty("not 8-bit gray or RGB without interlacing");
      }
      png.channels = data[9] == 2 ? 3 : 1;
    } else if (type == "IDAT") {
      // The zlib stream may be split between IDAT chunks at any byte, so the parts are joined
      // before inflating.
      stream.insert(stream.end(), data, data + length);
    } else if (type == "IEND") {
      ended = true;
      if (at + 12 + length != file.size()) return faulty("bytes after IEND");
    }
    at += 12 + length;
  }
  if (png.channels == 0) return faulty("no IHDR");
  const std::size_t rowBytes = static_cast<std::size_t>(png.width) * png.channels;
  // Each row has a filter byte in front: an RGB picture of 150 x 210 takes 451 * 210 = 94710
  // bytes, and the buffer gets 94711.
  std::vector<std::uint8_t> filtered((rowBytes + 1) * png.height + 1);  // one byte more: nothing may come out
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return faulty("inflateInit");
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = filtered.data();
  z.avail_out = static_cast<uInt>(filtered.size());
  const int status = inflate(&z, Z_FINISH);
  // Z_STREAM_END means that the checksum matched too. No input left rules out bytes after the
  // stream, and exactly one free output byte rules out both missing and surplus rows.
  const bool whole = status == Z_STREAM_END && z.avail_in == 0 && z.avail_out == 1;
  // Released before the verdict is used, so the faulty return does not leak zlib's state.
  inflateEnd(&z);
  if (!whole) return faulty("the zlib stream does not hold exactly the rows (status " + std::to_string(status) + ")");
  png.pixels.resize(rowBytes * png.height);
  const std::size_t bpp = png.channels;
  for (int y = 0; y < png.height; ++y) {
    const std::uint8_t* in = &filtered[y * (rowBytes + 1)];
    std::uint8_t* row = &png.pixels[y * rowBytes];
    // Points into the rows already restored, since filters predict from real pixels and not from
    // filtered bytes. This is why the rows must be undone from the top down.
    const std::uint8_t* above = y > 0 ? row - rowBytes : nullptr;
    for (std::size_t i = 0; i < rowBytes; ++i) {
      // The same channel's byte to the left, above, and above to the left. Neighbours outside the
      // picture count as 0, so the first pixel and the first row need no special case.
      const int a = i >= bpp ? row[i - bpp] : 0, b = above ? above[i] : 0, c = above && i >= bpp ? above[i - bpp] : 0;
      int predictor;
      switch (in[0]) {
        case 0: predictor = 0; break;
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        // The sum is an int and keeps its ninth bit: 200 and 100 average to 150, where a sum in
        // one byte would give 22.
        case 3: predictor = (a + b) / 2; break;
        case 4: {
          // Paeth takes the neighbour nearest to a + b - c, with ties going to a, then b. For a =
          // 10, b = 20, c = 12, p is 18 and the distances are 8, 2 and 6, so b is chosen.
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: return faulty("filter type " + std::to_string(in[0]));
      }
      // The cast wraps modulo 256, as the filters require: 250 plus a predictor of 10 restores 4.
      row[i] = static_cast<std::uint8_t>(in[1 + i] + predictor);
    }
  }
  return png;
}

// libpng, an independent reader, sees the same pixels.
void expectLibpngAgrees(const std::filesystem::path& path, const Png& png) {
#ifdef ORVANDI_TEST_LIBPNG
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.string().c_str())) << image.message;
  // Must come before the next line, which replaces the format found in the file with the one
  // wanted for the output.
  EXPECT_EQ((image.format & PNG_FORMAT_FLAG_COLOR) != 0, png.channels == 3);
  image.format = png.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks for rows packed without padding, top-down, which is the layout of
  // png.pixels.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
  EXPECT_TRUE(pixels == png.pixels) << path;
#else
  (void)path;
  (void)png;
#endif
}

// Two photos of one size in a directory of their own, which can be composed again and again in
// different ways.
struct Pair {
  test::TempDir dir;
  formats::PixelSize size;

  Pair(formats::PixelSize s, int firstChannels, int secondChannels) : size(s) {
    test::writeJpeg(dir.path() / "a.jpg", size.width, size.height, 3, firstChannels);
    // Coded progressively, unlike the first photo's default coding, so one composition reads both
    // kinds.
    test::writeJpeg(dir.path() / "b.jpg", size.width, size.height, 4, secondChannels,
                    {.coding = test::Coding::Progressive});
  }

  // Returns the pair uncommitted: the caller has to check the failure and commit the file before
  // reading it under its name.
  ComposedPair compose(const OutputFormat& format, const std::string& name, Direction direction, unsigned cores,
                       std::int64_t blockBytes, const platform::FileOps& ops = platform::FileOps::system(),
                       std::function<bool()> abandoned = {}) const {
    const PairJob job{(dir.path() / "a.jpg").string(), (dir.path() / "b.jpg").string(), (dir.path() / name).string(),
                      size, direction, &format};
    ComposeOptions options;
    options.fileOps = &ops;
    platform::SpareThreads spare(cores);  // 2: the second picture's thread, none for the writer; 8: six for it
    // The options hold bare pointers to spare and ops, so both must outlive the composePair call.
    options.spare = &spare;
    options.blockBytes = blockBytes;
    options.abandoned = std::move(abandoned);
    return merge::composePair(job, options);
  }
};

// The PNG holds the BMP's pixels, gray where both photos are gray, through
// blocks of a few rows and one large block, deflated on this thread and on
// several, in segments that join (small ones) or in one.
TEST(PngWriter, HoldsTheBmpsPixels) {
  struct Case {
    formats::PixelSize size;
    int firstChannels, secondChannels;
  };
  // Odd widths; rows above deflate's 32 KiB window (side by side); pictures
  // taller than the rows that a segment's dictionary needs.
  const Case cases[] = {{{75, 210}, 3, 3}, {{75, 210}, 1, 1}, {{1, 5}, 3, 3}, {{1, 5}, 1, 1},
                        {{5601, 3}, 3, 3}, {{37, 29}, 1, 3}};
  const std::unique_ptr<const OutputFormat> smallSegments = makePngFormat(600);
  for (const Case& c : cases) {
    const Pair pair(c.size, c.firstChannels, c.secondChannels);
    // One colour photo is enough to make the whole picture RGB, which the 37 x 29 case checks.
    const bool gray = c.firstChannels == 1 && c.secondChannels == 1;
    for (Direction direction : {Direction::Horizontal, Direction::Vertical}) {
      // Composed once for each direction and used as the expected picture for all the PNG variants
      // below.
      ComposedPair bmpPair = pair.compose(bmpFormat(), "out.bmp", direction, 2, 1 << 20);
      ASSERT_FALSE(bmpPair.failure) << bmpPair.failure->message();
      ASSERT_TRUE(bmpPair.file->commit());
      const test::Bmp bmp = test::readBmp(pair.dir.path() / "out.bmp");
      ASSERT_EQ(bmp.fault, "");
      for (const OutputFormat* format : {&pngFormat(), smallSegments.get()}) {
        for (unsigned cores : {2u, 8u}) {
          // Three rows at 3 bytes a pixel: 1350 bytes for the 75-wide photos side by side. The
          // other block size, 1 MiB, holds each of these pictures whole.
          const std::int64_t fewRows = 3 * bmp.width * 3;
          for (std::int64_t blockBytes : {fewRows, std::int64_t{1} << 20}) {
            SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height) +
                         (direction == Direction::Horizontal ? " side by side" : " one above the other") +
                         (format == smallSegments.get() ? ", small segments" : "") + ", cores " +
                         std::to_string(cores) + ", block " + std::to_string(blockBytes) +
                         (gray ? ", gray" : ""));
            ComposedPair pngPair = pair.compose(*format, "out.png", direction, cores, blockBytes);
            ASSERT_FALSE(pngPair.failure) << pngPair.failure->message();
            ASSERT_TRUE(pngPair.file && pngPair.file->commit());
            // Each round uses the same name, so after the first one the commit also has to replace
            // an existing file.
            const auto path = pair.dir.path() / "out.png";
            const Png png = readPng(path);
            ASSERT_EQ(png.fault, "");
            ASSERT_EQ(png.width, bmp.width);
            ASSERT_EQ(png.height, bmp.height);
            ASSERT_EQ(png.channels, gray ? 1 : 3);
            for (std::size_t p = 0; p < static_cast<std::size_t>(bmp.width) * bmp.height; ++p) {
              const std::uint8_t* want = &bmp.bgr[3 * p];
              const std::uint8_t* got = &png.pixels[p * png.channels];
              // The BMP's pixels are in blue, green, red order, so the outer two are compared
              // crosswise. A gray sample must equal all three.
              const bool same = gray ? got[0] == want[0] && got[0] == want[1] && got[0] == want[2]
                                     : got[0] == want[2] && got[1] == want[1] && got[2] == want[0];
              ASSERT_TRUE(same) << "pixel " << p % bmp.width << "," << p / bmp.width;
            }
            expectLibpngAgrees(path, png);
          }
        }
      }
    }
  }
}

// The rows filtered as the writer should filter them (each row with the
// filter whose bytes, taken as signed, have the smallest sum of absolute
// values) and deflated by zlib at its default level 6 in one stream: what a
// PNG of these pixels should come near.
std::size_t referenceDeflatedSize(const std::vector<std::uint8_t>& rgb, int width, int height) {
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
  std::vector<std::uint8_t> filtered;
  filtered.reserve((rowBytes + 1) * height);
  std::vector<std::uint8_t> candidate(rowBytes), best(rowBytes);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = &rgb[y * rowBytes];
    const std::uint8_t* above = y > 0 ? row - rowBytes : nullptr;
    // Negative means that no filter has been tried yet. The strict comparison below lets the lower
    // filter type win a tie.
    long bestSum = -1;
    int bestType = 0;
    for (int type = 0; type <= 4; ++type) {
      long sum = 0;
      for (std::size_t i = 0; i < rowBytes; ++i) {
        const int a = i >= 3 ? row[i - 3] : 0, b = above ? above[i] : 0, c = above && i >= 3 ? above[i - 3] : 0;
        int predictor = 0;
        if (type == 1) predictor = a;
        if (type == 2) predictor = b;
        if (type == 3) predictor = (a + b) / 2;
        if (type == 4) {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        }
        // Predicted from the unfiltered neighbours, the same values that a reader has restored
        // when it reaches this byte.
        candidate[i] = static_cast<std::uint8_t>(row[i] - predictor);
        // Read as signed, a byte of 255 counts as 1, so small steps down cost as little as small
        // steps up.
        sum += std::abs(static_cast<int>(static_cast<std::int8_t>(candidate[i])));
      }
      if (bestSum < 0 || sum < bestSum) {
        bestSum = sum;
        bestType = type;
        // Saves a copy; the old best left in candidate is overwritten in full by the next filter
        // type.
        best.swap(candidate);
      }
    }
    filtered.push_back(static_cast<std::uint8_t>(bestType));
    filtered.insert(filtered.end(), best.begin(), best.end());
  }
  // The worst case for this input, so compress2 cannot run out of room. It then replaces size with
  // the bytes really used.
  uLongf size = compressBound(static_cast<uLong>(filtered.size()));
  std::vector<std::uint8_t> deflated(size);
  EXPECT_EQ(compress2(deflated.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()), 6), Z_OK);
  return size;
}

// A pair of smooth photos (gradients, as skies and walls are) takes well
// under the raw rows' size, and no more than a few percent beyond zlib's
// default level over rows filtered as they should be: a writer that stored
// its rows (level 0) or left them unfiltered would fail here. Through the
// default segments and small ones, whose joins cost a few bytes each.
TEST(PngWriter, SmoothPhotosCompressAsZlibDoes) {
  const formats::PixelSize size{600, 300};
  test::TempDir dir;
  for (unsigned seed : {1u, 2u}) {
    test::Image gradient{size.width, size.height, 3, {}};
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        // The three channels stay within a byte: red ends at 40 + 169 = 209, green at 30 + 189 =
        // 219, and blue for seed 2 at 60 + 149 = 209.
        gradient.pixels.push_back(static_cast<std::uint8_t>(40 + x * 170 / size.width));
        gradient.pixels.push_back(static_cast<std::uint8_t>(30 + y * 190 / size.height));
        gradient.pixels.push_back(static_cast<std::uint8_t>(60 + (x + seed * y) * 150 / (size.width + 2 * size.height)));
      }
    }
    test::writeFile(dir.path() / (seed == 1 ? "a.jpg" : "b.jpg"), test::encodeJpeg(gradient, {.quality = 95}));
  }
  const platform::FileOps ops = platform::FileOps::system();
  // Composes and commits under the given name and returns the path. It uses EXPECT because gtest's
  // ASSERT cannot return from a function that has a result.
  auto compose = [&](const OutputFormat& format, const char* name, Direction direction) {
    const PairJob job{(dir.path() / "a.jpg").string(), (dir.path() / "b.jpg").string(), (dir.path() / name).string(),
                      size, direction, &format};
    ComposeOptions options;
    options.fileOps = &ops;
    platform::SpareThreads spare(4);
    options.spare = &spare;
    ComposedPair pair = merge::composePair(job, options);
    EXPECT_FALSE(pair.failure) << pair.failure->message();
    EXPECT_TRUE(pair.file && pair.file->commit());
    return dir.path() / name;
  };
  const std::unique_ptr<const OutputFormat> smallSegments = makePngFormat(64 << 10);
  for (Direction direction : {Direction::Horizontal, Direction::Vertical}) {
    const test::Bmp bmp = test::readBmp(compose(bmpFormat(), "out.bmp", direction));
    ASSERT_EQ(bmp.fault, "");
    std::vector<std::uint8_t> rgb(bmp.bgr.size());
    // Reordered to RGB once, so the same bytes feed the reference and compare directly with the
    // PNG's pixels.
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
      rgb[i] = bmp.bgr[i + 2];
      rgb[i + 1] = bmp.bgr[i + 1];
      rgb[i + 2] = bmp.bgr[i];
    }
    const double raw = 3.0 * bmp.width * bmp.height;
    const double reference = static_cast<double>(referenceDeflatedSize(rgb, bmp.width, bmp.height));
    for (const OutputFormat* format : {&pngFormat(), smallSegments.get()}) {
      SCOPED_TRACE(std::string(direction == Direction::Horizontal ? "side by side" : "one above the other") +
                   (format == smallSegments.get() ? ", small segments" : ""));
      const auto path = compose(*format, "out.png", direction);
      const Png png = readPng(path);
      ASSERT_EQ(png.fault, "");
      ASSERT_TRUE(png.pixels == rgb);
      const double bytes = static_cast<double>(std::filesystem::file_size(path));
      // Both directions have 1080000 raw bytes, so the limit is 648000. It does not depend on the
      // reference.
      EXPECT_LT(bytes, 0.6 * raw) << "zlib level 6 takes " << reference << " bytes";
      // The factor scales with the picture, and the 200 bytes leave room for fixed costs such as
      // the signature and chunk frames. A reference of 100000 would allow 104200.
      EXPECT_LE(bytes, 1.04 * reference + 200) << "of " << raw << " raw bytes";
    }
  }
}

// The system's file operations with a write that works for the given number of calls and then
// reports a full disk for good. The counter is shared because copies of the operations must count
// together, and atomic because writes may come from several threads.
platform::FileOps failingAfter(int writes, std::shared_ptr<std::atomic<int>> count) {
  platform::FileOps ops = platform::FileOps::system();
#ifdef _WIN32
  const platform::SystemCode full = ERROR_DISK_FULL;
#else
  const platform::SystemCode full = ENOSPC;
#endif
  // Kept before ops.write is replaced, so the new function can pass calls on to the real one.
  auto write = ops.write;
  ops.write = [=](platform::FileHandle file, const void* data, std::size_t size, std::int64_t offset,
                  std::size_t* written) -> platform::SystemCode {
    // The old count is compared: with writes 0 the first call fails, with 5 the sixth does.
    if ((*count)++ >= writes) {
      *written = 0;
      return full;
    }
    return write(file, data, size, offset, written);
  };
  return ops;
}

// A disk that fills at the header, at the first rows or further on, with
// threads deflating meanwhile, or a stop request: no file is left, and a
// failure names the output.
TEST(PngWriter, AFailedOrStoppedPairLeavesNothing) {
  const Pair pair({75, 210}, 3, 3);
  const std::unique_ptr<const OutputFormat> smallSegments = makePngFormat(600);
  for (Direction direction : {Direction::Horizontal, Direction::Vertical}) {
    for (unsigned cores : {2u, 8u}) {
      for (int writes : {0, 1, 5}) {
        SCOPED_TRACE("writes " + std::to_string(writes) + ", cores " + std::to_string(cores));
        // A fresh counter for each composition, as one already used up would fail at the first
        // write.
        auto count = std::make_shared<std::atomic<int>>(0);
        const platform::FileOps ops = failingAfter(writes, count);
        // The block of 1350 bytes holds three RGB rows side by side or six one above the other, so
        // the rows reach the writer in many blocks.
        ComposedPair composed = pair.compose(*smallSegments, "out.png", direction, cores, 3 * 150 * 3, ops);
        // Fatal, since the checks below dereference the failure.
        ASSERT_TRUE(composed.failure);
        EXPECT_FALSE(composed.file);
        EXPECT_EQ(composed.failure->kind, merge::PairFailure::Kind::WriteOutput);
        EXPECT_EQ(composed.failure->error.file, (pair.dir.path() / "out.png").string());
        // Lists the whole directory, so a leftover under a temporary name would be noticed as well
        // as out.png.
        EXPECT_EQ(test::listNames(pair.dir.path()), (std::vector<std::string>{"a.jpg", "b.jpg"}));
      }
      std::atomic<int> asked = 0;  // by both pictures' threads
      // The first 20 questions are answered with no and all later ones with yes, so the stop comes
      // after work has begun and is not taken back.
      ComposedPair stopped = pair.compose(*smallSegments, "out.png", direction, cores, 3 * 150 * 3,
                                          platform::FileOps::system(), [&] { return ++asked > 20; });
      // A stop is told apart from an error: neither a failure nor a file comes back.
      EXPECT_FALSE(stopped.failure);
      EXPECT_FALSE(stopped.file);
      EXPECT_EQ(test::listNames(pair.dir.path()), (std::vector<std::string>{"a.jpg", "b.jpg"}));
    }
  }
}

TEST(PngWriter, RefusesWhatItCannotHold) {
  struct Case {
    std::int64_t width, height;
    bool fits;
  };
  const Case cases[] = {
      {2 * 65535, 65535, true},          // JPEG's largest pair side by side
      {kMaxPngWidth, 1, true},           // the widest row written
      {kMaxPngWidth + 1, 1, false},      // a filtered row beyond 2^31 - 1 bytes
      {1, kMaxPngSide, true},            // PNG's tallest
      {1, kMaxPngSide + 1, false},
      {0, 10, false},
      {10, 0, false},
  };
  for (const Case& c : cases) {
    // Only numbers and a name are passed, so the largest sizes can be tried without making a
    // picture. The name serves to identify the output in the error.
    auto fits = pngFormat().checkSize(c.width, c.height, "photos/huge.png");
    EXPECT_EQ(static_cast<bool>(fits), c.fits) << c.width << " x " << c.height;
    if (!fits) {
      EXPECT_EQ(fits.error().file, "photos/huge.png");
    }
  }
}

}  // namespace
}  // namespace orvandi::formats
