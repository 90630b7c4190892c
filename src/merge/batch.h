// SPDX-License-Identifier: MIT
// The merge batch behind both buttons (and the command line): the count rule,
// the size check, then every pair composed and written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "formats/bmp_writer.h"
#include "merge/compose.h"
#include "merge/layout.h"
#include "merge/pairing.h"
#include "merge/size_check.h"
#include "platform/atomic_file.h"

namespace orvandi::merge {

struct PairWritten {
  std::size_t pair = 0;   // 0-based
  std::size_t pairs = 0;  // in the batch
  std::string outputPath;
  PairPreview preview;
  formats::JoinKind kind = formats::JoinKind::Pixels;
  std::string first{}, second{};  // the pair's photos' entries, the first as drawn first
  int quality = 0;  // the quality a JPEG was encoded at where the user chose one or a size; else 0
};

// A pair as a batch would make it.
struct PlannedPair {
  std::string first, second;  // the photos' entries, the first drawn first
  std::string outputPath;
  std::int64_t width = 0, height = 0;  // the output's, in pixels
  // How it would be made, as far as the photos' headers tell (the join
  // itself may still find their scans' tables differ, or decline).
  formats::JoinKind kind = formats::JoinKind::Pixels;
  // A photo of it whose header cannot be read: the pair would be skipped.
  std::optional<Notice> skipped{};
};

enum class BatchOutcome {
  Written,  // every pair was written
  Skipped,  // every pair was written but those skipped (at least one)
  Refused,  // a warning: nothing was written
  Failed,   // a pair failed: the pairs before it stay written (but those skipped)
  Stopped,  // the stop was requested: the pairs finished before it stay written
};

// What a batch tells as it goes, each on the thread that runs the batch, in
// this order: checked() as the size check reads the photos' headers; at most
// one of warning() and started(); after started(), a pairWritten() or a
// pairSkipped() for each pair done, in pair order, and failed() if a pair
// failed; finished() last, always. A dry run (planBatch) tells, in place of
// started() and what follows it, a pairPlanned() for each pair in pair order.
class BatchEvents {
 public:
  virtual ~BatchEvents() = default;
  // The batch refuses (the count rule, the size check, two outputs of one
  // name or one longer than a folder holds, a photo whose header the system
  // cannot read or that is no JPEG at all, an output in a photo's place,
  // an output folder that is a file or, for outputs the photo list shows,
  // the photos' own): nothing was written.
  virtual void warning(const Notice& notice) = 0;
  // The size check has read `pictures` of the `of` photos' headers.
  virtual void checked(std::size_t pictures, std::size_t of) = 0;
  // The checks passed and the workers are under way: `pairs` pairs are
  // about to be written (a thread the front end starts now takes none of
  // theirs).
  virtual void started(std::size_t pairs) = 0;
  // A pair's output is whole under its name.
  virtual void pairWritten(const PairWritten& pair) = 0;
  // A photo of a pair cannot be decoded (cut short, damaged, gone, or
  // refused at its header: coded in a way the decoder does not take) or
  // changed its size since the check, or the pair cannot get the memory it
  // needs even alone: that pair leaves nothing, and the batch goes on with
  // the next.
  virtual void pairSkipped(const SkippedPair& pair) = 0;
  // A pair failed for its destination (the disk, the folder, the output's
  // name: every later pair would fail so too), or the batch could not start
  // its work: the pairs before it stay written, that pair and the ones after
  // it leave nothing.
  virtual void failed(const Notice& notice) = 0;
  // A dry run's pair `k` of `pairs`, as the batch would make it (or skip it).
  virtual void pairPlanned(const PlannedPair&, std::size_t /*k*/, std::size_t /*pairs*/) {}
  // Before finished(), once pairs were under way: the most memory the pairs
  // under way together were counted for (see MemoryGate), in bytes.
  virtual void counted(std::int64_t) {}
  virtual void finished(BatchOutcome outcome) = 0;
};

// The decoders' budget where the free memory is not known, and the least it is.
inline constexpr std::int64_t kLeastDecodeBudget = std::int64_t{512} << 20;

// The decoders' budget on a machine with `available` bytes free (its
// process's control groups counted): a quarter of it, at least
// kLeastDecodeBudget, but never more than is available.
std::int64_t decodeBudgetFor(std::optional<std::int64_t> available);

struct BatchOptions {
  // How many pairs are composed at a time, each on a worker of its own; 0
  // for one per core. The cores they leave idle help them (see threads).
  unsigned jobs = 0;
  // How many threads the batch keeps at work at once, the pairs' workers
  // among them (more jobs than that are the caller's choice): 0 for one per
  // processor the process may run on.
  unsigned threads = 0;
  const formats::OutputFormat* format = &formats::bmpFormat();
  // Where the outputs go: empty for the photos' folder, or for outputs that
  // the photo list would show (JPEG) its subfolder outputSubfolder(), so
  // that a later run pairs the same photos. Such outputs never go into the
  // photos' folder, however it is spelled or linked to. A missing folder
  // (not the folders above it) is made, and goes again when the batch
  // writes nothing into it.
  std::string outputFolder;
  // What the pairs under way may hold together: each is counted for all
  // it holds (its decoders, where a progressive picture's coefficients are
  // held whole, or its join's coefficients, its blocks of rows and its
  // writer's buffers); a pair that needs more than all of it runs alone.
  // 0 for decodeBudgetFor() the memory available as the batch starts.
  std::int64_t decodeBudget = 0;
  // The memory available as the batch starts (platform::availableMemory()
  // where 0; tests give their own): a pair that needs more is refused for
  // it before anything of it is decoded, named with its need, since the
  // kernel would rather end the process than fail an allocation.
  std::int64_t availableMemory = 0;
  formats::PixelSize preview;  // how much of each composition's corner pairWritten carries
  // How the photos go together in pairs; `swap`: the second photo of each
  // pair first (left, or on top), and first in the output's name. The count
  // rule and the size check apply to the pairs so made.
  PairBy pairBy = PairBy::Order;
  bool swap = false;
  // What photos of different sizes come to, the gap, the border and the
  // background: each pair is laid out from its own two photos.
  LayoutOptions layout;
  // Photos merged as viewers show them (turned as their EXIF orientation
  // says, sizes compared so) or as their files store the pixels.
  formats::Orientation orientation = formats::Orientation::Shown;
  // What the user chose of the outputs' coding and metadata.
  formats::OutputOptions output{};
  // Each output takes its first photo's modification time (and, on
  // Windows, its creation time), so that it sorts beside its photos.
  bool keepDate = false;
  platform::FileOps fileOps = platform::FileOps::system();
  // How the size check reads a photo's header; tests slow it down.
  HeaderReader readHeader = formats::readJpegHeader;
};

// Merges the photos `entries` of `folder` two by two. On a nearly full disk
// the pairs written are those before the first that does not fit, however
// many workers race: a pair that finds no room while others are under way
// is tried again alone. Once `stop` is
// requested no new pair starts, the pairs under way are removed, and the
// batch ends with the pairs written before it; it is heeded during the size
// check too.
BatchOutcome runBatch(BatchEvents& events, const std::string& folder, const std::vector<std::string>& entries,
                      Direction direction, const BatchOptions& options = {}, std::stop_token stop = {});

// What runBatch() would do, without writing, reserving or making anything:
// the same checks, told to `events` as runBatch tells them (warning(),
// checked(), failed() for an output too large for its format, finished();
// never started()), and where they pass every pair in `planned`, each told
// to pairPlanned() before finished(). Written where every pair would be
// written, Skipped where one would be skipped. Once `stop` is requested no
// further pair is told: the plan ends Stopped with the pairs told before it
// in `planned`.
BatchOutcome planBatch(BatchEvents& events, const std::string& folder, const std::vector<std::string>& entries,
                       Direction direction, std::vector<PlannedPair>& planned, const BatchOptions& options = {},
                       std::stop_token stop = {});

}  // namespace orvandi::merge
