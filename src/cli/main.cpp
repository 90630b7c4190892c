// SPDX-License-Identifier: MIT
// orvandi-merge: the merge batch without a window, for scripts and benchmarks.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "formats/image_writer.h"
#include "merge/batch.h"
#include "platform/folder_listing.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system_error.h"

namespace {

using orvandi::merge::BatchOutcome;
using orvandi::merge::Direction;
using orvandi::merge::Language;
using orvandi::merge::UsageMistake;

constexpr int kExitWritten = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSignalled = 128;  // plus the signal's number

// The length of the UTF-8 character at text[i], or 0 where the bytes are
// not one.
std::size_t characterLength(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t j) { return j < text.size() ? static_cast<unsigned char>(text[j]) : 0u; };
  const unsigned lead = at(i);
  const auto continues = [&](std::size_t j, unsigned low = 0x80, unsigned high = 0xBF) {
    return at(j) >= low && at(j) <= high;
  };
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continues(i + 1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    return continues(i + 1, low, high) && continues(i + 2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    return continues(i + 1, low, high) && continues(i + 2) && continues(i + 3) ? 4 : 0;
  }
  return 0;
}

// Text for a terminal: control characters (C0, DEL and the C1 ones from
// U+0080 to U+009F) and bytes that are not UTF-8 shown escaped as ls shows
// them ("\n", "\t", "\033"), so that a file's name can neither move the
// cursor, recolour or retitle the terminal, nor forge a line; every other
// character, Chinese included, as it is.
std::string escapedForTerminal(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  const auto octal = [&](unsigned char byte) {
    const char digits[] = {'\\', static_cast<char>('0' + (byte >> 6)), static_cast<char>('0' + ((byte >> 3) & 7)),
                           static_cast<char>('0' + (byte & 7))};
    shown.append(digits, sizeof digits);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = characterLength(text, i);
    if (length == 0) {
      octal(byte);
      ++i;
      continue;
    }
    if (length == 1 && (byte < 0x20 || byte == 0x7F)) {
      static constexpr char kLetters[] = "abtnvfr";  // \a (7) to \r (13)
      if (byte >= 7 && byte <= 13) {
        shown += '\\';
        shown += kLetters[byte - 7];
      } else {
        octal(byte);
      }
    } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      octal(byte);
      octal(static_cast<unsigned char>(text[i + 1]));
    } else {
      shown.append(text.substr(i, length));
    }
    i += length;
  }
  return shown;
}

// What the batch tells goes to the terminal or the pipes as it comes. Stop
// requests (Ctrl-C, kill, a closed terminal) are asked for as each photo's
// header is read, and once the pairs are under way by a watcher of their
// own, so that a stop lands between two blocks of rows instead of in the
// middle of a write.
class TerminalEvents final : public orvandi::merge::BatchEvents {
 public:
  // Each output's path ends in `end` ('\n', or '\0' for --null).
  TerminalEvents(orvandi::platform::StopRequests& stops, char end, Language language, std::string_view label)
      : stops_(stops),
        language_(language),
        label_(label),
        end_(end),
        outToTerminal_(orvandi::platform::standardOutputIsTerminal()),
        progress_(orvandi::platform::standardErrorIsTerminal()) {}

  std::stop_token token() const { return stop_.get_token(); }
  int stoppedBy() { return stops_.first(); }
  // Where standard output failed to take a name, what the system said.
  const std::optional<orvandi::Error>& outputFailure() const { return outputFailure_; }

  // Says `notice` on standard error.
  void say(const orvandi::merge::Notice& notice) {
    clearProgress();
    const std::string text = orvandi::merge::words(notice, language_);
    std::cerr << (progress_ ? escapedForTerminal(text) : text) << '\n';
  }

  void checked(std::size_t, std::size_t) override { askForStop(); }
  void warning(const orvandi::merge::Notice& notice) override { say(notice); }
  void started(std::size_t pairs) override {
    pairs_ = pairs;
    // The workers have their threads; where none is left for the watcher,
    // stop requests are heeded between pairs.
    try {
      watcher_ = std::jthread([this](std::stop_token done) { watch(done); });
    } catch (const std::system_error&) {
    }
  }
  void pairWritten(const orvandi::merge::PairWritten& pair) override {
    clearProgress();
    // A pipe gets the name byte for byte; a terminal, what is safe to show.
    // A JPEG's line tells how it was joined, after a tab.
    std::cout << (outToTerminal_ ? escapedForTerminal(pair.outputPath) : pair.outputPath);
    if (pair.kind != orvandi::formats::JoinKind::Pixels && end_ == '\n') {
      std::cout << '\t' << orvandi::merge::joinWord(pair.kind, language_);
    }
    std::cout << end_ << std::flush;
    if (!std::cout && !outputFailure_) {
      outputFailure_ = orvandi::platform::systemError("standard output", "writing the outputs' names", errno ? errno : EIO);
    }
    ++written_;
    lastOutput_ = pair.outputPath;
    if (progress_) {
      std::cerr << "\r" << pair.pair + 1 << "/" << pair.pairs << std::flush;
      shown_ = true;
    }
    if (!watcher_.joinable()) askForStop();
  }
  // One line on standard error for each pair skipped, as it comes.
  void pairSkipped(const orvandi::merge::SkippedPair& pair) override {
    clearProgress();
    const std::string text = orvandi::merge::words(pair, language_);
    std::cerr << (progress_ ? escapedForTerminal(text) : text) << '\n';
    if (!watcher_.joinable()) askForStop();
  }
  void failed(const orvandi::merge::Notice& notice) override { say(notice); }
  void finished(orvandi::merge::BatchOutcome) override {
    watcher_ = std::jthread();  // asks it to end, and joins it
    clearProgress();
    // On a terminal, the last line says what the batch wrote and where.
    if (progress_ && pairs_ > 0) {
      const std::string_view last = lastOutput_;
      const std::string folder = orvandi::merge::shownFolder(last.substr(0, last.size() - orvandi::platform::nameOf(last).size()));
      const std::string words = orvandi::merge::batchSummary(written_, pairs_, label_, folder, language_);
      std::cerr << escapedForTerminal(words) << '\n';
    }
  }

 private:
  void askForStop() {
    if (stops_.first() != 0) stop_.request_stop();
  }

  // Looks every 2 ms (a wait on the stop token itself ends on a semaphore
  // that MinGW's library may never wake).
  void watch(std::stop_token done) {
    while (!done.stop_requested() && !stop_.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      askForStop();
    }
  }

  void clearProgress() {
    if (shown_) std::cerr << "\r\033[K" << std::flush;
    shown_ = false;
  }

  orvandi::platform::StopRequests& stops_;
  const Language language_;
  const std::string label_;  // the outputs' format, as users call it
  std::size_t pairs_ = 0;    // of the batch, once it has started
  std::size_t written_ = 0;
  std::string lastOutput_;   // its folder is where the outputs went
  std::optional<orvandi::Error> outputFailure_;
  std::stop_source stop_;
  char end_;
  bool outToTerminal_;
  bool progress_;  // standard error is a terminal
  bool shown_ = false;
  std::jthread watcher_;  // last: joined before the rest goes
};

// An option with a value, as "NAME VALUE" or "NAME=VALUE": not `matched`
// where args[i] is another argument, not `given` where no value follows.
// Moves i past a value that is an argument of its own.
struct OptionValue {
  bool matched = false;
  bool given = false;
  std::string_view value;
};

OptionValue optionValue(const std::vector<std::string>& args, int& i, std::string_view name) {
  const std::string_view arg = args[static_cast<std::size_t>(i)];
  if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
    return {true, true, arg.substr(name.size() + 1)};
  }
  if (arg != name) return {};
  if (static_cast<std::size_t>(i) + 1 >= args.size()) return {true, false, {}};
  return {true, true, args[static_cast<std::size_t>(++i)]};
}

int usageError(UsageMistake mistake, std::string_view what, Language language) {
  const bool terminal = orvandi::platform::standardErrorIsTerminal();
  const std::string message = orvandi::merge::usageMistake(mistake, what, language);
  std::cerr << (language == Language::Chinese ? "orvandi-merge：" : "orvandi-merge: ")
            << (terminal ? escapedForTerminal(message) : message) << "\n\n"
            << orvandi::merge::commandLineHelp(language);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const orvandi::platform::Utf8Output utf8Output;
  const std::vector<std::string> args = orvandi::platform::commandLineArguments(argc, argv);
  argc = static_cast<int>(args.size());
  Direction direction = Direction::Horizontal;
  orvandi::merge::BatchOptions options;
  std::string folder;
  bool haveFolder = false;
  char end = '\n';
  const Language language = orvandi::platform::userLanguageIsChinese() ? Language::Chinese : Language::English;
  const auto usage = [language](UsageMistake mistake, std::string_view what = {}) {
    return usageError(mistake, what, language);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << orvandi::merge::commandLineHelp(language);
      return kExitWritten;
    } else if (arg == "--version") {
      std::cout << "orvandi-merge " ORVANDI_VERSION "\n";
      return kExitWritten;
    } else if (arg == "--vertical") {
      direction = Direction::Vertical;
    } else if (arg == "--null" || arg == "-0") {
      end = '\0';
    } else if (const OptionValue jobsValue = optionValue(args, i, "--jobs"); jobsValue.matched) {
      if (!jobsValue.given) return usage(UsageMistake::JobsWithoutNumber);
      const std::string_view value = jobsValue.value;
      unsigned jobs = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), jobs);
      if (ec != std::errc() || end != value.data() + value.size() || jobs == 0 || jobs > 1024) {
        return usage(UsageMistake::JobsOutOfRange, value);
      }
      options.jobs = jobs;
    } else if (const OptionValue format = optionValue(args, i, "--format"); format.matched) {
      if (!format.given) return usage(UsageMistake::FormatWithoutName);
      options.format = orvandi::formats::findOutputFormat(format.value);
      if (!options.format) return usage(UsageMistake::UnknownFormat, format.value);
    } else if (const OptionValue turn = optionValue(args, i, "--orientation"); turn.matched) {
      if (!turn.given) return usage(UsageMistake::OrientationWithoutChoice);
      if (turn.value == "shown") {
        options.orientation = orvandi::formats::Orientation::Shown;
      } else if (turn.value == "stored") {
        options.orientation = orvandi::formats::Orientation::Stored;
      } else {
        return usage(UsageMistake::UnknownOrientation, turn.value);
      }
    } else if (const OptionValue output = optionValue(args, i, "--output"); output.matched) {
      if (!output.given || output.value.empty()) return usage(UsageMistake::OutputWithoutFolder);
      options.outputFolder = output.value;
    } else if (arg == "--") {
      if (i + 1 != argc - 1 || haveFolder) return usage(UsageMistake::MoreThanOneFolder);
      folder = args[++i];
      haveFolder = true;
    } else if (arg.starts_with("-") && arg.size() > 1) {
      return usage(UsageMistake::UnknownOption, arg);
    } else {
      if (haveFolder) return usage(UsageMistake::MoreThanOneFolder);
      folder = args[i];
      haveFolder = true;
    }
  }
  if (!haveFolder) return usage(UsageMistake::NoFolder);
  // What is not there, or not a folder, is a mistake in the command; a
  // folder that cannot be read is the listing's to name.
  std::error_code ec;
  const auto type = std::filesystem::status(orvandi::platform::pathFromUtf8(folder), ec).type();
  if (type == std::filesystem::file_type::not_found) return usage(UsageMistake::FolderMissing, folder);
  if (!ec && type != std::filesystem::file_type::directory) return usage(UsageMistake::NotAFolder, folder);

  orvandi::platform::StopRequests stops;  // before any worker exists
  TerminalEvents events(stops, end, language, options.format->label());
  auto entries = orvandi::platform::listJpegFiles(folder);
  if (events.stoppedBy() != 0) return kExitSignalled + events.stoppedBy();
  if (!entries) {
    events.say(orvandi::merge::folderFailure(entries.error()));
    return kExitFailed;
  }
  const BatchOutcome outcome = orvandi::merge::runBatch(events, folder, *entries, direction, options, events.token());
  if (events.stoppedBy() != 0 && outcome != BatchOutcome::Written) return kExitSignalled + events.stoppedBy();
  // The outputs are whole, but whoever reads standard output missed names.
  if (const auto& failure = events.outputFailure()) {
    std::cerr << orvandi::merge::standardOutputFailure(*failure, language) << '\n';
    return kExitFailed;
  }
  switch (outcome) {
    case BatchOutcome::Written: return kExitWritten;
    case BatchOutcome::Skipped:
    case BatchOutcome::Stopped:
    case BatchOutcome::Refused:
    case BatchOutcome::Failed: return kExitFailed;
  }
  return kExitFailed;
}
