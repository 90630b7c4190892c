// SPDX-License-Identifier: MIT
#include "formats/png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace orvandi::formats {
namespace {

constexpr int kLevel = 6;                      // zlib's default, as libpng's
constexpr std::size_t kWindow = 32768;         // what deflate looks back over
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
  while (size > 0) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(size, kMaxChunkData));
    c = static_cast<std::uint32_t>(crc32(c, data, n));
    data += n;
    size -= n;
  }
  return c;
}

// How far a filtered row is from all zeros, as libpng's heuristic counts it:
// each byte taken as a signed number.
std::uint64_t score(const std::uint8_t* p, std::size_t n) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += p[i] < 128 ? p[i] : 256 - p[i];
  return sum;
}

// The row's bytes filtered with each of PNG's five filters; the one with the
// smallest score goes to out (its type byte, then n bytes). `prior` is the
// row above, zeros for the top row.
class RowFilter {
 public:
  RowFilter(std::size_t rowBytes, std::size_t bpp) : n_(rowBytes), bpp_(bpp), trial_(4 * rowBytes) {}

  void filter(const std::uint8_t* row, const std::uint8_t* prior, std::uint8_t* out) {
    std::uint8_t* sub = trial_.data();
    std::uint8_t* up = sub + n_;
    std::uint8_t* avg = up + n_;
    std::uint8_t* paeth = avg + n_;
    const std::size_t b = std::min(bpp_, n_);
    for (std::size_t i = 0; i < b; ++i) {
      sub[i] = row[i];
      up[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
      avg[i] = static_cast<std::uint8_t>(row[i] - (prior[i] >> 1));
      paeth[i] = static_cast<std::uint8_t>(row[i] - prior[i]);  // the predictor is the byte above
    }
    for (std::size_t i = b; i < n_; ++i) {
      const int a = row[i - bpp_], u = prior[i], c = prior[i - bpp_];
      sub[i] = static_cast<std::uint8_t>(row[i] - a);
      up[i] = static_cast<std::uint8_t>(row[i] - u);
      avg[i] = static_cast<std::uint8_t>(row[i] - ((a + u) >> 1));
      const int p = a + u - c;
      const int pa = std::abs(p - a), pb = std::abs(p - u), pc = std::abs(p - c);
      const int predictor = pa <= pb && pa <= pc ? a : pb <= pc ? u : c;
      paeth[i] = static_cast<std::uint8_t>(row[i] - predictor);
    }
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

// Whole rows of the picture, to be filtered and deflated on their own.
struct Segment {
  // The rows before the segment's own that it needs (see contextRows), then
  // its own; rowBytes each, unfiltered.
  std::vector<std::uint8_t> raw;
  std::size_t contextRows = 0;
  bool fromTop = false;  // the context starts at the top row (else its first row serves only as the row above)
  bool last = false;     // the segment ends the stream
  // What the deflating made of it.
  std::vector<std::uint8_t> deflated;
  std::uint32_t adler = 1;
  std::size_t filteredBytes = 0;
  std::optional<std::string> failure;
  bool done = false;
};

// A raw deflate stream of one thread's, reset for every segment.
class Deflater {
 public:
  Deflater(std::size_t rowBytes, std::size_t bpp) : rowBytes_(rowBytes), filter_(rowBytes, bpp) {}
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }

  // Filters and deflates `s`; a failure is kept in s.failure.
  void run(Segment& s) {
    try {
      compress(s);
    } catch (const std::bad_alloc&) {
      s.failure = "out of memory while compressing";
    }
    std::vector<std::uint8_t>().swap(s.raw);  // only the deflated bytes wait for the file
  }

 private:
  void compress(Segment& s) {
    const std::size_t line = rowBytes_ + 1;
    const std::size_t rows = s.raw.size() / rowBytes_;
    const std::vector<std::uint8_t> zeros(s.fromTop ? rowBytes_ : 0);
    auto rowAt = [&](std::size_t r) { return s.raw.data() + r * rowBytes_; };
    auto priorOf = [&](std::size_t r) { return r == 0 ? zeros.data() : rowAt(r - 1); };
    // The context rows filtered as the segment before filtered them: its
    // last 32 KiB are this one's dictionary.
    const std::size_t firstContext = s.fromTop ? 0 : 1;
    const std::size_t contextFiltered = (s.contextRows - std::min(s.contextRows, firstContext)) * line;
    const std::size_t own = (rows - s.contextRows) * line;
    filtered_.resize(contextFiltered + own);
    for (std::size_t r = firstContext; r < rows; ++r) {
      filter_.filter(rowAt(r), priorOf(r), filtered_.data() + (r - firstContext) * line);
    }
    s.filteredBytes = own;
    const std::uint8_t* data = filtered_.data() + contextFiltered;
    s.adler = static_cast<std::uint32_t>(adler32(1, data, static_cast<uInt>(own)));

    if (!ready_) {
      if (deflateInit2(&z_, kLevel, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) {
        s.failure = "zlib could not start deflating (out of memory)";
        return;
      }
      ready_ = true;
    } else if (deflateReset(&z_) != Z_OK) {
      s.failure = "zlib could not restart deflating";
      return;
    }
    const std::size_t dictionary = std::min(kWindow, contextFiltered);
    if (dictionary > 0 &&
        deflateSetDictionary(&z_, filtered_.data() + contextFiltered - dictionary, static_cast<uInt>(dictionary)) !=
            Z_OK) {
      s.failure = "zlib refused the dictionary";
      return;
    }
    // What the stream may take beyond its bound: the empty block that ends a
    // segment on a byte boundary.
    s.deflated.resize(deflateBound(&z_, static_cast<uLong>(own)) + 16);
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(own);
    std::size_t out = 0;
    const int flush = s.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      z_.next_out = s.deflated.data() + out;
      z_.avail_out = static_cast<uInt>(std::min<std::size_t>(s.deflated.size() - out, UINT32_MAX));
      const uInt before = z_.avail_out;
      const int status = deflate(&z_, flush);
      out += before - z_.avail_out;
      if (status == Z_STREAM_END || (flush == Z_SYNC_FLUSH && status == Z_OK && z_.avail_out > 0)) break;
      if (status != Z_OK && status != Z_BUF_ERROR) {
        s.failure = std::string("zlib failed: ") + (z_.msg ? z_.msg : "error " + std::to_string(status));
        return;
      }
      s.deflated.resize(s.deflated.size() * 2);
    }
    s.deflated.resize(out);
    s.deflated.shrink_to_fit();  // it waits for the file with many others
  }

  std::size_t rowBytes_;
  RowFilter filter_;
  z_stream z_{};
  bool ready_ = false;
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
        dictionaryRows_((kWindow + rowBytes_) / (rowBytes_ + 1)),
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
        if (current_->raw.size() / rowBytes_ - current_->contextRows == rowsPerSegment_ || next_ == height_) {
          if (auto sent = send(); !sent) return sent;
        }
      }
    } catch (const std::bad_alloc&) {
      return fail("compressing PNG", "out of memory");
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
    put32(end.data() + 8, crc(crc32(0, nullptr, 0), end.data() + 4, 4));
    if (auto written = file_.writeAt(offset_, end.data(), end.size()); !written) return written.error();
    offset_ += static_cast<std::int64_t>(end.size());
    return {};
  }

 private:
  Result<void> fail(const char* step, std::string reason) {
    failure_ = Error{file_.path(), step, std::move(reason)};
    return *failure_;
  }

  // A new segment, holding the rows before it that it needs from the last one.
  void begin() {
    auto s = std::make_unique<Segment>();
    const auto rowsBefore = static_cast<std::size_t>(next_);
    const std::size_t context = std::min(dictionaryRows_ + 1, rowsBefore);
    s->contextRows = context;
    s->fromTop = context == rowsBefore;
    s->raw.reserve((context + rowsPerSegment_) * rowBytes_);
    if (context > 0) {
      const std::vector<std::uint8_t>& before = previousRaw_;
      s->raw.assign(before.end() - static_cast<std::ptrdiff_t>(context * rowBytes_), before.end());
    }
    current_ = std::move(s);
  }

  // The segment filled goes to the lent threads (or is deflated here);
  // finished segments at the front go into the file. Segments take unequal
  // times, so up to four a thread may wait for the oldest before this
  // thread waits.
  Result<void> send() {
    Segment* s = current_.get();
    s->last = next_ == height_;
    // What the next segment needs of these rows: those that cover the window, and the one above them.
    const std::size_t keep = std::min(s->raw.size(), (dictionaryRows_ + 1) * rowBytes_);
    previousRaw_.assign(s->raw.end() - static_cast<std::ptrdiff_t>(keep), s->raw.end());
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
    if (s.failure) return fail("compressing PNG", *s.failure);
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
      put32(tail, crc(crc(crc32(0, nullptr, 0), head + 4, 4), data.data() + from, n));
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
  const std::size_t dictionaryRows_;  // rows whose filtered bytes cover deflate's window
  std::int64_t offset_;               // where the next chunk goes
  std::int64_t next_ = 0;             // the row due next
  bool first_ = true;
  std::uint32_t adler_ = 1;
  std::optional<Error> failure_;
  std::unique_ptr<Segment> current_;
  std::vector<std::uint8_t> previousRaw_;
  std::deque<std::unique_ptr<Segment>> inFlight_;
  Deflater own_;  // this thread's: every segment no lent thread takes
  DeflatePool pool_;  // last: its lent threads are done before the segments they work on go
};

// Whether both photos are grayscale (then so is the output); photos that
// cannot be read now are the photos' error.
Result<bool> bothGray(const OutputJob& job) {
  if (job.first.empty() || job.second.empty()) return false;
  for (const std::string* path : {&job.first, &job.second}) {
    auto header = readJpegHeader(*path);
    if (!header) return header.error();
    if (header->components != 1) return false;
  }
  return true;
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
    put32(ihdr + 21, crc(crc32(0, nullptr, 0), ihdr + 4, 17));
    if (auto written = file.writeAt(0, head.data(), head.size()); !written) return written.error();
    try {
      return std::unique_ptr<ImageWriter>(std::make_unique<PngWriter>(
          file, job.width, job.height, *gray, job.spare, segmentBytes_,
          static_cast<std::int64_t>(head.size())));
    } catch (const std::bad_alloc&) {
      return Error{file.path(), "writing PNG", "out of memory"};
    }
  }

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
