// SPDX-License-Identifier: MIT
// The merge batch behind both buttons (and the command line): the count rule,
// the size check, then every pair composed and written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/bmp_writer.h"
#include "merge/compose.h"
#include "merge/pairing.h"
#include "platform/atomic_file.h"

namespace orvandi::merge {

struct PairWritten {
  std::size_t pair = 0;   // 0-based
  std::size_t pairs = 0;  // in the batch
  std::string outputPath;
  PairPreview preview;
};

// What the front end provides. Every call comes on the thread that runs the
// batch, in pair order, as if the pairs ran one after another.
class BatchHost {
 public:
  virtual ~BatchHost() = default;
  virtual void showWarning(const std::string& text) = 0;
  virtual void lockControls() = 0;
  virtual void unlockControls() = 0;
  virtual void selectEntry(std::size_t index) = 0;
  virtual void pairWritten(const PairWritten& pair) = 0;
  // Lets the waiting events run; called at least every pumpInterval while
  // the pairs are under way.
  virtual void processEvents() = 0;
  // True once the batch should end early (the window is closing): no new
  // pair starts, pairs under way are removed, and nothing is half written.
  virtual bool stopRequested() = 0;
};

struct BatchOptions {
  unsigned jobs = 0;  // worker threads; 0 for one per core
  const formats::OutputFormat* format = &formats::bmpFormat();
  // What the decoders of the pairs under way may hold together (a
  // progressive picture's coefficients are held whole); a pair that needs
  // more than all of it runs alone.
  std::int64_t decodeBudget = std::int64_t{512} << 20;
  formats::PixelSize preview;  // how much of each composition's corner pairWritten carries
  platform::FileOps fileOps = platform::FileOps::system();
  std::chrono::milliseconds pumpInterval{10};
};

enum class BatchOutcome {
  Written,  // every pair was written
  Refused,  // a warning: nothing was written
  Failed,   // a pair failed: the pairs before it stay written
  Stopped,  // stopRequested(): the pairs finished before it stay written
};

BatchOutcome runBatch(BatchHost& host, const std::string& folder,
                      const std::vector<std::string>& entries, Direction direction,
                      const BatchOptions& options = {});

}  // namespace orvandi::merge
