// SPDX-License-Identifier: MIT
// What the memory gate counted for a batch: the benchmark sets it beside the
// batch's peak resident memory. Runs the batch as orvandi-merge does (list
// order, the default jobs unless given) and prints the most that the pairs
// under way together were counted for, in bytes.
//
//   orvandi-counted [--format bmp|png|jpg] [--jobs N] [--vertical] --output OUTPUT-FOLDER FOLDER
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/image_writer.h"
#include "merge/batch.h"
#include "platform/folder_listing.h"

namespace {

using namespace orvandi;

class Counting final : public merge::BatchEvents {
 public:
  void warning(const merge::Notice& notice) override { complain(notice); }
  void checked(std::size_t, std::size_t) override {}
  void started(std::size_t) override {}
  void pairWritten(const merge::PairWritten&) override {}
  void pairSkipped(const merge::SkippedPair& pair) override { complain(pair.why); }
  void failed(const merge::Notice& notice) override { complain(notice); }
  void counted(std::int64_t bytes) override { counted_ = bytes; }
  void finished(merge::BatchOutcome) override {}
  std::int64_t bytes() const { return counted_; }

 private:
  static void complain(const merge::Notice& notice) {
    std::fprintf(stderr, "orvandi-counted: %s\n", merge::words(notice, merge::Language::English).c_str());
  }
  std::int64_t counted_ = 0;
};

int usage() {
  std::fputs("usage: orvandi-counted [--format bmp|png|jpg] [--jobs N] [--vertical] --output OUTPUT-FOLDER FOLDER\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  merge::BatchOptions options;
  merge::Direction direction = merge::Direction::Horizontal;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--format" && i + 1 < argc) {
      options.format = formats::findOutputFormat(argv[++i]);
      if (!options.format) return usage();
    } else if (arg == "--jobs" && i + 1 < argc) {
      options.jobs = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--output" && i + 1 < argc) {
      options.outputFolder = argv[++i];
    } else if (arg == "--vertical") {
      direction = merge::Direction::Vertical;
    } else if (folder.empty()) {
      folder = arg;
    } else {
      return usage();
    }
  }
  if (folder.empty() || options.outputFolder.empty()) return usage();
  auto entries = platform::listJpegFiles(folder);
  if (!entries) {
    std::fprintf(stderr, "orvandi-counted: cannot list %s\n", folder.c_str());
    return 1;
  }
  Counting events;
  const merge::BatchOutcome outcome = merge::runBatch(events, folder, *entries, direction, options);
  if (outcome != merge::BatchOutcome::Written) return 1;
  std::printf("%lld\n", static_cast<long long>(events.bytes()));
  return 0;
}
