// SPDX-License-Identifier: MIT
#include "formats/png_writer.h"

#include "formats/png_chunks.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "formats/deflate_blocks.h"
#include "formats/png_row_filter.h"
#include "platform/in_order.h"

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
  // What went wrong, if anything: a constant text, so that telling it
  // takes no memory.
  const char* failure = nullptr;
  bool outOfMemory = false;  // what the failure was
};

constexpr const char* kOutOfMemory = "out of memory while compressing";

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
      s.failure = kOutOfMemory;
      s.outOfMemory = true;
    } catch (...) {
      s.failure = "the compression failed";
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

// The deflaters of one writer's segments: one for each segment deflated at
// once (at most one a thread), kept for the next.
class Deflaters {
 public:
  Deflaters(std::size_t rowBytes, std::size_t bpp, unsigned threads) : rowBytes_(rowBytes), bpp_(bpp) {
    kept_.reserve(threads + 1);
    kept_.push_back(std::make_unique<Deflater>(rowBytes, bpp));  // the writer's thread's, made at once
  }

  // Filters and deflates `s` with a deflater kept or new.
  void run(Segment& s) {
    std::unique_ptr<Deflater> deflater = take();
    if (!deflater) {
      s.failure = kOutOfMemory;
      s.outOfMemory = true;
      return;
    }
    deflater->run(s);
    std::lock_guard lock(mutex_);
    try {
      kept_.push_back(std::move(deflater));
    } catch (const std::bad_alloc&) {  // it goes; the next segment makes another
    }
  }

 private:
  // A deflater kept, or a new one; null without the memory.
  std::unique_ptr<Deflater> take() {
    {
      std::lock_guard lock(mutex_);
      if (!kept_.empty()) {
        std::unique_ptr<Deflater> deflater = std::move(kept_.back());
        kept_.pop_back();
        return deflater;
      }
    }
    try {
      return std::make_unique<Deflater>(rowBytes_, bpp_);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  const std::size_t rowBytes_;
  const std::size_t bpp_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Deflater>> kept_;
};

class PngWriter final : public ImageWriter {
 public:
  PngWriter(platform::AtomicFile& file, std::int64_t width, std::int64_t height, bool gray,
            platform::SpareThreads* spare, std::size_t segmentBytes, std::int64_t offset)
      : file_(file), width_(width), height_(height), gray_(gray),
        rowBytes_(static_cast<std::size_t>(width) * (gray ? 1 : 3)),
        rowsPerSegment_(std::max<std::size_t>(1, segmentBytes / (rowBytes_ + 1))),
        offset_(offset), outOfMemory_(Error{file.path(), "compressing PNG", "out of memory", Cause::OutOfMemory}),
        deflaters_(rowBytes_, gray ? 1 : 3, spare ? spare->cores() : 1), work_(spare) {}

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
      return failedOutOfMemory();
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
    work_.add([this, s] { deflaters_.run(*s); });
    const std::size_t most = 4 * work_.threads() + 2;
    while (!inFlight_.empty() && (inFlight_.size() > most || work_.oldestDone())) {
      if (auto written = writeFront(); !written) return written;
    }
    return {};
  }

  // Waits for the oldest segment and writes it as IDAT chunks: the zlib
  // header before the first, the checksum of all rows after the last.
  Result<void> writeFront() {
    work_.takeOldest();  // Deflaters::run throws nothing: its failures are the segment's
    Segment& s = *inFlight_.front();
    if (s.failure && s.outOfMemory) return failedOutOfMemory();
    if (s.failure) return fail("compressing PNG", s.failure);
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

  // Out of memory: told by the error made as the writer started, so that
  // telling it takes none; a later call gets the same without the file's
  // name (short texts, held within the strings themselves).
  Result<void> failedOutOfMemory() {
    if (failure_) return *failure_;
    Error told = std::move(outOfMemory_);
    failure_.emplace(Error{{}, "compressing PNG", "out of memory", Cause::OutOfMemory});
    return told;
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
  Error outOfMemory_;  // made beforehand: see failedOutOfMemory()
  std::unique_ptr<Segment> current_;
  std::vector<std::uint8_t> previousRow_;  // the last segment's last, unfiltered
  std::deque<std::unique_ptr<Segment>> inFlight_;  // given to work_, oldest first
  Deflaters deflaters_;
  platform::InOrder work_;  // last: its lent threads are done before the segments and deflaters they use go
};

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
    return pngWriterBytes(static_cast<std::size_t>(job.width) * (job.gray ? 1 : 3), segmentBytes_, job.spare ? job.spare->cores() - 1 : 0);
  }

  // The signature and the header; the rows follow as they come.
  Result<std::unique_ptr<ImageWriter>> start(platform::AtomicFile& file, const OutputJob& job) const override {
    if (auto fits = checkPngSize(job.width, job.height, file.path()); !fits) return fits.error();
    // Grey where the picture is (both photos, and anything else of it).
    const bool gray = job.gray;
    std::array<std::uint8_t, 8 + 25> head{};
    std::memcpy(head.data(), kSignature.data(), kSignature.size());
    std::uint8_t* ihdr = head.data() + 8;
    put32(ihdr, 13);
    std::memcpy(ihdr + 4, "IHDR", 4);
    put32(ihdr + 8, static_cast<std::uint32_t>(job.width));
    put32(ihdr + 12, static_cast<std::uint32_t>(job.height));
    ihdr[16] = 8;               // bit depth
    ihdr[17] = gray ? 0 : 2;   // colour type: gray, or RGB
    ihdr[18] = 0;               // compression: deflate
    ihdr[19] = 0;               // filtering: the five adaptive filters
    ihdr[20] = 0;               // no interlacing
    put32(ihdr + 21, crc(0, ihdr + 4, 17));
    if (auto written = file.writeAt(0, head.data(), head.size()); !written) return written.error();
    try {
      // The first photo's profile, density and EXIF, between IHDR and the rows.
      const std::vector<std::uint8_t> chunks = metadataChunks(job.metadata);
      if (auto written = file.writeAt(static_cast<std::int64_t>(head.size()), chunks.data(), chunks.size()); !written) {
        return written.error();
      }
      return std::unique_ptr<ImageWriter>(std::make_unique<PngWriter>(
          file, job.width, job.height, gray, job.spare, segmentBytes_,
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
