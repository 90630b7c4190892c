// SPDX-License-Identifier: MIT
#include "formats/deflate_blocks.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orvandi::formats {
namespace {

// Where zlib's inflate, an independent reader, sees a raw deflate stream's
// last block begin and the stream end: asked to (Z_BLOCK), it stops after
// every block's end-of-block code, telling the bits of the last byte it left
// unread and whether the block was the last.
std::optional<DeflateEnds> zlibSeesEnds(const std::vector<std::uint8_t>& stream, std::string* fault = nullptr) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  std::vector<std::uint8_t> out(1 << 16);
  std::optional<DeflateEnds> ends;
  std::uint64_t boundary = 0;  // where the block being read began
  int status;
  do {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    status = inflate(&z, Z_BLOCK);
    const std::uint64_t at = 8 * std::uint64_t{z.total_in} - (z.data_type & 7);
    if (status == Z_OK && (z.data_type & 128) != 0) {
      if ((z.data_type & 64) != 0) {
        ends = {boundary, at};
      } else {
        boundary = at;
      }
    }
  } while (status == Z_OK);
  if (fault) *fault = z.msg ? z.msg : "status " + std::to_string(status);
  inflateEnd(&z);
  if (status != Z_STREAM_END) return std::nullopt;
  return ends;
}

// The writer joins segments at the last block of each and at its last bit:
// findDeflateEnds finds both where zlib does, in streams of every kind of
// block (stored, fixed and dynamic codes, empty ones from flushes, codes up
// to 15 bits long), from zlib and from libdeflate; in a stream cut short or
// damaged it finds none.
TEST(DeflateBlocks, FindsTheEndsOfDeflateStreams) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> noise(100000), skewed(300000), text;
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  // Byte values from a geometric spread: the rare ones get the longest codes.
  std::geometric_distribution<int> geometric(0.45);
  for (auto& b : skewed) b = static_cast<std::uint8_t>(std::min(geometric(random), 255));
  for (int i = 0; i < 2000; ++i) {
    const std::string line = "row " + std::to_string(i * 7919 % 1000) + " of the picture\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  struct Input {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Input inputs[] = {{"empty", {}}, {"one byte", {42}}, {"text", text}, {"noise", noise}, {"skewed", skewed}};
  struct Zlib {
    const char* name;
    int level, strategy, flush;  // flush: every 5000 bytes
  };
  const Zlib zlibs[] = {{"stored", 0, Z_DEFAULT_STRATEGY, Z_NO_FLUSH},
                        {"fast", 1, Z_DEFAULT_STRATEGY, Z_NO_FLUSH},
                        {"default", 6, Z_FILTERED, Z_NO_FLUSH},
                        {"best", 9, Z_DEFAULT_STRATEGY, Z_NO_FLUSH},
                        {"fixed codes", 6, Z_FIXED, Z_NO_FLUSH},
                        {"Huffman only", 6, Z_HUFFMAN_ONLY, Z_NO_FLUSH},
                        {"runs", 6, Z_RLE, Z_NO_FLUSH},
                        {"sync flushes", 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH},
                        {"partial flushes", 6, Z_DEFAULT_STRATEGY, Z_PARTIAL_FLUSH},
                        {"block flushes", 6, Z_DEFAULT_STRATEGY, Z_BLOCK}};
  auto check = [](const std::vector<std::uint8_t>& stream) {
    const std::optional<DeflateEnds> want = zlibSeesEnds(stream);
    ASSERT_TRUE(want);
    const std::optional<DeflateEnds> got = findDeflateEnds(stream);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->lastBlock, want->lastBlock);
    EXPECT_EQ(got->end, want->end);
    EXPECT_EQ((got->end + 7) / 8, stream.size());
    for (std::size_t cut : {std::size_t{0}, stream.size() / 2, stream.size() - 1}) {
      EXPECT_FALSE(findDeflateEnds({stream.data(), cut})) << "cut to " << cut << " bytes";
    }
    // With a bit turned over: where zlib still reads a whole stream, the
    // same ends; where it does not, none, or a distance beyond the start
    // (which is not followed).
    std::mt19937 flips(static_cast<unsigned>(stream.size()));
    for (int k = 0; k < 16; ++k) {
      std::vector<std::uint8_t> damaged = stream;
      const std::size_t bit = flips() % (8 * damaged.size());
      damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      std::string fault;
      const std::optional<DeflateEnds> zlibSays = zlibSeesEnds(damaged, &fault);
      const std::optional<DeflateEnds> found = findDeflateEnds(damaged);
      if (zlibSays) {
        ASSERT_TRUE(found) << "bit " << bit;
        EXPECT_EQ(found->lastBlock, zlibSays->lastBlock) << "bit " << bit;
        EXPECT_EQ(found->end, zlibSays->end) << "bit " << bit;
      } else if (found) {
        EXPECT_EQ(fault, "invalid distance too far back") << "bit " << bit;
      }
    }
  };
  for (const Input& input : inputs) {
    for (const Zlib& z : zlibs) {
      SCOPED_TRACE(std::string(input.name) + ", zlib " + z.name);
      z_stream deflater{};
      ASSERT_EQ(deflateInit2(&deflater, z.level, Z_DEFLATED, -15, 8, z.strategy), Z_OK);
      std::vector<std::uint8_t> stream(deflateBound(&deflater, static_cast<uLong>(input.bytes.size())) + 1000 +
                                       input.bytes.size() / 100);
      deflater.next_out = stream.data();
      deflater.avail_out = static_cast<uInt>(stream.size());
      for (std::size_t at = 0;;) {
        const std::size_t n = std::min<std::size_t>(5000, input.bytes.size() - at);
        deflater.next_in = const_cast<Bytef*>(input.bytes.data() + at);
        deflater.avail_in = static_cast<uInt>(n);
        at += n;
        const bool end = at == input.bytes.size();
        ASSERT_NE(deflate(&deflater, end ? Z_FINISH : z.flush), Z_STREAM_ERROR);
        if (end) break;
      }
      stream.resize(stream.size() - deflater.avail_out);
      deflateEnd(&deflater);
      check(stream);
    }
    for (int level : {1, 6, 12}) {
      SCOPED_TRACE(std::string(input.name) + ", libdeflate level " + std::to_string(level));
      libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
      ASSERT_TRUE(compressor);
      std::vector<std::uint8_t> stream(libdeflate_deflate_compress_bound(compressor, input.bytes.size()));
      stream.resize(libdeflate_deflate_compress(compressor, input.bytes.data(), input.bytes.size(), stream.data(),
                                                stream.size()));
      libdeflate_free_compressor(compressor);
      ASSERT_FALSE(stream.empty());
      check(stream);
    }
  }
  // Damaged: a reserved block type (3), a stored block whose length and
  // its complement disagree, a final empty fixed block cut after its code.
  const std::vector<std::uint8_t> damaged[] = {{0x07}, {0x01, 0x00, 0x00, 0x00, 0x00}, {0x03}};
  for (const auto& stream : damaged) EXPECT_FALSE(findDeflateEnds(stream));
  EXPECT_TRUE(findDeflateEnds(std::vector<std::uint8_t>{0x03, 0x00}));  // the empty fixed block whole
}

}  // namespace
}  // namespace orvandi::formats
