// SPDX-License-Identifier: MIT
#include "cli/terminal.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "platform/paths.h"
#include "platform/utf8.h"

namespace orvandi::cli {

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
    const std::size_t length = platform::utf8CharacterAt(text, i).length;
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

TerminalEvents::TerminalEvents(Streams streams, std::function<int()> stops, char end, merge::Language language,
                               std::string_view label)
    : streams_(streams), stops_(std::move(stops)), language_(language), label_(label), end_(end) {}

void TerminalEvents::line(std::string_view text) {
  clearProgress();
  std::string shown = streams_.err.isConsole() ? escapedForTerminal(text) : std::string(text);
  shown += '\n';
  (void)streams_.err.write(shown);  // nowhere left to tell it
}

void TerminalEvents::say(const merge::Notice& notice) { line(merge::words(notice, language_)); }

void TerminalEvents::warning(const merge::Notice& notice) {
  line(folder_.empty() ? merge::words(notice, language_) : merge::wordsNamingFolder(notice, folder_, language_));
  if (notice.kind == merge::Notice::Kind::SizeDiffers) line(merge::fitHint(language_));
}

void TerminalEvents::started(std::size_t pairs) {
  pairs_ = pairs;
  // The workers have their threads; where none is left for the watcher,
  // stop requests are heeded between pairs.
  try {
    watcher_ = std::jthread([this](std::stop_token done) { watch(done); });
  } catch (const std::system_error&) {
  }
}

void TerminalEvents::pairWritten(const merge::PairWritten& pair) {
  clearProgress();
  // A pipe gets the name byte for byte; a console, what is safe to show.
  // A JPEG's line tells how it was joined, after a tab.
  // The name as the system has it, the word in the locale's characters.
  const std::string name = streams_.out.isConsole() ? escapedForTerminal(pair.outputPath) : pair.outputPath;
  std::string text;
  if (pair.kind != formats::JoinKind::Pixels && end_ == '\n') {
    text += '\t';
    text += merge::joinWord(pair.kind, pair.quality, language_);
  }
  text += end_;
  if (auto written = streams_.out.writeName(name, text); !written && !outputFailure_) {
    outputFailure_ = written.error();
    outputFailure_->step = "writing the outputs' names";
  }
  ++written_;
  lastOutput_ = pair.outputPath;
  if (streams_.err.isConsole()) {
    const std::string progress = std::to_string(pair.pair + 1) + "/" + std::to_string(pair.pairs);
    if (streams_.err.write("\r" + progress)) shown_ = progress.size();
  }
  if (!watcher_.joinable()) askForStop();
}

// One line on standard error for each pair skipped, as it comes.
void TerminalEvents::pairSkipped(const merge::SkippedPair& pair) {
  line(merge::words(pair, language_));
  if (!watcher_.joinable()) askForStop();
}

void TerminalEvents::pairPlanned(const merge::PlannedPair& pair, std::size_t k, std::size_t pairs) {
  if (pair.skipped) {
    line(merge::wouldSkipWords({k, pairs, pair.first, pair.second, *pair.skipped}, language_));
    askForStop();
    return;
  }
  std::string tail = '\t' + std::to_string(pair.width) + "x" + std::to_string(pair.height);
  if (pair.kind != formats::JoinKind::Pixels) tail += '\t' + merge::joinWord(pair.kind, language_);
  tail += end_;
  const bool console = streams_.out.isConsole();
  const auto shown = [console](const std::string& name) { return console ? escapedForTerminal(name) : name; };
  Result<void> written = streams_.out.writeName(shown(pair.first), "\t");
  if (written) written = streams_.out.writeName(shown(pair.second), "\t");
  if (written) written = streams_.out.writeName(shown(pair.outputPath), tail);
  if (!written && !outputFailure_) {
    outputFailure_ = written.error();
    outputFailure_->step = "writing the pairs";
  }
  askForStop();
}

void TerminalEvents::finished(merge::BatchOutcome outcome) {
  watcher_ = std::jthread();  // asks it to end, and joins it
  clearProgress();
  const std::string_view last = lastOutput_;
  const std::string folder = merge::shownFolder(last.substr(0, last.size() - platform::nameOf(last).size()));
  if (outcome == merge::BatchOutcome::Stopped) {
    line(merge::batchStopped(written_, pairs_, label_, folder, language_));
  } else if (streams_.err.isConsole() && pairs_ > 0) {
    // On a console, the last line says what the batch wrote and where.
    line(merge::batchSummary(written_, pairs_, label_, folder, language_));
  }
}

void TerminalEvents::askForStop() {
  if (stops_() != 0) stop_.request_stop();
}

// Looks every 2 ms (a wait on the stop token itself ends on a semaphore
// that MinGW's library may never wake).
void TerminalEvents::watch(std::stop_token done) {
  while (!done.stop_requested() && !stop_.stop_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    askForStop();
  }
}

// The progress line blanked with spaces, the cursor back at its start.
void TerminalEvents::clearProgress() {
  if (shown_ == 0) return;
  std::string blank(shown_ + 2, ' ');
  blank.front() = blank.back() = '\r';
  (void)streams_.err.write(blank);
  shown_ = 0;
}

int usageError(platform::TextOutput& err, merge::UsageMistake mistake, std::string_view what,
               merge::Language language) {
  const std::string message = merge::usageMistake(mistake, what, language);
  std::string text = language == merge::Language::Chinese ? "orvandi-merge：" : "orvandi-merge: ";
  text += err.isConsole() ? escapedForTerminal(message) : message;
  text += '\n';
  text += merge::helpPointer(language);
  text += '\n';
  (void)err.write(text);
  return kExitUsage;
}

}  // namespace orvandi::cli
