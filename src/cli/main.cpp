// SPDX-License-Identifier: MIT
// orvandi-merge: the merge batch without a window, for scripts and benchmarks.
#include <charconv>
#include <cstdio>
#include <new>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "cli/terminal.h"
#include "formats/image_writer.h"
#include "merge/batch.h"
#include "merge/byte_size.h"
#include "platform/console.h"
#include "platform/folder_listing.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

using orvandi::cli::kExitFailed;
using orvandi::cli::kExitSignalled;
using orvandi::cli::kExitWritten;
using orvandi::merge::BatchOutcome;
using orvandi::merge::Direction;
using orvandi::merge::Language;
using orvandi::merge::UsageMistake;
using orvandi::platform::ConsoleOps;
using orvandi::platform::StandardStream;
using orvandi::platform::TextOutput;

// An option with a value, as "NAME VALUE" or "NAME=VALUE": not `matched`
// where args[i] is another argument, not `given` where no value follows.
// Moves i past a value that is an argument of its own.
struct OptionValue {
  bool matched = false;
  bool given = false;
  // A view into the argument list, so valid only as long as that list is unchanged. It can be
  // empty although `given` holds, as for "--output=".
  std::string_view value;
};

OptionValue optionValue(const std::vector<std::string>& args, int& i, std::string_view name) {
  const std::string_view arg = args[static_cast<std::size_t>(i)];
  // The "=" must come right after the name: "--jobs=8" gives "8" from position 7, while "--jobsx"
  // matches nothing here and ends up as an unknown option.
  if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
    return {true, true, arg.substr(name.size() + 1)};
  }
  // i stays where it was, so the caller can try the next option name on the same argument.
  if (arg != name) return {};
  if (static_cast<std::size_t>(i) + 1 >= args.size()) return {true, false, {}};
  // The next argument is the value whatever it looks like: "--output --vertical" names a folder
  // called "--vertical".
  return {true, true, args[static_cast<std::size_t>(++i)]};
}

// `value` as a whole number from `least` to `most`: decimal digits, a minus
// before them at most, and nothing else; none where it is not one or lies
// outside.
std::optional<int> wholeNumber(std::string_view value, int least, int most) {
  int number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size() || number < least || number > most) return std::nullopt;
  return number;
}

// --gap N or --border N: which, and its value.
struct Spacing {
  const char* name = nullptr;
  OptionValue value;
};

Spacing spacingOption(const std::vector<std::string>& args, int& i) {
  for (const char* name : {"--gap", "--border"}) {
    if (const OptionValue value = optionValue(args, i, name); value.matched) return {name, value};
  }
  return {};
}

// What the command line asks for.
struct Command {
  Direction direction = Direction::Horizontal;
  orvandi::merge::BatchOptions options;
  std::string folder;
  char end = '\n';  // after each output's name
  bool dryRun = false;  // the pairs told, nothing written
};

// A command whose FOLDER is there and is a folder.
struct CheckedCommand {
  Command command;
};

// The command the arguments give, or the exit status where they end the
// program here (--help, --version, a mistake: told on `out` or `err`).
std::variant<Command, int> parseArguments(const std::vector<std::string>& args, TextOutput& out, TextOutput& err,
                                          Language language) {
  const int argc = static_cast<int>(args.size());
  Command command;
  Direction& direction = command.direction;
  orvandi::merge::BatchOptions& options = command.options;
  std::string& folder = command.folder;
  char& end = command.end;
  bool haveFolder = false;
  std::vector<std::string_view> jpegOnly;  // the options given that only a JPEG output takes
  const auto usage = [&err, language](UsageMistake mistake, std::string_view what = {}) {
    return orvandi::cli::usageError(err, mistake, what, language);
  };
  // Started by a double click: the console closes as the program ends, so
  // the help stays up until a key is pressed.
  if (argc == 1 && orvandi::platform::aloneInItsConsole()) {
    const auto shown =
        out.write(orvandi::merge::commandLineHelp(language) + '\n' + orvandi::merge::ownConsoleNote(language));
    orvandi::platform::waitForKeyPress();
    return shown ? kExitWritten : kExitFailed;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      return out.write(orvandi::merge::commandLineHelp(language)) ? kExitWritten : kExitFailed;
    } else if (arg == "--version") {
      return out.write("orvandi-merge " ORVANDI_VERSION "\n") ? kExitWritten : kExitFailed;
    } else if (arg == "--list-formats") {
      // Not in the help: what the shell's completion offers after --format.
      return out.write(orvandi::merge::formatList()) ? kExitWritten : kExitFailed;
    } else if (arg == "--vertical") {
      direction = Direction::Vertical;
    } else if (arg == "--null" || arg == "-0") {
      end = '\0';
    } else if (arg == "--swap") {
      options.swap = true;
    } else if (arg == "--dry-run" || arg == "-n") {
      command.dryRun = true;
    } else if (const OptionValue pairing = optionValue(args, i, "--pair-by"); pairing.matched) {
      if (!pairing.given) return usage(UsageMistake::PairByWithoutChoice);
      const auto by = orvandi::merge::pairByNamed(pairing.value);
      if (!by) return usage(UsageMistake::UnknownPairBy, pairing.value);
      options.pairBy = *by;
    } else if (const OptionValue jobsValue = optionValue(args, i, "--jobs"); jobsValue.matched) {
      if (!jobsValue.given) return usage(UsageMistake::JobsWithoutNumber);
      const auto jobs = wholeNumber(jobsValue.value, 1, 1024);
      if (!jobs) return usage(UsageMistake::JobsOutOfRange, jobsValue.value);
      options.jobs = static_cast<unsigned>(*jobs);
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
    } else if (const OptionValue fit = optionValue(args, i, "--fit"); fit.matched) {
      if (!fit.given) return usage(UsageMistake::LayoutWithoutValue, "--fit");
      const auto chosen = orvandi::merge::fitNamed(fit.value);
      if (!chosen) return usage(UsageMistake::UnknownFit, fit.value);
      options.layout.fit = *chosen;
    } else if (const OptionValue align = optionValue(args, i, "--align"); align.matched) {
      if (!align.given) return usage(UsageMistake::LayoutWithoutValue, "--align");
      const auto chosen = orvandi::merge::alignNamed(align.value);
      if (!chosen) return usage(UsageMistake::UnknownAlign, align.value);
      options.layout.align = *chosen;
    } else if (const OptionValue colour = optionValue(args, i, "--background"); colour.matched) {
      if (!colour.given) return usage(UsageMistake::LayoutWithoutValue, "--background");
      const auto chosen = orvandi::merge::colourNamed(colour.value);
      if (!chosen) return usage(UsageMistake::UnknownColour, colour.value);
      options.layout.background = *chosen;
    } else if (const auto spacing = spacingOption(args, i); spacing.name) {
      if (!spacing.value.given) return usage(UsageMistake::LayoutWithoutValue, spacing.name);
      const std::string_view value = spacing.value.value;
      const auto pixels = wholeNumber(value, 0, orvandi::merge::kMostSpacing);
      if (!pixels) return usage(UsageMistake::SpacingOutOfRange, std::string(spacing.name) + "=" + std::string(value));
      (std::string_view(spacing.name) == "--gap" ? options.layout.gap : options.layout.border) = *pixels;
    } else if (arg == "--requantize") {
      options.output.requantize = true;
      jpegOnly.push_back(arg);
    } else if (arg == "--no-location") {
      options.output.noLocation = true;
    } else if (arg == "--keep-date") {
      options.keepDate = true;
    } else if (const OptionValue quality = optionValue(args, i, "--quality"); quality.matched) {
      if (!quality.given) return usage(UsageMistake::QualityWithoutNumber);
      const auto q = wholeNumber(quality.value, 1, 100);
      if (!q) return usage(UsageMistake::QualityOutOfRange, quality.value);
      options.output.quality = *q;
      jpegOnly.push_back("--quality");
    } else if (const OptionValue size = optionValue(args, i, "--max-size"); size.matched) {
      if (!size.given) return usage(UsageMistake::MaxSizeWithoutSize);
      const auto bytes = orvandi::merge::parseByteSize(size.value);
      if (!bytes) return usage(UsageMistake::UnknownSize, size.value);
      options.output.maxBytes = *bytes;
      jpegOnly.push_back("--max-size");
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
  // What only a JPEG output is encoded by, with another format.
  if (!jpegOnly.empty() && options.format->name() != "jpg") return usage(UsageMistake::OnlyForJpeg, jpegOnly.front());
  if (options.output.maxBytes > 0 && options.output.quality > 0 && options.output.quality < 10) {
    return usage(UsageMistake::QualityBelowSearch);
  }
  if (!haveFolder) return usage(UsageMistake::NoFolder);
  return command;
}

// The command, its FOLDER looked at: what is not there, or not a folder, is
// a mistake in the command (its exit status); a folder that cannot be read
// is the listing's to name.
std::variant<CheckedCommand, int> checkFolder(Command command, TextOutput& err, Language language) {
  std::error_code ec;
  const auto type = std::filesystem::status(orvandi::platform::pathFromUtf8(command.folder), ec).type();
  if (type == std::filesystem::file_type::not_found) {
    return orvandi::cli::usageError(err, UsageMistake::FolderMissing, command.folder, language);
  }
  if (!ec && type != std::filesystem::file_type::directory) {
    return orvandi::cli::usageError(err, UsageMistake::NotAFolder, command.folder, language);
  }
  return CheckedCommand{std::move(command)};
}

// The batch on the folder's photos; the program's exit status.
int runCommand(const CheckedCommand& checked, TextOutput& out, TextOutput& err, Language language) {
  const Command& command = checked.command;
  orvandi::platform::StopRequests stops;  // before any worker exists
  orvandi::cli::TerminalEvents events({out, err}, [&stops] { return stops.first(); }, command.end, language,
                                      command.options.format->label());
  events.setFolder(command.folder);
  auto entries = orvandi::platform::listJpegFiles(command.folder);
  if (events.stoppedBy() != 0) return kExitSignalled + events.stoppedBy();
  if (!entries) {
    events.say(orvandi::merge::folderFailure(entries.error()));
    return kExitFailed;
  }
  BatchOutcome outcome = BatchOutcome::Written;
  if (command.dryRun) {
    // Each pair told as it is planned, before the last word (a stop's).
    std::vector<orvandi::merge::PlannedPair> planned;
    outcome = orvandi::merge::planBatch(events, command.folder, *entries, command.direction, planned, command.options,
                                        events.token());
  } else {
    outcome =
        orvandi::merge::runBatch(events, command.folder, *entries, command.direction, command.options, events.token());
  }
  if (events.stoppedBy() != 0 && outcome != BatchOutcome::Written) return kExitSignalled + events.stoppedBy();
  // The outputs are whole, but whoever reads standard output missed names.
  if (const auto& failure = events.outputFailure()) {
    (void)err.write(orvandi::merge::standardOutputFailure(*failure, language) + '\n');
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

// The arguments parsed into a command, its folder checked, then run: each
// step takes what the one before gave.
int run(int argc, char** argv, const Language language) {
  TextOutput out(ConsoleOps::system(StandardStream::Output), "standard output");
  TextOutput err(ConsoleOps::system(StandardStream::Error), "standard error");
  auto parsed = parseArguments(orvandi::platform::commandLineArguments(argc, argv), out, err, language);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  auto checked = checkFolder(std::move(std::get<Command>(parsed)), err, language);
  if (const int* status = std::get_if<int>(&checked)) return *status;
  return runCommand(std::get<CheckedCommand>(checked), out, err, language);
}

}  // namespace

// Memory the batch cannot do without may run out anywhere, a pair's costing
// only that pair: what is left ends the run failed, told in words made
// before anything else, since telling it then can take no memory.
int main(int argc, char** argv) {
  std::string outOfMemory;
  try {
    const Language language =
        orvandi::platform::userLanguageIsChinese() ? Language::Chinese : Language::English;
    outOfMemory = "orvandi-merge: " + orvandi::merge::words(orvandi::merge::batchOutOfMemory({}), language) + '\n';
    return run(argc, argv, language);
  } catch (const std::bad_alloc&) {
    std::fputs(outOfMemory.empty() ? "orvandi-merge: out of memory\n" : outOfMemory.c_str(), stderr);
    return kExitFailed;
  }
}
