// orvandi-merge: the merge batch without a window, for scripts and benchmarks.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "merge/batch.h"
#include "platform/folder_listing.h"

namespace {

using orvandi::merge::BatchOutcome;
using orvandi::merge::Direction;

constexpr int kExitWritten = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// Ctrl-C, kill and a closed terminal: each a stop request.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

constexpr std::string_view kUsage =
    "Usage: orvandi-merge [--vertical] [--jobs N] FOLDER\n"
    "\n"
    "Pairs the JPEG photos of FOLDER in list order (1st with 2nd, 3rd with 4th, ...)\n"
    "and writes for each pair one BMP picture into FOLDER, named after both photos:\n"
    "side by side, or one above the other with --vertical. Every photo must have\n"
    "the first one's pixel size, and their number must be even.\n"
    "\n"
    "  --vertical   put the second photo of each pair below the first\n"
    "  --jobs N     merge N pairs at a time (default: one per core)\n"
    "  --help       show this help\n"
    "  --version    show the version\n"
    "\n"
    "Exit status: 0 when every pair was written, 1 when the batch refused or\n"
    "failed, 2 on a usage error, 130 when interrupted.\n";

// Ctrl-C and SIGTERM are blocked in every thread and polled here, so a stop
// lands between two blocks of rows instead of in the middle of a write.
class TerminalHost final : public orvandi::merge::BatchHost {
 public:
  TerminalHost() : progress_(::isatty(STDERR_FILENO) == 1) {}

  void showWarning(const std::string& text) override {
    clearProgress();
    std::cerr << text << '\n';
  }
  void lockControls() override {}
  void unlockControls() override { clearProgress(); }
  void selectEntry(std::size_t) override {}
  void pairWritten(const orvandi::merge::PairWritten& pair) override {
    clearProgress();
    std::cout << pair.outputPath << std::endl;
    if (progress_) {
      std::cerr << "\r" << pair.pair + 1 << "/" << pair.pairs << std::flush;
      shown_ = true;
    }
  }
  void processEvents() override {}
  bool stopRequested() override {
    if (!stopped_) {
      sigset_t pending;
      sigpending(&pending);
      for (int sig : kStopSignals) stopped_ = stopped_ || sigismember(&pending, sig) == 1;
    }
    return stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  void clearProgress() {
    if (shown_) std::cerr << "\r\033[K" << std::flush;
    shown_ = false;
  }

  bool progress_;
  bool shown_ = false;
  bool stopped_ = false;
};

int usageError(std::string_view message) {
  std::cerr << "orvandi-merge: " << message << "\n\n" << kUsage;
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  Direction direction = Direction::Horizontal;
  orvandi::merge::BatchOptions options;
  std::string folder;
  bool haveFolder = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return kExitWritten;
    } else if (arg == "--version") {
      std::cout << "orvandi-merge " ORVANDI_VERSION "\n";
      return kExitWritten;
    } else if (arg == "--vertical") {
      direction = Direction::Vertical;
    } else if (arg == "--jobs" || arg.starts_with("--jobs=")) {
      std::string_view value;
      if (arg == "--jobs") {
        if (++i >= argc) return usageError("--jobs needs a number");
        value = argv[i];
      } else {
        value = arg.substr(7);
      }
      unsigned jobs = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), jobs);
      if (ec != std::errc() || end != value.data() + value.size() || jobs == 0 || jobs > 1024) {
        return usageError("--jobs takes a whole number from 1 to 1024, not \"" + std::string(value) + "\"");
      }
      options.jobs = jobs;
    } else if (arg == "--") {
      if (i + 1 != argc - 1 || haveFolder) return usageError("give exactly one FOLDER");
      folder = argv[++i];
      haveFolder = true;
    } else if (arg.starts_with("-") && arg.size() > 1) {
      return usageError("unknown option \"" + std::string(arg) + "\"");
    } else {
      if (haveFolder) return usageError("give exactly one FOLDER");
      folder = argv[i];
      haveFolder = true;
    }
  }
  if (!haveFolder) return usageError("no FOLDER given");
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return usageError("\"" + folder + "\" " +
                      (std::filesystem::exists(folder, ec) ? "is not a folder" : "does not exist"));
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int sig : kStopSignals) sigaddset(&stopSignals, sig);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any worker exists

  auto entries = orvandi::platform::listJpegFiles(folder);
  if (!entries) {
    std::cerr << "orvandi-merge: " << entries.error().message() << '\n';
    return kExitFailed;
  }
  TerminalHost host;
  const BatchOutcome outcome = orvandi::merge::runBatch(host, folder, *entries, direction, options);
  switch (outcome) {
    case BatchOutcome::Written: return kExitWritten;
    case BatchOutcome::Stopped: return host.stopped() ? kExitInterrupted : kExitFailed;
    case BatchOutcome::Refused:
    case BatchOutcome::Failed: return kExitFailed;
  }
  return kExitFailed;
}
