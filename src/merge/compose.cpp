// SPDX-License-Identifier: MIT
#include "merge/compose.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <tuple>

#include "formats/jpeg_source.h"
#include "merge/resample.h"

namespace orvandi::merge {

std::size_t MemoryGate::enter(std::size_t k, std::int64_t bytes, const std::function<bool()>& abandoned) {
  std::unique_lock lock(mutex_);
  auto mayEnter = [&] { return turn_ == k && (decoding_ == 0 || inUse_ + bytes <= budget_); };
  changed_.wait(lock, [&] { return mayEnter() || abandoned(); });
  if (!mayEnter()) {
    passLocked(k);
    return 0;
  }
  inUse_ += bytes;
  peak_ = std::max(peak_, inUse_);
  passLocked(k);
  return ++decoding_;
}

void MemoryGate::leave(std::int64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    inUse_ -= bytes;
    --decoding_;
  }
  changed_.notify_all();
}

void MemoryGate::pass(std::size_t k) {
  std::lock_guard lock(mutex_);
  passLocked(k);
}

void MemoryGate::passLocked(std::size_t k) {
  if (k >= passed_.size() || passed_[k]) return;
  passed_[k] = true;
  while (turn_ < passed_.size() && passed_[turn_]) ++turn_;
  changed_.notify_all();
}

std::int64_t MemoryGate::inUse() const {
  std::lock_guard lock(mutex_);
  return inUse_;
}

std::int64_t MemoryGate::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void MemoryGate::wake() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

namespace {

using formats::ImageWriter;
using formats::JpegDecoder;
using formats::PixelOrder;
using platform::AtomicFile;

// One picture of the pair and where its rows go in the composition.
struct Lane {
  std::string path;
  std::optional<JpegDecoder> decoder;
  Placement place;  // its rectangle on the canvas
  // The canvas rows it hands to the writer where each lane hands its own
  // (one above the other): its photo's, and the background's above and
  // below it up to the other's.
  std::int64_t bandTop = 0;
  std::int64_t bandRows = 0;
  int reduction = 1;                 // libjpeg's, before the scaling
  std::optional<Resampler> scaler;   // where the photo is drawn at another size

  std::size_t column() const { return static_cast<std::size_t>(place.x) * 3; }

  Result<void> start(formats::PixelOrder order, const std::function<bool()>& stop, formats::Orientation how) {
    if (auto started = decoder->start(order, stop, how, reduction); !started) return started;
    if (place.scaled()) scaler.emplace(decoder->rowsSize(), place.size);
    return {};
  }

  Result<void> read(std::span<std::uint8_t* const> rows) {
    if (!scaler) return decoder->readRows(rows);
    return scaler->readRows(rows, [this](std::uint8_t* row) { return decoder->readRows({&row, 1}); });
  }
};

// Memory taken from the gate, given back when this goes.
class Taken {
 public:
  Taken(MemoryGate* gate, std::int64_t bytes) : gate_(gate), bytes_(bytes) {}
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  ~Taken() { gate_->leave(bytes_); }

 private:
  MemoryGate* gate_;
  std::int64_t bytes_;
};

// Streams both pictures of a pair into the output's writer. Each lane
// (picture) starts its decoder (where a progressive picture's scans are all
// read), then fills blocks of rows: side by side both lanes fill the two
// halves of the same rows, through two sets of blocks, and whichever lane
// finishes a step last hands that step's block to the writer while the other
// goes on filling the other set; one above the other each lane fills and
// hands over a block of its own, and only a writer that takes rows in
// sequence makes the second lane wait for the first to end. Lane 1 runs on a
// spare thread where one is free as the pair starts.
class PairStreamer {
 public:
  PairStreamer(const PairJob& job, const PairLayout& layout, const ComposeOptions& options, std::array<Lane, 2>& lanes,
               ImageWriter& writer, PairPreview& preview)
      : job_(job), layout_(layout), options_(options), lanes_(lanes), writer_(writer), preview_(preview),
        shared_(job.direction == Direction::Horizontal),
        inSequence_(!shared_ && !job.format->acceptsAnyOrder()),
        pitch_(writer.rowPitch()),
        rowsPerBlock_(std::clamp<std::int64_t>(options.blockBytes / pitch_, 1, layout.height)) {
    // A canvas row of the background; every block starts as rows of it,
    // so that what no photo covers (a gap, a border) is background as it is.
    const bool rgb = job.format->pixelOrder() == PixelOrder::Rgb;
    const std::uint8_t first = rgb ? layout.background.r : layout.background.b;
    const std::uint8_t last = rgb ? layout.background.b : layout.background.r;
    background_.resize(static_cast<std::size_t>(layout.width) * 3);
    for (std::size_t x = 0; x < background_.size(); x += 3) {
      background_[x] = first;
      background_[x + 1] = layout.background.g;
      background_[x + 2] = last;
    }
    for (auto& block : blocks_) {
      block.assign(static_cast<std::size_t>(rowsPerBlock_ * pitch_), 0);
      for (std::int64_t r = 0; r < rowsPerBlock_; ++r) {
        std::memcpy(block.data() + r * pitch_, background_.data(), background_.size());
      }
    }
    for (auto& rows : rows_) rows.resize(static_cast<std::size_t>(rowsPerBlock_));
    preview_.width = static_cast<int>(std::min<std::int64_t>(options.preview.width, layout.width));
    preview_.height = static_cast<int>(std::min<std::int64_t>(options.preview.height, layout.height));
    preview_.bgr.resize(static_cast<std::size_t>(preview_.width) * 3 * preview_.height);
  }

  // What went wrong, if anything; `abandoned` is set when the pair was given up.
  std::optional<PairFailure> run(platform::SpareThreads* spare, bool& abandoned) {
    std::optional<platform::SpareThreads::Loan> second;
    if (spare) second = spare->lend([this] { guarded([&] { runLane(1); }); });
    if (second) {
      guarded([&] { runLane(0); });
      second->join();  // lane 1's end; what else it threw is thrown here
    } else {
      guarded([&] { runAlone(); });
    }
    abandoned = abandoned_;
    for (auto& failure : failures_) {
      if (failure) return failure;
    }
    return std::nullopt;
  }

 private:
  static constexpr int kSets = 2;

  // Runs a lane's work; memory that cannot be had (a writer's buffer) stops
  // both lanes as any failure does.
  template <class Work>
  void guarded(const Work& work) {
    try {
      work();
    } catch (const std::bad_alloc&) {
      failOutOfMemory();
    }
  }

  // Both lanes on this thread: side by side lane 0's part of each step
  // first, then lane 1's, which hands it over.
  void runAlone() {
    if (!startLane(0) || !startLane(1)) return;
    if (!shared_) {
      streamLane(0) && streamLane(1);
      return;
    }
    for (std::uint32_t step = 0; step < steps() && runStep(0, step) && runStep(1, step); ++step) {
    }
  }

  void runLane(std::size_t l) {
    if (!startLane(l)) return;
    if (shared_) {
      for (std::uint32_t step = 0; step < steps(); ++step) {
        if (!runStep(l, step)) return;
      }
      return;
    }
    if (l == 1 && inSequence_) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return firstDone_ || stopAt_ == 0; });
    }
    const bool streamed = streamLane(l);
    if (l == 0) {
      {
        std::lock_guard lock(mutex_);
        firstDone_ = streamed;
      }
      changed_.notify_all();
    }
  }

  // Starts lane l's decoder; false once the pair is not to go on.
  bool startLane(std::size_t l) {
    auto started = lanes_[l].start(job_.format->pixelOrder(), givenUp_, job_.orientation);
    if (started) return true;
    if (started.error().cause == Cause::Stopped) {
      abandoned_ = true;
      stop(0);
    } else {
      fail(l, PairFailure{PairFailure::Kind::ReadPicture, started.error()}, 0);
    }
    return false;
  }

  // The steps of `rows` rows.
  std::uint32_t steps(std::int64_t rows) const {
    return static_cast<std::uint32_t>((rows + rowsPerBlock_ - 1) / rowsPerBlock_);
  }
  // Side by side: the canvas's.
  std::uint32_t steps() const { return steps(layout_.height); }

  // One above the other: all of lane l's rows through a block of its own.
  bool streamLane(std::size_t l) {
    const Lane& lane = lanes_[l];
    const std::uint32_t laneSteps = steps(lane.bandRows);
    for (std::uint32_t step = 0; step < laneSteps; ++step) {
      if (!mayGoOn(step)) return false;
      const std::int64_t y0 = lane.bandTop + step * rowsPerBlock_;
      const std::int64_t n = std::min(rowsPerBlock_, lane.bandTop + lane.bandRows - y0);
      if (!fill(l, blocks_[l], step, y0, n) || !hand(blocks_[l], y0, n)) return false;
    }
    return finishIfLast();
  }

  // Side by side: one lane's part of one step; false once the lane is to stop.
  bool runStep(std::size_t l, std::uint32_t step) {
    const int set = static_cast<int>(step % kSets);
    {
      // The set must have been handed over for the step before.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return step >= stopAt_ || freeFrom_[set] >= step; });
    }
    if (!mayGoOn(step)) return false;
    const std::int64_t y0 = step * rowsPerBlock_;
    const std::int64_t n = std::min(rowsPerBlock_, layout_.height - y0);
    if (!fill(l, blocks_[set], step, y0, n)) return false;
    bool last;
    {
      std::lock_guard lock(mutex_);
      last = ++arrived_[set] == 2;
      if (last) arrived_[set] = 0;
    }
    if (!last) return true;
    if (!hand(blocks_[set], y0, n)) return false;
    {
      std::lock_guard lock(mutex_);
      freeFrom_[set] = step + kSets;
    }
    changed_.notify_all();
    return step + 1 < steps() || finishIfLast();
  }

  bool mayGoOn(std::uint32_t step) {
    if (givenUp_()) {
      abandoned_ = true;
      stop(0);
      return false;
    }
    std::lock_guard lock(mutex_);
    return step < stopAt_;
  }

  // Lane l's part of the canvas rows y0 .. y0 + n - 1 into `block`: its
  // photo's next rows where it covers them, the background where not.
  bool fill(std::size_t l, std::vector<std::uint8_t>& block, std::uint32_t step, std::int64_t y0, std::int64_t n) {
    Lane& lane = lanes_[l];
    const Placement& place = lane.place;
    const std::int64_t from = std::clamp<std::int64_t>(place.y, y0, y0 + n);
    const std::int64_t to = std::clamp<std::int64_t>(place.y + place.size.height, y0, y0 + n);
    const std::size_t column = lane.column();
    const std::size_t bytes = static_cast<std::size_t>(place.size.width) * 3;
    for (std::int64_t j = 0; j < n; ++j) {
      if (y0 + j >= from && y0 + j < to) continue;
      std::memcpy(block.data() + writer_.rowOffset(j, n) + column, background_.data() + column, bytes);
    }
    if (to == from) return true;
    std::vector<std::uint8_t*>& rows = rows_[l];
    for (std::int64_t j = from - y0; j < to - y0; ++j) {
      rows[j - (from - y0)] = block.data() + writer_.rowOffset(j, n) + column;
    }
    if (auto read = lane.read({rows.data(), static_cast<std::size_t>(to - from)}); !read) {
      // The first picture goes on to this step, so that of two broken
      // pictures the one failing first (the first one on a tie) is named.
      return fail(l, PairFailure{PairFailure::Kind::ReadPicture, read.error()}, l == 0 ? 0 : step + 1);
    }
    return true;
  }

  // Hands the rows top .. top + n - 1, filled in `block`, to the writer.
  bool hand(std::vector<std::uint8_t>& block, std::int64_t top, std::int64_t n) {
    keepPreview(block, top, n);
    const auto bytes = static_cast<std::size_t>(n * pitch_);
    if (auto put = writer_.putRows(top, {block.data(), bytes}, n); !put) {
      return fail(2, {PairFailure::Kind::WriteOutput, put.error()}, 0);
    }
    return true;
  }

  // The last rows handed over: the writer finishes the file.
  bool finishIfLast() {
    {
      std::lock_guard lock(mutex_);
      if (++lanesDone_ < (shared_ ? 1 : 2)) return true;
    }
    if (auto finished = writer_.finish(); !finished) {
      return fail(2, {PairFailure::Kind::WriteOutput, finished.error()}, 0);
    }
    return true;
  }

  // Keeps `failure` as what went wrong at `slot` (lane 0, lane 1, writing);
  // no lane starts `stopAt` or a later step. Always false.
  // Both lanes may fail at once: the first failure at a slot is kept.
  bool fail(std::size_t slot, PairFailure failure, std::uint32_t stopAt) {
    {
      std::lock_guard lock(mutex_);
      if (!failures_[slot]) failures_[slot] = std::move(failure);
      stopAt_ = std::min(stopAt_, stopAt);
    }
    changed_.notify_all();
    return false;
  }

  // Memory that cannot be had: the failure made as the pair started is
  // kept as the writing's, so that telling it takes none.
  void failOutOfMemory() {
    {
      std::lock_guard lock(mutex_);
      if (!failures_[2] && outOfMemory_) failures_[2] = std::move(outOfMemory_);
      stopAt_ = 0;
    }
    changed_.notify_all();
  }

  void stop(std::uint32_t step) {
    {
      std::lock_guard lock(mutex_);
      stopAt_ = std::min(stopAt_, step);
    }
    changed_.notify_all();
  }

  void keepPreview(const std::vector<std::uint8_t>& block, std::int64_t top, std::int64_t n) {
    const auto bytes = static_cast<std::size_t>(preview_.width) * 3;
    const bool rgb = job_.format->pixelOrder() == PixelOrder::Rgb;
    for (std::int64_t y = top; y < top + n && y < preview_.height; ++y) {
      const std::uint8_t* row = block.data() + writer_.rowOffset(y - top, n);
      std::uint8_t* out = preview_.bgr.data() + y * bytes;
      std::memcpy(out, row, bytes);
      if (rgb) {
        for (std::size_t x = 0; x < bytes; x += 3) std::swap(out[x], out[x + 2]);
      }
    }
  }

  const PairJob& job_;
  const PairLayout& layout_;
  const ComposeOptions& options_;
  std::array<Lane, 2>& lanes_;
  ImageWriter& writer_;
  PairPreview& preview_;
  const bool shared_;      // side by side: the lanes fill the same rows
  const bool inSequence_;  // one above the other into a writer that takes rows in order
  const std::int64_t pitch_;
  const std::int64_t rowsPerBlock_;
  std::vector<std::uint8_t> background_;  // a canvas row of it, in the writer's order
  const std::function<bool()> givenUp_ = [this] { return options_.abandoned && options_.abandoned(); };
  // Side by side the two sets of blocks; one above the other a block for each lane.
  std::array<std::vector<std::uint8_t>, 2> blocks_;
  std::array<std::vector<std::uint8_t*>, 2> rows_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool firstDone_ = false;
  int lanesDone_ = 0;
  std::array<int, kSets> arrived_{};                 // lanes done with the set's current step
  std::array<std::uint32_t, kSets> freeFrom_{0, 1};  // first step each set may hold
  std::uint32_t stopAt_ = UINT32_MAX;
  std::atomic<bool> abandoned_{false};
  std::array<std::optional<PairFailure>, 3> failures_;  // lane 0, lane 1, writing
  std::optional<PairFailure> outOfMemory_{
      PairFailure{PairFailure::Kind::WriteOutput,
                  Error{job_.outputPath, "composing", "out of memory", Cause::OutOfMemory}}};  // see failOutOfMemory()
};

// Opens lane's picture for its data: its header must say what the pair's
// did (`header`), else the photo changed since it was read.
std::optional<PairFailure> openPicture(Lane& lane, const PairJob& job, const formats::JpegHeader& header,
                                       bool keepMarkers) {
  auto opened = JpegDecoder::open(lane.path, keepMarkers);
  if (!opened) return PairFailure{PairFailure::Kind::ReadPicture, opened.error()};
  const formats::PixelSize size = lane.place.source;
  if (opened->header().sizeAs(job.orientation) != size || !opened->header().sameCoding(header)) {
    // Told apart where all that changed is the orientation: the size is as it was.
    formats::JpegHeader asBefore = opened->header();
    asBefore.orientation = header.orientation;
    const bool turnedOnly = asBefore.sameCoding(header) && opened->header().sizeAs(job.orientation) == size;
    return PairFailure{PairFailure::Kind::SizeChanged,
                       Error{lane.path, turnedOnly ? kCheckingTheOrientation : "checking the size", "changed"}};
  }
  lane.decoder.emplace(std::move(opened).value());
  return std::nullopt;
}

// What a pair's blocks of rows take: two blocks of about blockBytes each
// (see ComposeOptions), rows of the widest pitch a writer asks (BMP's,
// padded), and the rows' pointers.
std::int64_t blockBytes(const PairLayout& layout, const ComposeOptions& options) {
  const std::int64_t pitch = (layout.width * 3 + 3) / 4 * 4;
  const std::int64_t rows = std::clamp<std::int64_t>(options.blockBytes / (layout.width * 3), 1, layout.height);
  // And a canvas row of the background.
  return 2 * rows * (pitch + std::int64_t{sizeof(std::uint8_t*)}) + layout.width * 3;
}

void compose(const PairJob& job, const ComposeOptions& options, ComposedPair& result);

}  // namespace

std::int64_t pairMemoryBytes(const PairJob& job, const PairLayout& layout, const ComposeOptions& options,
                             const formats::OutputJob& output, const formats::DirectJoin* direct) {
  const bool shown = job.orientation == formats::Orientation::Shown;
  // A picture turned from rows that come later is held whole while it is
  // read; a decoder keeps a row or two of its own (CMYK's, a mirrored one).
  std::int64_t decoders = 0;
  const formats::JpegSource& photos = formats::jpegSource(output);
  for (const formats::JpegHeader* header : {&photos.first, &photos.second}) {
    decoders += header->decodeBytes + (shown ? header->turnBytes : 0) + std::int64_t{header->size.width} * 4;
  }
  // A photo drawn at another size: its window of rows (and a decoder's
  // rows at the reduced size, which the full size's count covers).
  for (const Placement& place : layout.photos) {
    if (place.scaled()) decoders += Resampler::memoryBytes(place.source, place.size);
  }
  const std::int64_t preview = std::min<std::int64_t>(options.preview.width, layout.width) *
                               std::min<std::int64_t>(options.preview.height, layout.height) * 3;
  const std::int64_t pixels =
      decoders + blockBytes(layout, options) + preview + job.format->writerMemoryBytes(output);
  // A join that declines leaves the pair to its pixels.
  return direct ? std::max(direct->memoryBytes(), pixels) : pixels;
}

ComposedPair composePair(const PairJob& job, const ComposeOptions& options) {
  ComposedPair result;
  // How the pair is refused where memory cannot be had, made before
  // anything is tried: telling it then takes none. Where even this cannot
  // be had, the caller gets the bad_alloc.
  PairFailure outOfMemory{PairFailure::Kind::OutOfMemory,
                          Error{job.outputPath, "composing", "out of memory", Cause::OutOfMemory}, nullptr,
                          job.firstPath, job.secondPath};
  try {
    compose(job, options, result);
  } catch (const std::bad_alloc&) {
    result.file.reset();
    result.failure.reset();
    result.failure.emplace(std::move(outOfMemory));
  }
  // Whatever could not get its memory, the pair is refused for it, named
  // by its photos and its need.
  if (result.failure && result.failure->error.cause == Cause::OutOfMemory) {
    result.failure->kind = PairFailure::Kind::OutOfMemory;
    result.failure->error.bytesNeeded = result.countedBytes > 0 ? result.countedBytes : -1;
    if (result.failure->firstPhoto.empty()) {
      result.failure->firstPhoto = std::move(outOfMemory.firstPhoto);
      result.failure->secondPhoto = std::move(outOfMemory.secondPhoto);
    }
  }
  return result;
}

namespace {

// The pair ends with `failure`, its file gone.
void failPair(ComposedPair& result, PairFailure failure) {
  result.file.reset();
  result.failure = std::move(failure);
}

// What a pair is to be, worked out before anything is taken for it: the
// output's description with both photos' headers, the join of the photos'
// own coding where the format has one, and the memory the pair counts.
struct PairPlan {
  PairLayout layout;
  formats::OutputJob output;
  std::unique_ptr<formats::DirectJoin> direct;
  std::int64_t memory = 0;
};

// The pair planned, its memory taken: the photos are open for their data
// unless a join reads them.
struct AdmittedPair {
  PairPlan plan;
};

// The pair admitted, its output file made and its disk space set aside:
// the writer started unless a join writes the file.
struct ReservedPair {
  AdmittedPair admitted;
  std::unique_ptr<ImageWriter> writer;
};

// Each photo opened for its data; the first keeps its markers for a writer
// that carries them over.
std::optional<PairFailure> openLanes(const PairJob& job, std::array<Lane, 2>& lanes, formats::OutputJob& output) {
  for (std::size_t l = 0; l < lanes.size(); ++l) {
    const formats::JpegHeader& header = l == 0 ? formats::jpegSource(output).first : formats::jpegSource(output).second;
    if (auto failure = openPicture(lanes[l], job, header, l == 0 && job.format->keepsMarkers())) return failure;
  }
  // The JPEG format takes the first photo's tables and markers from its decoder.
  auto photos = std::make_shared<formats::JpegSource>(formats::jpegSource(output));
  photos->firstPhoto = &lanes[0].decoder->decompressor();
  output.jpeg = std::move(photos);
  // What the output carries of the first photo, read from it once (a
  // format of its own coding copies the markers from the decoder itself).
  if (job.format->keepsMarkers() && !job.format->joinsCoding()) {
    output.metadata = formats::carriedMetadata(*lanes[0].decoder,
                                               output.gray ? formats::ColorSpace::Gray : formats::ColorSpace::Rgb,
                                               static_cast<std::uint32_t>(output.width),
                                               static_cast<std::uint32_t>(output.height), output.options.noLocation);
  }
  return std::nullopt;
}

Result<std::unique_ptr<ImageWriter>> startWriter(const PairJob& job, AtomicFile& file,
                                                 const formats::OutputJob& output) {
  return job.format->start(file, output);
}

}  // namespace

formats::OutputJob describeOutput(const std::string& firstPath, const std::string& secondPath, Direction direction,
                                  const PairLayout& layout, const std::array<formats::JpegHeader, 2>& headers,
                                  formats::Orientation orientation, const formats::OutputOptions& chosen) {
  formats::OutputJob output{firstPath, secondPath, direction == Direction::Horizontal, layout.width, layout.height};
  output.options = chosen;
  if (!layout.bare()) {
    for (std::size_t l = 0; l < 2; ++l) {
      const Placement& p = layout.photos[l];
      output.places[l] = {p.x, p.y, p.size.width, p.size.height};
    }
    output.background = {layout.background.r, layout.background.g, layout.background.b};
  }
  output.jpeg = std::make_shared<const formats::JpegSource>(formats::JpegSource{headers[0], headers[1]});
  if (orientation == formats::Orientation::Shown) {
    output.firstOrientation = headers[0].orientation;
    output.secondOrientation = headers[1].orientation;
  }
  // The photos as the writers see them; grey where both are and the rest
  // of the picture (if any) is.
  for (std::size_t l = 0; l < 2; ++l) {
    output.photos[l] = {layout.photos[l].source, headers[l].components, formats::colorSpaceOf(headers[l]),
                        headers[l].components == 1};
  }
  output.gray = output.photos[0].gray && output.photos[1].gray && (layout.bare() || layout.background.gray());
  return output;
}

bool joinable(const PairLayout& layout) {
  return !layout.photos[0].scaled() && !layout.photos[1].scaled() &&
         (!layout.bare() || layout.photos[0].size == layout.photos[1].size);
}

formats::JoinKind plannedKind(const formats::OutputFormat& format, const formats::OutputJob& output,
                              const PairLayout& layout) {
  if (!joinable(layout)) {
    const formats::JoinKind kind = format.plannedKind(output);
    return kind == formats::JoinKind::Pixels ? kind : formats::JoinKind::Reencoded;
  }
  return format.plannedKind(output);
}

namespace {

// The pair's plan; none where it is refused (`result` says why).
std::optional<PairPlan> planPair(const PairJob& job, const ComposeOptions& options, ComposedPair& result) {
  // The photos' headers, as the check read them (or read now, once): a
  // photo the check could not read has its size checked as the check
  // would have, where every photo must have one size.
  std::array<formats::JpegHeader, 2> headers;
  for (auto [given, header, path] : {std::tuple{&job.firstHeader, &headers[0], &job.firstPath},
                                     std::tuple{&job.secondHeader, &headers[1], &job.secondPath}}) {
    if (*given) {
      *header = **given;
      continue;
    }
    auto read = formats::readJpegHeader(*path);
    if (!read) {
      failPair(result, {PairFailure::Kind::ReadPicture, read.error()});
      return std::nullopt;
    }
    if (job.layout.fit == Fit::Refuse && read->sizeAs(job.orientation) != job.size) {
      failPair(result, {PairFailure::Kind::SizeChanged, Error{*path, "checking the size", "changed"}});
      return std::nullopt;
    }
    *header = std::move(read).value();
  }
  // Laid out from both, as the options say.
  const PairLayout layout = job.layoutFor(headers[0], headers[1]);
  if (auto fits = job.format->checkSize(layout.width, layout.height, job.outputPath); !fits) {
    failPair(result, {PairFailure::Kind::TooLarge, fits.error(), job.format});
    return std::nullopt;
  }
  PairPlan plan{layout,
                describeOutput(job.firstPath, job.secondPath, job.direction, layout, headers, job.orientation,
                               job.output),
                {}, 0};
  formats::OutputJob& output = plan.output;
  // The threads the pair may borrow, for what its writer holds on them.
  output.spare = options.spare;
  // The writer's own last passes are given up with the pair.
  output.stop = [&options] { return options.abandoned && options.abandoned(); };
  // A join of the photos' own coding, where the format has one for their
  // layout; else their pixels are composed.
  auto direct = joinable(layout) ? job.format->directJoin(output)
                         : Result<std::unique_ptr<formats::DirectJoin>>(std::unique_ptr<formats::DirectJoin>());
  if (!direct) {
    failPair(result, {PairFailure::Kind::ReadPicture, direct.error()});
    return std::nullopt;
  }
  plan.direct = std::move(direct).value();
  plan.memory = pairMemoryBytes(job, layout, options, output, plan.direct.get());
  result.countedBytes = plan.memory;
  // More than can be had at all: refused now, before anything is decoded,
  // rather than be ended by the kernel (a control group's limit) or fail
  // halfway.
  if (options.availableMemory >= 0 && plan.memory > options.availableMemory) {
    failPair(result, {PairFailure::Kind::OutOfMemory,
                      Error{job.outputPath, "composing", "more memory than is available", Cause::OutOfMemory}});
    return std::nullopt;
  }
  return plan;
}

// The lanes of the pair's two photos, placed in the output: each in its
// rectangle; side by side both fill every row, one above the other the
// first hands the rows down to the second photo's, the second the rest.
std::array<Lane, 2> lanesOf(const PairJob& job, const PairLayout& layout) {
  const bool horizontal = job.direction == Direction::Horizontal;
  std::array<Lane, 2> lanes;
  lanes[0].path = job.firstPath;
  lanes[1].path = job.secondPath;
  for (std::size_t l = 0; l < lanes.size(); ++l) {
    lanes[l].place = layout.photos[l];
    if (lanes[l].place.scaled()) lanes[l].reduction = Resampler::reductionFor(lanes[l].place.source, lanes[l].place.size);
  }
  const std::int64_t split = horizontal ? layout.height : layout.photos[1].y;
  lanes[0].bandRows = split;
  lanes[1].bandTop = horizontal ? 0 : split;
  lanes[1].bandRows = layout.height - lanes[1].bandTop;
  return lanes;
}

// The pair's memory, taken from the gate (into `taken`, until its decoders,
// its join and its writer are gone), then its photos opened; none where the
// pair is not to go on.
std::optional<AdmittedPair> admitPair(const ComposeOptions& options, const PairJob& job, PairPlan plan,
                                      std::array<Lane, 2>& lanes, std::optional<Taken>& taken,
                                      const std::function<bool()>& givenUp, ComposedPair& result) {
  if (options.memory) {
    if (options.memory->enter(options.pair, plan.memory, givenUp) == 0) return std::nullopt;
    taken.emplace(options.memory, plan.memory);
  }
  if (!plan.direct) {
    if (auto failure = openLanes(job, lanes, plan.output)) {
      failPair(result, *failure);
      return std::nullopt;
    }
  }
  return AdmittedPair{std::move(plan)};
}

// The output and its disk space before any decoding goes into the pair.
// Pairs take theirs as they come, not in pair order (on a tmpfs setting
// space aside clears every page of it): one that finds the disk full beside
// others is tried again alone (see writePairs), so the pairs that fit are
// still the first ones. From then on the pair keeps this thread busy (`atWork`): the spare
// threads lent to it and to the other pairs leave a core for it.
std::optional<ReservedPair> reservePair(const ComposeOptions& options, const PairJob& job, AdmittedPair admitted,
                                        std::optional<platform::SpareThreads::AtWork>& atWork,
                                        ComposedPair& result) {
  atWork.emplace(options.spare);
  auto created = AtomicFile::create(job.outputPath, *options.fileOps);
  if (!created) {
    failPair(result, {PairFailure::Kind::WriteOutput, created.error()});
    return std::nullopt;
  }
  result.file.emplace(std::move(created).value());
  ReservedPair reserved{std::move(admitted), nullptr};
  if (!reserved.admitted.plan.direct) {
    auto started = startWriter(job, *result.file, reserved.admitted.plan.output);
    if (!started) {
      failPair(result, {PairFailure::Kind::WriteOutput, started.error()});
      return std::nullopt;
    }
    reserved.writer = std::move(started).value();
  }
  return reserved;
}

// The join written where the pair has one; false where the pair ended
// (written, failed or stopped), true where its pixels are to be composed
// after all, into an output started anew with its writer.
bool writeJoin(const ComposeOptions& options, const PairJob& job, ReservedPair& reserved, std::array<Lane, 2>& lanes,
               const std::function<bool()>& givenUp, ComposedPair& result) {
  std::unique_ptr<formats::DirectJoin>& direct = reserved.admitted.plan.direct;
  auto written = direct->write(*result.file, givenUp, options.spare);
  if (!written) {
    if (written.error().cause == Cause::Stopped) {
      result.file.reset();
      return false;
    }
    // A photo that cannot be read is named as such; anything else is the output's.
    const bool photo = written.error().file == job.firstPath || written.error().file == job.secondPath;
    failPair(result, {photo ? PairFailure::Kind::ReadPicture : PairFailure::Kind::WriteOutput, written.error()});
    return false;
  }
  if (*written == formats::JoinOutcome::Written) {
    result.kind = direct->kind();
    return false;
  }
  // The photos read but cannot be joined as they are coded: their pixels
  // are composed into an output started anew, none of the join's bytes in it.
  direct.reset();  // the photos' coefficients go
  result.file.reset();
  formats::OutputJob& output = reserved.admitted.plan.output;
  if (auto failure = openLanes(job, lanes, output)) {
    failPair(result, *failure);
    return false;
  }
  auto again = AtomicFile::create(job.outputPath, *options.fileOps);
  if (!again) {
    failPair(result, {PairFailure::Kind::WriteOutput, again.error()});
    return false;
  }
  result.file.emplace(std::move(again).value());
  auto started = startWriter(job, *result.file, output);
  if (!started) {
    failPair(result, {PairFailure::Kind::WriteOutput, started.error()});
    return false;
  }
  reserved.writer = std::move(started).value();
  return true;
}

// Both photos' pixels streamed into the writer.
void writePixels(const ComposeOptions& options, const PairJob& job, const PairLayout& layout, ReservedPair& reserved,
                 std::array<Lane, 2>& lanes, ComposedPair& result) {
  bool abandoned = false;
  std::optional<PairFailure> failure;
  {
    PairStreamer streamer(job, layout, options, lanes, *reserved.writer, result.preview);
    failure = streamer.run(options.spare, abandoned);
  }  // both lanes have stopped: the file may go
  // A writer that stopped in a pass of its own stopped for the pair's abandoning.
  if (failure && failure->error.cause != Cause::Stopped) return failPair(result, *failure);
  if (abandoned || failure) {
    result.file.reset();
    return;
  }
  result.kind = reserved.writer->kind();
  result.quality = reserved.writer->quality();
}

// A pair's steps, each taking what the one before gave: planned, admitted
// (its memory), reserved (its file and disk space), then written.
void compose(const PairJob& job, const ComposeOptions& options, ComposedPair& result) {
  // Declared first: whatever it counts goes before the memory is given back.
  std::optional<Taken> taken;
  const std::function<bool()> givenUp = [&] { return options.abandoned && options.abandoned(); };
  std::optional<PairPlan> plan = planPair(job, options, result);
  if (!plan) return;
  const PairLayout layout = plan->layout;
  std::array<Lane, 2> lanes = lanesOf(job, layout);
  std::optional<AdmittedPair> admitted = admitPair(options, job, std::move(*plan), lanes, taken, givenUp, result);
  if (!admitted) return;
  std::optional<platform::SpareThreads::AtWork> atWork;
  std::optional<ReservedPair> reserved = reservePair(options, job, std::move(*admitted), atWork, result);
  if (!reserved) return;
  if (reserved->admitted.plan.direct && !writeJoin(options, job, *reserved, lanes, givenUp, result)) return;
  writePixels(options, job, layout, *reserved, lanes, result);
}

}  // namespace

}  // namespace orvandi::merge
