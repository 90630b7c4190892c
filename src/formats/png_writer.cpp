// SPDX-License-Identifier: MIT
#include "formats/png_writer.h"

#include "formats/png_chunks.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace orvandi::formats {
namespace {

// libdeflate's level 6 comes within a fraction of a percent of zlib's
// default level (libpng's) in about a third of its time.
constexpr int kLevel = 6;
constexpr std::size_t kSegmentBytes = 256 << 10;  // filtered bytes a segment aims at
constexpr std::size_t kMaxChunkData = 1 << 30;    // below IDAT's 2^31 - 1
constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t crc(std::uint32_t c, const std::uint8_t* data, std::size_t size) {
  return libdeflate_crc32(c, data, size);
}

// How far a filtered row is from all zeros, as libpng's heuristic counts it:
// each byte taken as a signed number. The loops are plain ones that compilers
// vectorize: the smaller of a byte and its negation is its absolute value
// (128 for 128), summed in 32 bits over at most 2^24 bytes at a time.
std::uint64_t score(const std::uint8_t* p, std::size_t n) {
  std::uint64_t sum = 0;
  while (n > 0) {
    const std::size_t m = std::min<std::size_t>(n, std::size_t{1} << 24);
    std::uint32_t part = 0;
    for (std::size_t i = 0; i < m; ++i) part += std::min(p[i], static_cast<std::uint8_t>(-p[i]));
    sum += part;
    p += m;
    n -= m;
  }
  return sum;
}

// PNG's filters over one row of n bytes, `bpp` bytes a pixel, `prior` the
// row above (zeros for the top row): one loop each for the bytes with a
// pixel to their left, after those without.
void filterSub(const std::uint8_t* __restrict row, std::size_t n, std::size_t bpp, std::uint8_t* __restrict out) {
  const std::size_t b = std::min(bpp, n);
  for (std::size_t i = 0; i < b; ++i) out[i] = row[i];
  for (std::size_t i = b; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
}

void filterUp(const std::uint8_t* __restrict row, const std::uint8_t* __restrict prior, std::size_t n,
              std::uint8_t* __restrict out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
}

void filterAverage(const std::uint8_t* __restrict row, const std::uint8_t* __restrict prior, std::size_t n,
                   std::size_t bpp, std::uint8_t* __restrict out) {
  const std::size_t b = std::min(bpp, n);
  for (std::size_t i = 0; i < b; ++i) out[i] = static_cast<std::uint8_t>(row[i] - (prior[i] >> 1));
  for (std::size_t i = b; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + prior[i]) >> 1));
  }
}

void filterPaeth(const std::uint8_t* __restrict row, const std::uint8_t* __restrict prior, std::size_t n,
                 std::size_t bpp, std::uint8_t* __restrict out) {
  const std::size_t b = std::min(bpp, n);
  for (std::size_t i = 0; i < b; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prior[i]);  // predicts the byte above
  for (std::size_t i = b; i < n; ++i) {
    // With p = a + u - c: |p - a| = |u - c|, |p - u| = |a - c|, |p - c| = |(u - c) + (a - c)|;
    // all of them fit in 16 bits, which vectors hold twice as many of as 32.
    const std::int16_t a = row[i - bpp], u = prior[i], c = prior[i - bpp];
    const auto up = static_cast<std::int16_t>(u - c), left = static_cast<std::int16_t>(a - c);
    const auto pa = static_cast<std::int16_t>(std::abs(up)), pb = static_cast<std::int16_t>(std::abs(left)),
               pc = static_cast<std::int16_t>(std::abs(up + left));
    const auto predictor = static_cast<std::uint8_t>(((pa <= pb) & (pa <= pc)) ? a : (pb <= pc ? u : c));
    out[i] = static_cast<std::uint8_t>(row[i] - predictor);
  }
}

// The row's bytes filtered with each of PNG's five filters; the one with the
// smallest score (the first of equals) goes to out (its type byte, then n
// bytes). `prior` is the row above, zeros for the top row.
class RowFilter {
 public:
  RowFilter(std::size_t rowBytes, std::size_t bpp) : n_(rowBytes), bpp_(bpp), trial_(4 * rowBytes) {}

  void filter(const std::uint8_t* row, const std::uint8_t* prior, std::uint8_t* out) {
    std::uint8_t* sub = trial_.data();
    std::uint8_t* up = sub + n_;
    std::uint8_t* avg = up + n_;
    std::uint8_t* paeth = avg + n_;
    filterSub(row, n_, bpp_, sub);
    filterUp(row, prior, n_, up);
    filterAverage(row, prior, n_, bpp_, avg);
    filterPaeth(row, prior, n_, bpp_, paeth);
    const std::uint8_t* candidates[5] = {row, sub, up, avg, paeth};
    int best = 0;
    std::uint64_t bestScore = score(row, n_);
    for (int f = 1; f < 5; ++f) {
      const std::uint64_t s = score(candidates[f], n_);
      if (s < bestScore) {
        best = f;
        bestScore = s;
      }
    }
    out[0] = static_cast<std::uint8_t>(best);
    std::memcpy(out + 1, candidates[best], n_);
  }

 private:
  std::size_t n_;
  std::size_t bpp_;
  std::vector<std::uint8_t> trial_;
};

// A raw deflate stream's bits, least significant first as deflate packs
// them, with zeros past its end (which `overrun` tells).
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The next 57 bits at least.
  std::uint64_t peek() const {
    const std::size_t at = static_cast<std::size_t>(pos_ >> 3);
    const std::size_t n = at < bytes_.size() ? std::min<std::size_t>(8, bytes_.size() - at) : 0;
    std::uint64_t word = 0;
    if (n == 8 && std::endian::native == std::endian::little) {
      std::memcpy(&word, bytes_.data() + at, 8);
    } else {
      for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{bytes_[at + i]} << (8 * i);
    }
    return word >> (pos_ & 7);
  }
  std::uint32_t take(unsigned bits) {
    const auto value = static_cast<std::uint32_t>(peek() & ((std::uint64_t{1} << bits) - 1));
    pos_ += bits;
    return value;
  }
  void skip(std::uint64_t bits) { pos_ += bits; }
  void toByte() { pos_ = (pos_ + 7) & ~std::uint64_t{7}; }
  std::uint64_t position() const { return pos_; }
  bool overrun() const { return pos_ > 8 * std::uint64_t{bytes_.size()}; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

constexpr unsigned kMaxCodeBits = 15;
// The extra bits after the codes of lengths 257 .. 285 and of distances 0 .. 29.
constexpr std::array<std::uint8_t, 29> kLengthExtraBits{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> kDistanceExtraBits{0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A canonical Huffman code of deflate's (codes of up to 15 bits), read from
// the stream's next bits: codes of up to kFastBits in one look-up, longer
// ones bit by bit from there. The look-up table is made for every block:
// its size is a code's share of both costs.
template <unsigned kFastBits>
class HuffmanCode {
 public:
  static constexpr unsigned kMaxBits = kMaxCodeBits;

  // The code of `lengths` (0: a symbol without a code), refused as zlib
  // refuses it: over-subscribed, or incomplete unless `partial` (then a
  // code of a single symbol, or of none, is taken too). Symbols from
  // `extraFrom` on are followed by extra bits, extraBits[symbol - extraFrom]
  // (up to `extraCount` symbols), which decode counts in.
  bool build(const std::uint8_t* lengths, unsigned symbols, bool partial, unsigned extraFrom = 0,
             std::span<const std::uint8_t> extraBits = {}) {
    extraFrom_ = extraFrom;
    extraBits_ = extraBits;
    counts_.fill(0);
    for (unsigned s = 0; s < symbols; ++s) ++counts_[lengths[s]];
    counts_[0] = 0;
    int left = 1;
    unsigned longest = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      left = 2 * left - counts_[len];
      if (left < 0) return false;
      if (counts_[len] > 0) longest = len;
    }
    if (left > 0 && (!partial || longest > 1)) return false;
    std::array<std::uint16_t, kMaxBits + 2> offsets{};
    for (unsigned len = 1; len <= kMaxBits; ++len) offsets[len + 1] = offsets[len] + counts_[len];
    for (unsigned s = 0; s < symbols; ++s) {
      if (lengths[s] != 0) symbols_[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);
    }
    // Each code of up to kFastBits, reversed as the stream holds it, at
    // every entry that its bits begin: its symbol and (above) its length.
    // Entries that no code of up to kFastBits begins hold 0: the longer
    // codes go on from where the look-up left off, with the first code and
    // the index of the lengths beyond.
    fast_.fill(0);
    unsigned code = 0, index = 0;
    for (unsigned len = 1; len <= kFastBits; ++len) {
      for (unsigned k = 0; k < counts_[len]; ++k, ++code, ++index) {
        unsigned reversed = 0;
        for (unsigned bit = 0; bit < len; ++bit) reversed |= ((code >> bit) & 1) << (len - 1 - bit);
        const auto entry = static_cast<std::uint16_t>(symbols_[index] | (len + extra(symbols_[index])) << 9);
        for (unsigned r = reversed; r < (1u << kFastBits); r += 1u << len) fast_[r] = entry;
      }
      code <<= 1;
    }
    slowFirst_ = static_cast<int>(code);
    slowIndex_ = static_cast<int>(index);
    return true;
  }

  // The symbol whose code `bits` begin with, and the length of the code and
  // its extra bits (0 when they begin with no code).
  unsigned decode(std::uint64_t bits, unsigned& length) const {
    if (const unsigned entry = fast_[bits & ((1u << kFastBits) - 1)]; entry != 0) {
      length = entry >> 9;
      return entry & 0x1ff;
    }
    // The bits looked up, as a number whose first bit is the highest.
    int code = 0;
    for (unsigned bit = 0; bit < kFastBits; ++bit) code = code << 1 | static_cast<int>((bits >> bit) & 1);
    code <<= 1;
    int first = slowFirst_, index = slowIndex_;
    for (unsigned len = kFastBits + 1; len <= kMaxBits; ++len) {
      code |= static_cast<int>((bits >> (len - 1)) & 1);
      const int count = counts_[len];
      if (code - count < first) {
        const unsigned symbol = symbols_[index + (code - first)];
        length = len + extra(symbol);
        return symbol;
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    length = 0;
    return 0;
  }

 private:
  unsigned extra(unsigned symbol) const {
    return symbol >= extraFrom_ && symbol - extraFrom_ < extraBits_.size() ? extraBits_[symbol - extraFrom_] : 0;
  }

  unsigned extraFrom_ = 0;
  std::span<const std::uint8_t> extraBits_;
  std::array<std::uint16_t, kMaxBits + 1> counts_{};
  std::array<std::uint16_t, 288> symbols_{};
  std::array<std::uint16_t, 1u << kFastBits> fast_{};
  int slowFirst_ = 0;  // the first code of kFastBits + 1 bits
  int slowIndex_ = 0;  // the index in symbols_ of its symbol
};

using LiteralCode = HuffmanCode<11>;
using DistanceCode = HuffmanCode<9>;
using LengthCode = HuffmanCode<7>;  // the code of a dynamic block's code lengths: 7 bits at most

// The code lengths of a dynamic block's header into `lengths` (literals and
// lengths, then distances), their counts into `literals` and `distances`.
bool readDynamicHeader(BitReader& in, std::array<std::uint8_t, 320>& lengths, unsigned& literals,
                       unsigned& distances) {
  literals = in.take(5) + 257;
  distances = in.take(5) + 1;
  const unsigned lengthCodes = in.take(4) + 4;
  if (literals > 286 || distances > 30) return false;
  static constexpr std::array<std::uint8_t, 19> kOrder{16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::array<std::uint8_t, 19> codeLengths{};
  for (unsigned i = 0; i < lengthCodes; ++i) codeLengths[kOrder[i]] = static_cast<std::uint8_t>(in.take(3));
  LengthCode code;
  if (!code.build(codeLengths.data(), 19, false)) return false;
  for (unsigned i = 0; i < literals + distances;) {
    unsigned length;
    const unsigned symbol = code.decode(in.peek(), length);
    if (length == 0) return false;
    in.skip(length);
    if (symbol < 16) {
      lengths[i++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat;
    if (symbol == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + in.take(2);
    } else {
      repeat = symbol == 17 ? 3 + in.take(3) : 11 + in.take(7);
    }
    if (repeat > literals + distances - i) return false;
    while (repeat-- > 0) lengths[i++] = value;
  }
  return lengths[256] != 0 && !in.overrun();  // a block ends with its end-of-block code
}

// Skips the symbols of a block up to its end-of-block code, as many from
// one look at the stream's next 57 bits as surely fit in them.
bool skipSymbols(BitReader& in, const LiteralCode& literals, const DistanceCode& distances) {
  constexpr unsigned kWord = 57;
  constexpr unsigned kLongestPair = 15 + 5 + 15 + 13;  // a length's code and extra bits, its distance's
  for (;;) {
    const std::uint64_t word = in.peek();
    unsigned used = 0;
    for (;;) {
      unsigned length;
      const unsigned symbol = literals.decode(word >> used, length);
      if (length == 0 || symbol > 285) return false;
      if (symbol < 256) {
        used += length;
        if (used + kMaxCodeBits > kWord) break;
        continue;
      }
      if (symbol == 256) {
        in.skip(used + length);
        return !in.overrun();
      }
      if (used + kLongestPair > kWord) break;  // read again from a new word
      used += length;
      unsigned distanceLength;
      const unsigned distance = distances.decode(word >> used, distanceLength);
      if (distanceLength == 0 || distance >= 30) return false;
      used += distanceLength;
      if (used + kMaxCodeBits > kWord) break;
    }
    in.skip(used);
    if (in.overrun()) return false;
  }
}

}  // namespace

std::optional<DeflateEnds> findDeflateEnds(std::span<const std::uint8_t> stream) {
  BitReader in(stream);
  LiteralCode literals;
  DistanceCode distances;
  for (;;) {
    const std::uint64_t start = in.position();
    const bool last = in.take(1) != 0;
    const unsigned type = in.take(2);
    if (type == 0) {  // stored
      in.toByte();
      const std::uint32_t length = in.take(16);
      if (in.take(16) != (~length & 0xffff)) return std::nullopt;
      in.skip(8 * std::uint64_t{length});
    } else if (type == 1) {  // the fixed codes
      std::array<std::uint8_t, 288> lengths{};
      std::fill(lengths.begin(), lengths.begin() + 144, 8);
      std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
      std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
      std::fill(lengths.begin() + 280, lengths.end(), 8);
      std::array<std::uint8_t, 32> distanceLengths{};  // 30 and 31 have codes, but no distances
      distanceLengths.fill(5);
      if (!literals.build(lengths.data(), 288, false, 257, kLengthExtraBits) ||
          !distances.build(distanceLengths.data(), 32, false, 0, kDistanceExtraBits) ||
          !skipSymbols(in, literals, distances)) {
        return std::nullopt;
      }
    } else if (type == 2) {  // codes of the block's own
      std::array<std::uint8_t, 320> lengths{};
      unsigned literalCount, distanceCount;
      if (!readDynamicHeader(in, lengths, literalCount, distanceCount) ||
          !literals.build(lengths.data(), literalCount, true, 257, kLengthExtraBits) ||
          !distances.build(lengths.data() + literalCount, distanceCount, true, 0, kDistanceExtraBits) ||
          !skipSymbols(in, literals, distances)) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    if (in.overrun()) return std::nullopt;
    if (last) return DeflateEnds{start, in.position()};
  }
}

namespace {

// Whole rows of the picture, to be filtered and deflated on their own.
struct Segment {
  // The row above the segment's first (unless it starts at the top), then
  // its own rows; rowBytes each, unfiltered.
  std::vector<std::uint8_t> raw;
  std::size_t rowsAbove = 0;  // 1 when raw begins with the row above
  bool last = false;          // the segment ends the stream
  // What the deflating made of it.
  std::vector<std::uint8_t> deflated;
  std::uint32_t adler = 1;
  std::size_t filteredBytes = 0;
  std::optional<std::string> failure;
  bool outOfMemory = false;  // what the failure was
  bool done = false;
};

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// A thread's filter and compressor, used for one segment after another.
class Deflater {
 public:
  Deflater(std::size_t rowBytes, std::size_t bpp) : rowBytes_(rowBytes), filter_(rowBytes, bpp) {}

  // Filters and deflates `s`; a failure is kept in s.failure.
  void run(Segment& s) {
    try {
      compress(s);
    } catch (const std::bad_alloc&) {
      s.failure = "out of memory while compressing";
      s.outOfMemory = true;
    }
    std::vector<std::uint8_t>().swap(s.raw);  // only the deflated bytes wait for the file
  }

 private:
  void compress(Segment& s) {
    const std::size_t line = rowBytes_ + 1;
    const std::size_t rows = s.raw.size() / rowBytes_;
    const std::vector<std::uint8_t> zeros(s.rowsAbove == 0 ? rowBytes_ : 0);
    auto rowAt = [&](std::size_t r) { return s.raw.data() + r * rowBytes_; };
    const std::size_t own = (rows - s.rowsAbove) * line;
    filtered_.resize(own);
    for (std::size_t r = s.rowsAbove; r < rows; ++r) {
      filter_.filter(rowAt(r), r == 0 ? zeros.data() : rowAt(r - 1), filtered_.data() + (r - s.rowsAbove) * line);
    }
    s.filteredBytes = own;
    s.adler = libdeflate_adler32(1, filtered_.data(), own);

    if (!compressor_) {
      compressor_.reset(libdeflate_alloc_compressor(kLevel));
      if (!compressor_) {
        s.failure = "libdeflate could not start compressing (out of memory)";
        s.outOfMemory = true;
        return;
      }
    }
    // What the stream may take beyond its bound: the empty block that ends a
    // segment on a byte boundary.
    s.deflated.resize(libdeflate_deflate_compress_bound(compressor_.get(), own) + 5);
    std::size_t size =
        libdeflate_deflate_compress(compressor_.get(), filtered_.data(), own, s.deflated.data(), s.deflated.size() - 5);
    if (size == 0) {
      s.failure = "libdeflate found its output larger than its bound";
      return;
    }
    if (!s.last) {
      // The segment's last block is the stream's only when it ends the
      // picture; the next segment's bytes begin where this one's end.
      const auto ends = findDeflateEnds({s.deflated.data(), size});
      if (!ends || (ends->end + 7) / 8 != size) {
        s.failure = "libdeflate's output did not read back as one deflate stream";
        return;
      }
      s.deflated[ends->lastBlock / 8] &= static_cast<std::uint8_t>(~(1u << (ends->lastBlock % 8)));
      // An empty stored block (BFINAL 0, BTYPE 0: three zero bits, then zeros
      // up to a byte boundary, LEN 0 and NLEN 0xffff) after the last bit.
      if (const unsigned spare = static_cast<unsigned>(8 * size - ends->end); spare > 0) {
        s.deflated[size - 1] &= static_cast<std::uint8_t>((1u << (8 - spare)) - 1);
        if (spare < 3) s.deflated[size++] = 0;
      } else {
        s.deflated[size++] = 0;
      }
      for (std::uint8_t byte : {0x00, 0x00, 0xff, 0xff}) s.deflated[size++] = byte;
    }
    s.deflated.resize(size);
    s.deflated.shrink_to_fit();  // it waits for the file with many others
  }

  std::size_t rowBytes_;
  RowFilter filter_;
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor_;
  std::vector<std::uint8_t> filtered_;
};

// Segments deflated on threads lent by the batch's spare threads, in
// whatever order they come free; the writer collects them in the picture's
// order, deflating on its own thread those that no lent thread takes.
class DeflatePool {
 public:
  DeflatePool(platform::SpareThreads* spare, std::size_t rowBytes, std::size_t bpp)
      : spare_(spare), rowBytes_(rowBytes), bpp_(bpp) {}
  DeflatePool(const DeflatePool&) = delete;
  DeflatePool& operator=(const DeflatePool&) = delete;
  ~DeflatePool() {
    std::unique_lock lock(mutex_);
    queue_.clear();  // a writer that failed leaves segments no one is to deflate
    finished_.wait(lock, [&] { return helpers_ == 0; });
  }

  // The threads at work on this writer's segments now.
  std::size_t threads() {
    std::lock_guard lock(mutex_);
    return helpers_;
  }

  // Queues `s` for the lent threads, borrowing one more where more
  // segments wait than lent threads are free to take them; false, with
  // nothing queued, where no thread is at it (the caller then deflates `s`
  // itself).
  bool submit(Segment* s) {
    if (!spare_) return false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(s);
      if (queue_.size() <= helpers_ - deflating_) return true;
      ++helpers_;
    }
    if (spare_->post([this] { help(); })) return true;
    std::lock_guard lock(mutex_);
    --helpers_;
    // With no thread at it, no one has taken `s` from the queue's end.
    if (helpers_ > 0 || queue_.empty() || queue_.back() != s) return true;
    queue_.pop_back();
    return false;
  }

  // Waits for `s`, deflating segments still queued on this thread with
  // `helper` meanwhile.
  void wait(const Segment& s, Deflater& helper) {
    std::unique_lock lock(mutex_);
    while (!s.done) {
      if (queue_.empty()) {
        finished_.wait(lock, [&] { return s.done || !queue_.empty(); });
        continue;
      }
      Segment* next = queue_.front();
      queue_.pop_front();
      lock.unlock();
      helper.run(*next);
      lock.lock();
      next->done = true;
      finished_.notify_all();
    }
  }

  bool isDone(const Segment& s) {
    std::lock_guard lock(mutex_);
    return s.done;
  }

 private:
  // A lent thread's work: the queued segments, until none is left or the
  // batch has more threads at work than cores.
  void help() {
    std::unique_ptr<Deflater> deflater = takeDeflater();
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) {
      Segment* s = queue_.front();
      queue_.pop_front();
      ++deflating_;
      lock.unlock();
      if (deflater) {
        deflater->run(*s);
      } else {
        s->failure = "out of memory while compressing";
        s->outOfMemory = true;
      }
      const bool crowded = spare_->crowded();
      lock.lock();
      --deflating_;
      s->done = true;
      finished_.notify_all();
      if (crowded) break;
    }
    if (deflater) {
      try {
        deflaters_.push_back(std::move(deflater));  // for the next thread lent
      } catch (const std::bad_alloc&) {
      }
    }
    --helpers_;
    finished_.notify_all();
  }

  // A deflater that a thread lent before left, or a new one; null without the memory.
  std::unique_ptr<Deflater> takeDeflater() {
    {
      std::lock_guard lock(mutex_);
      if (!deflaters_.empty()) {
        std::unique_ptr<Deflater> kept = std::move(deflaters_.back());
        deflaters_.pop_back();
        return kept;
      }
    }
    try {
      return std::make_unique<Deflater>(rowBytes_, bpp_);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  platform::SpareThreads* const spare_;
  const std::size_t rowBytes_;
  const std::size_t bpp_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::deque<Segment*> queue_;
  std::size_t helpers_ = 0;    // threads lent that are still at it
  std::size_t deflating_ = 0;  // of them, those deflating a segment now
  std::vector<std::unique_ptr<Deflater>> deflaters_;
};

class PngWriter final : public ImageWriter {
 public:
  PngWriter(platform::AtomicFile& file, std::int64_t width, std::int64_t height, bool gray,
            platform::SpareThreads* spare, std::size_t segmentBytes, std::int64_t offset)
      : file_(file), width_(width), height_(height), gray_(gray),
        rowBytes_(static_cast<std::size_t>(width) * (gray ? 1 : 3)),
        rowsPerSegment_(std::max<std::size_t>(1, segmentBytes / (rowBytes_ + 1))),
        offset_(offset), own_(rowBytes_, gray ? 1 : 3), pool_(spare, rowBytes_, gray ? 1 : 3) {
  }

  std::int64_t rowPitch() const override { return width_ * 3; }

  Result<void> putRows(std::int64_t top, std::span<std::uint8_t> block, std::int64_t rows) override {
    if (failure_) return *failure_;
    if (top != next_ || rows < 0 || top + rows > height_) {
      return fail("writing PNG", "rows " + std::to_string(top) + " .. " + std::to_string(top + rows - 1) +
                                     " handed over where row " + std::to_string(next_) + " was due");
    }
    try {
      const auto pitch = static_cast<std::size_t>(rowPitch());
      for (std::int64_t r = 0; r < rows; ++r) {
        if (!current_) begin();
        const std::uint8_t* row = block.data() + static_cast<std::size_t>(r) * pitch;
        const std::size_t at = current_->raw.size();
        current_->raw.resize(at + rowBytes_);
        std::uint8_t* dest = current_->raw.data() + at;
        if (gray_) {
          for (std::size_t x = 0; x < rowBytes_; ++x) dest[x] = row[3 * x];
        } else {
          std::memcpy(dest, row, rowBytes_);
        }
        ++next_;
        if (current_->raw.size() / rowBytes_ - current_->rowsAbove == rowsPerSegment_ || next_ == height_) {
          if (auto sent = send(); !sent) return sent;
        }
      }
    } catch (const std::bad_alloc&) {
      return fail("compressing PNG", "out of memory", Cause::OutOfMemory);
    }
    return {};
  }

  Result<void> finish() override {
    if (failure_) return *failure_;
    if (next_ != height_) {
      return fail("writing PNG", "finished after " + std::to_string(next_) + " of " + std::to_string(height_) +
                                     " rows");
    }
    while (!inFlight_.empty()) {
      if (auto written = writeFront(); !written) return written;
    }
    std::array<std::uint8_t, 12> end{};
    std::memcpy(end.data() + 4, "IEND", 4);
    put32(end.data() + 8, crc(0, end.data() + 4, 4));
    if (auto written = file_.writeAt(offset_, end.data(), end.size()); !written) return written.error();
    offset_ += static_cast<std::int64_t>(end.size());
    return {};
  }

 private:
  Result<void> fail(const char* step, std::string reason, Cause cause = Cause::None) {
    failure_ = Error{file_.path(), step, std::move(reason), cause};
    return *failure_;
  }

  // A new segment, holding the last one's last row, the row above its first.
  void begin() {
    auto s = std::make_unique<Segment>();
    s->rowsAbove = next_ > 0 ? 1 : 0;
    s->raw.reserve((s->rowsAbove + rowsPerSegment_) * rowBytes_);
    s->raw.assign(previousRow_.begin(), previousRow_.end());
    current_ = std::move(s);
  }

  // The segment filled goes to the lent threads (or is deflated here);
  // finished segments at the front go into the file. Segments take unequal
  // times, so up to four a thread may wait for the oldest before this
  // thread waits.
  Result<void> send() {
    Segment* s = current_.get();
    s->last = next_ == height_;
    previousRow_.assign(s->raw.end() - static_cast<std::ptrdiff_t>(rowBytes_), s->raw.end());
    inFlight_.push_back(std::move(current_));
    if (!pool_.submit(s)) {
      own_.run(*s);
      s->done = true;
    }
    const std::size_t most = 4 * pool_.threads() + 2;
    while (!inFlight_.empty() && (inFlight_.size() > most || pool_.isDone(*inFlight_.front()))) {
      if (auto written = writeFront(); !written) return written;
    }
    return {};
  }

  // Waits for the oldest segment and writes it as IDAT chunks: the zlib
  // header before the first, the checksum of all rows after the last.
  Result<void> writeFront() {
    Segment& s = *inFlight_.front();
    pool_.wait(s, own_);
    if (s.failure) return fail("compressing PNG", *s.failure, s.outOfMemory ? Cause::OutOfMemory : Cause::None);
    adler_ = first_ ? s.adler
                    : static_cast<std::uint32_t>(adler32_combine(adler_, s.adler, static_cast<z_off_t>(s.filteredBytes)));
    std::vector<std::uint8_t> data;
    data.reserve(8 + 2 + s.deflated.size() + 4 + 4);
    data.resize(8);
    if (first_) {
      // CMF: deflate with a 32 KiB window; FLG: the default level, no dictionary, check bits.
      data.push_back(0x78);
      data.push_back(0x9c);
      first_ = false;
    }
    data.insert(data.end(), s.deflated.begin(), s.deflated.end());
    if (s.last) {
      data.resize(data.size() + 4);
      put32(data.data() + data.size() - 4, adler_);
    }
    inFlight_.pop_front();
    // One chunk (rarely more) for the segment.
    std::size_t from = 8;
    while (from < data.size()) {
      const std::size_t n = std::min(kMaxChunkData, data.size() - from);
      std::uint8_t head[8];
      put32(head, static_cast<std::uint32_t>(n));
      std::memcpy(head + 4, "IDAT", 4);
      std::uint8_t tail[4];
      put32(tail, crc(crc(0, head + 4, 4), data.data() + from, n));
      if (from == 8 && n == data.size() - 8) {
        std::memcpy(data.data(), head, 8);
        data.insert(data.end(), tail, tail + 4);
        if (auto w = file_.writeAt(offset_, data.data(), data.size()); !w) return failed(w.error());
        offset_ += static_cast<std::int64_t>(data.size());
        break;
      }
      for (auto [p, size] : {std::pair<const std::uint8_t*, std::size_t>{head, 8}, {data.data() + from, n},
                             {tail, 4}}) {
        if (auto w = file_.writeAt(offset_, p, size); !w) return failed(w.error());
        offset_ += static_cast<std::int64_t>(size);
      }
      from += n;
    }
    return {};
  }

  Result<void> failed(Error error) {
    failure_ = error;
    return error;
  }

  platform::AtomicFile& file_;
  const std::int64_t width_;
  const std::int64_t height_;
  const bool gray_;
  const std::size_t rowBytes_;
  const std::size_t rowsPerSegment_;
  std::int64_t offset_;               // where the next chunk goes
  std::int64_t next_ = 0;             // the row due next
  bool first_ = true;
  std::uint32_t adler_ = 1;
  std::optional<Error> failure_;
  std::unique_ptr<Segment> current_;
  std::vector<std::uint8_t> previousRow_;  // the last segment's last, unfiltered
  std::deque<std::unique_ptr<Segment>> inFlight_;
  Deflater own_;  // this thread's: every segment no lent thread takes
  DeflatePool pool_;  // last: its lent threads are done before the segments they work on go
};

// Whether both photos are grayscale (then so is the output), as the job's
// headers say; a photo without one is read now, and one that cannot be is
// the photos' error.
Result<bool> bothGray(const OutputJob& job) {
  if (job.first.empty() || job.second.empty()) return false;
  for (auto [path, given] : {std::pair{&job.first, &job.firstHeader}, std::pair{&job.second, &job.secondHeader}}) {
    int components = given->components;
    if (components == 0) {
      auto header = readJpegHeader(*path);
      if (!header) return header.error();
      components = header->components;
    }
    if (components != 1) return false;
  }
  return true;
}

// What a PngWriter of `rowBytes` a row holds at most, deflating on
// `threads` threads beside its own: the segments under way (their rows
// unfiltered, the row above first, then deflated, at most as many as send()
// lets wait) and the one filling, the row kept for the next segment, each
// deflater's filtered rows, trial rows and compressor, and a segment's
// chunk as it is written.
std::int64_t pngWriterBytes(std::size_t rowBytes, std::size_t segmentBytes, unsigned threads) {
  const std::size_t rowsPerSegment = std::max<std::size_t>(1, segmentBytes / (rowBytes + 1));
  const auto raw = static_cast<std::int64_t>((1 + rowsPerSegment) * rowBytes);
  const auto own = static_cast<std::int64_t>(rowsPerSegment * (rowBytes + 1));
  const std::int64_t deflated = own + own / 1000 + 64;  // the compressor's bound beyond the input, and the ending
  const std::int64_t segments = threads == 0 ? 1 : 4 * std::int64_t{threads} + 2;
  // libdeflate at level 6: its hash chains and window, about 660 KiB.
  constexpr std::int64_t kCompressorBytes = 704 << 10;
  const std::int64_t deflater = own + 4 * static_cast<std::int64_t>(rowBytes) + kCompressorBytes;
  return (segments + 1) * (raw + deflated) + static_cast<std::int64_t>(rowBytes) + (threads + 1) * deflater +
         static_cast<std::int64_t>(rowBytes) + deflated + static_cast<std::int64_t>(sizeof(PngWriter));
}

class PngFormat final : public OutputFormat {
 public:
  explicit PngFormat(std::size_t segmentBytes) : segmentBytes_(segmentBytes) {}

  std::string_view name() const override { return "png"; }
  std::string_view label() const override { return "PNG"; }
  std::string_view extension() const override { return ".png"; }
  Limit limit() const override { return {Limit::Of::PixelsASide, kMaxPngSide}; }
  PixelOrder pixelOrder() const override { return PixelOrder::Rgb; }
  bool acceptsAnyOrder() const override { return false; }

  Result<void> checkSize(std::int64_t width, std::int64_t height, const std::string& path) const override {
    return checkPngSize(width, height, path);
  }

  std::int64_t writerMemoryBytes(const OutputJob& job) const override {
    const bool gray = job.firstHeader.components == 1 && job.secondHeader.components == 1;
    return pngWriterBytes(static_cast<std::size_t>(job.width) * (gray ? 1 : 3), segmentBytes_, job.spare ? job.spare->cores() - 1 : 0);
  }

  // The signature and the header; the rows follow as they come.
  Result<std::unique_ptr<ImageWriter>> start(platform::AtomicFile& file, const OutputJob& job) const override {
    if (auto fits = checkPngSize(job.width, job.height, file.path()); !fits) return fits.error();
    auto gray = bothGray(job);
    if (!gray) return gray.error();
    std::array<std::uint8_t, 8 + 25> head{};
    std::memcpy(head.data(), kSignature.data(), kSignature.size());
    std::uint8_t* ihdr = head.data() + 8;
    put32(ihdr, 13);
    std::memcpy(ihdr + 4, "IHDR", 4);
    put32(ihdr + 8, static_cast<std::uint32_t>(job.width));
    put32(ihdr + 12, static_cast<std::uint32_t>(job.height));
    ihdr[16] = 8;               // bit depth
    ihdr[17] = *gray ? 0 : 2;   // colour type: gray, or RGB
    ihdr[18] = 0;               // compression: deflate
    ihdr[19] = 0;               // filtering: the five adaptive filters
    ihdr[20] = 0;               // no interlacing
    put32(ihdr + 21, crc(0, ihdr + 4, 17));
    if (auto written = file.writeAt(0, head.data(), head.size()); !written) return written.error();
    try {
      // The first photo's profile, density and EXIF, between IHDR and the rows.
      const J_COLOR_SPACE space = *gray ? JCS_GRAYSCALE : JCS_RGB;
      const auto width = static_cast<std::uint32_t>(job.width), height = static_cast<std::uint32_t>(job.height);
      Result<PhotoMetadata> metadata = job.firstPhoto
                                           ? Result<PhotoMetadata>(photoMetadata(*job.firstPhoto, space, width, height,
                                                                                 job.options.noLocation))
                                           : readPhotoMetadata(job.first, space, width, height, job.options.noLocation);
      if (!metadata) return metadata.error();
      const std::vector<std::uint8_t> chunks = metadataChunks(*metadata);
      if (auto written = file.writeAt(static_cast<std::int64_t>(head.size()), chunks.data(), chunks.size()); !written) {
        return written.error();
      }
      return std::unique_ptr<ImageWriter>(std::make_unique<PngWriter>(
          file, job.width, job.height, *gray, job.spare, segmentBytes_,
          static_cast<std::int64_t>(head.size() + chunks.size())));
    } catch (const std::bad_alloc&) {
      return Error{file.path(), "writing PNG", "out of memory", Cause::OutOfMemory};
    }
  }

  // The first photo's profile and EXIF go into the output's chunks.
  bool keepsMarkers() const override { return true; }

 private:
  const std::size_t segmentBytes_;
};

}  // namespace

Result<void> checkPngSize(std::int64_t width, std::int64_t height, const std::string& path) {
  if (width <= 0 || height <= 0) return Error{path, "laying out PNG", "the picture has no pixels"};
  const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
  if (width > kMaxPngSide || height > kMaxPngSide) {
    return Error{path, "laying out PNG",
                 size + ": a PNG side holds at most " + std::to_string(kMaxPngSide) + " pixels"};
  }
  if (width > kMaxPngWidth) {
    return Error{path, "laying out PNG",
                 size + ": rows wider than " + std::to_string(kMaxPngWidth) + " pixels are not written"};
  }
  return {};
}

const OutputFormat& pngFormat() {
  static const PngFormat format(kSegmentBytes);
  return format;
}

std::unique_ptr<OutputFormat> makePngFormat(std::size_t segmentBytes) {
  return std::make_unique<PngFormat>(segmentBytes);
}

}  // namespace orvandi::formats
