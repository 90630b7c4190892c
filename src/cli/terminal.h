// SPDX-License-Identifier: MIT
// What orvandi-merge shows as a batch goes: the outputs' names on standard
// output, the rest on standard error, through the streams' TextOutput (a
// test gives its own).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "merge/batch.h"
#include "merge/texts.h"
#include "platform/console.h"

namespace orvandi::cli {

// Text for a terminal or console: control characters (C0, DEL and the C1
// ones from U+0080 to U+009F) and bytes that are not UTF-8 shown escaped as
// ls shows them ("\n", "\t", "\033"), so that a file's name can neither move
// the cursor, recolour or retitle the terminal, nor forge a line; every
// other character, Chinese included, as it is.
std::string escapedForTerminal(std::string_view text);

// The two standard streams.
struct Streams {
  platform::TextOutput& out;
  platform::TextOutput& err;
};

// What the batch tells goes to the console or the pipes as it comes. Stop
// requests (Ctrl+C, kill, a closed terminal) are asked for as each photo's
// header is read, and once the pairs are under way by a watcher of their
// own, so that a stop lands between two blocks of rows instead of in the
// middle of a write. On a console standard error also shows the pairs done,
// on a line of its own redrawn in place with a carriage return (and blanked
// with spaces: no escape sequence, which not every console takes).
class TerminalEvents final : public merge::BatchEvents {
 public:
  // Each output's path ends in `end` ('\n', or '\0' for --null); `label`
  // names the outputs' format as users call it; `stops` tells the first
  // stop request (StopRequests::first()).
  TerminalEvents(Streams streams, std::function<int()> stops, char end, merge::Language language,
                 std::string_view label);

  std::stop_token token() const { return stop_.get_token(); }
  int stoppedBy() { return stops_(); }
  // Where standard output failed to take a name, what the system said.
  const std::optional<Error>& outputFailure() const { return outputFailure_; }

  // Says `notice` on standard error. A batch stopped on request says so on
  // its last line, with what it wrote, on a console or not.
  void say(const merge::Notice& notice);
  // The photos' folder as given, which the count and size refusals name.
  void setFolder(std::string folder) { folder_ = std::move(folder); }

  void checked(std::size_t, std::size_t) override { askForStop(); }
  void warning(const merge::Notice& notice) override;
  void started(std::size_t pairs) override;
  void pairWritten(const merge::PairWritten& pair) override;
  void pairSkipped(const merge::SkippedPair& pair) override;
  void failed(const merge::Notice& notice) override { say(notice); }
  void finished(merge::BatchOutcome) override;
  // A pair of a dry run on standard output: its photos, its output's path,
  // its size ("4000x1500") and, for JPEG, how it would be joined, a tab
  // apart; or, where it would be skipped, why, on standard error. A stop
  // requested meanwhile is heeded before the next pair.
  void pairPlanned(const merge::PlannedPair& pair, std::size_t k, std::size_t pairs) override;

 private:
  void askForStop();
  void watch(std::stop_token done);
  void line(std::string_view text);  // on standard error, escaped on a console
  void clearProgress();

  Streams streams_;
  std::function<int()> stops_;
  const merge::Language language_;
  const std::string label_;
  std::size_t pairs_ = 0;  // of the batch, once it has started
  std::size_t written_ = 0;
  std::string lastOutput_;  // its folder is where the outputs went
  std::string folder_;      // the photos' own
  std::optional<Error> outputFailure_;
  std::stop_source stop_;
  char end_;
  std::size_t shown_ = 0;  // the progress line's width on the console, 0 for none
  std::jthread watcher_;   // last: joined before the rest goes
};

// A mistake in the command line: the mistake, and one line that points to
// --help, on standard error; the exit status of a usage error.
int usageError(platform::TextOutput& err, merge::UsageMistake mistake, std::string_view what, merge::Language language);

inline constexpr int kExitWritten = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitSignalled = 128;  // plus the signal's number

}  // namespace orvandi::cli
