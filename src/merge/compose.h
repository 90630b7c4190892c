// SPDX-License-Identifier: MIT
// One pair composed into one output file, streamed in blocks of rows: both
// pictures are decoded straight into the rows of the output, which its
// format's writer takes as they are filled, so memory grows with a block of
// rows, not with a picture (but for what libjpeg holds of a progressive one).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "merge/layout.h"
#include "merge/pairing.h"
#include "formats/image_writer.h"
#include "formats/jpeg_decoder.h"
#include "platform/atomic_file.h"
#include "platform/spare_threads.h"

namespace orvandi::merge {

// The top-left corner of a composition, rows top-down, B, G, R (whatever the
// output format's order).
struct PairPreview {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgr;
};

struct PairJob {
  std::string firstPath;
  std::string secondPath;
  std::string outputPath;
  // What the size check saw for every picture: with Fit::Refuse, the size
  // each photo must have.
  formats::PixelSize size;
  Direction direction = Direction::Horizontal;
  const formats::OutputFormat* format = nullptr;
  // Whether the pictures are merged as stored or turned as their EXIF
  // orientation shows them (`size` is then the shown size).
  formats::Orientation orientation = formats::Orientation::Shown;
  // The photos' headers as the size check read them, handed to the format
  // so that no photo is opened again but for its data; where none is given
  // the pair reads it. A photo whose data open finds it coded otherwise
  // than its header said has changed since (SizeChanged).
  std::optional<formats::JpegHeader> firstHeader{};
  std::optional<formats::JpegHeader> secondHeader{};
  formats::OutputOptions output{};  // what the user chose of the output's coding and metadata
  // What photos of different sizes come to, the gap, the border and the
  // background: the pair is laid out from its two photos' sizes (as merged)
  // once both headers are known, the check's or those the pair reads.
  LayoutOptions layout{};

  // The pair laid out, its photos' headers `first` and `second`.
  PairLayout layoutFor(const formats::JpegHeader& first, const formats::JpegHeader& second) const {
    return planPair(first.sizeAs(orientation), second.sizeAs(orientation), direction, layout);
  }
  // The layout where the check gave both headers; none where the pair is
  // to read one itself.
  std::optional<PairLayout> plannedLayout() const {
    if (!firstHeader || !secondHeader) return std::nullopt;
    return layoutFor(*firstHeader, *secondHeader);
  }
};

// The memory of the pairs under way (all that a pair holds: its decoders or
// its join's coefficients, its blocks of rows, its writer's buffers; see
// ComposedPair::countedBytes), handed out in pair order: a pair starts decoding once what it needs fits in the budget beside
// the pairs already decoding, or once none is (so a pair needing more than
// the whole budget runs alone, and there is always one under way).
class MemoryGate {
 public:
  MemoryGate(std::int64_t budget, std::size_t pairs) : budget_(budget), passed_(pairs, false) {}

  // Waits for pair k's turn and its room; 0, with nothing taken, once
  // `abandoned` holds (asked whenever the gate changes or wake() is called);
  // otherwise how many pairs are decoding now, pair k included.
  std::size_t enter(std::size_t k, std::int64_t bytes, const std::function<bool()>& abandoned);
  // Pair k's decoders are gone: its memory is free again.
  void leave(std::int64_t bytes);
  // Pair k asks no more (it entered, failed or was abandoned): its turn passes.
  void pass(std::size_t k);
  void wake();
  std::int64_t inUse() const;
  // The most the pairs inside held together so far.
  std::int64_t peak() const;

 private:
  void passLocked(std::size_t k);

  const std::int64_t budget_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t inUse_ = 0;
  std::int64_t peak_ = 0;
  std::size_t decoding_ = 0;  // pairs inside
  std::size_t turn_ = 0;  // the first pair that has not passed
  std::vector<bool> passed_;
};

struct ComposeOptions {
  const platform::FileOps* fileOps = nullptr;
  formats::PixelSize preview;        // how much of the corner to keep; 0 x 0 for none
  std::function<bool()> abandoned;  // asked between blocks of rows
  MemoryGate* memory = nullptr;      // where the decoders' memory is asked for, if anywhere
  // The batch's spare threads, which the pair borrows from while it works
  // (it counts as at work itself): one for the second picture's decoding
  // where one is free as it starts, and what the writer can have. Null for
  // all on the caller's thread.
  platform::SpareThreads* spare = nullptr;
  std::size_t pair = 0;              // this pair's place in the gate's order
  // The memory that can be had at all (-1: not known): a pair that needs
  // more is refused for it (OutOfMemory) before anything is decoded.
  std::int64_t availableMemory = -1;
  // The rows of a pair go through blocks of about twice this size in all
  // (side by side, two sets: one is written while the other fills; one
  // above the other, one block for each picture); larger blocks mean fewer,
  // larger writes, which the kernel takes much more cheaply.
  std::int64_t blockBytes = 1 << 20;
};

// A pair written out but not yet given its name (see AtomicFile::commit), or
// what went wrong. Neither means the pair was abandoned; nothing then remains.
struct ComposedPair {
  std::optional<platform::AtomicFile> file;
  std::optional<PairFailure> failure;
  PairPreview preview;  // empty where the pixels were never decoded
  formats::JoinKind kind = formats::JoinKind::Pixels;
  int quality = 0;  // where encoded at a quality of the user's (--quality, --max-size)
  // What the pair was counted for in the memory gate: the most it holds at
  // once (0 where it got no further than the size's check).
  std::int64_t countedBytes = 0;
};

// The output's description as a pair of these photos (their headers as
// read, laid out so) hands it to its format's writer: the same for a pair
// being written and for one only planned.
formats::OutputJob describeOutput(const std::string& firstPath, const std::string& secondPath, Direction direction,
                                  const PairLayout& layout, const std::array<formats::JpegHeader, 2>& headers,
                                  formats::Orientation orientation, const formats::OutputOptions& chosen);

// Whether the format may join the photos' own coding in this layout: neither
// scaled, and two photos of one size where nothing else is laid out.
bool joinable(const PairLayout& layout);

// How the format will write the pair so described (lossless, requantized,
// encoded anew, or pixels).
formats::JoinKind plannedKind(const formats::OutputFormat& format, const formats::OutputJob& output,
                              const PairLayout& layout);

// What composing the pair holds in memory at most, as composePair counts
// it against ComposeOptions::memory; `job`, `layout` and `direct` as
// composePair has them (the output's headers and spare threads given).
std::int64_t pairMemoryBytes(const PairJob& job, const PairLayout& layout, const ComposeOptions& options,
                             const formats::OutputJob& output, const formats::DirectJoin* direct);

ComposedPair composePair(const PairJob& job, const ComposeOptions& options);

}  // namespace orvandi::merge
