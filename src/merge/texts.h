// SPDX-License-Identifier: MIT
// Every text the engine and the command line show, in one catalogue: what
// the batch tells is kept as facts (a Notice) until a front end puts it in
// the user's words, Chinese or English.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/image_writer.h"
#include "platform/result.h"

namespace orvandi::merge {

enum class Language { Chinese, English };

// Something the batch has to tell.
struct Notice {
  enum class Kind {
    CountRule,         // the count of photos (`count`) is odd or zero
    // `subject`: the first entry whose size (`size`) is not the first one's,
    // `reference` (of `referenceSize`)
    SizeDiffers,
    SameOutput,        // `subject`: the output name that two pairs would share
    // `subject` and `reference`: a pair's photos, whose output's name is
    // longer than a folder can hold
    NameTooLong,
    FolderUnreadable,  // `error`: the folder cannot be listed
    NoThreads,         // not one worker thread could be started
    BatchOutOfMemory,  // the batch itself (not a pair) could not get memory it needed
    BatchError,        // the batch itself (not a pair) met an error it had no words for (error.reason: what it said)
    ReadPicture,       // `error`: a photo cannot be opened or decoded
    // `error`: a photo no longer has the size the check saw (or, its step
    // kCheckingTheOrientation, the EXIF orientation)
    SizeChanged,
    TooLarge,          // `error`: the composition is more than `format` holds
    WriteOutput,       // `error`: the output cannot be written
    // `subject`: the folder that was to take outputs the photo list shows
    // (JPEG), which is the photos' own folder (by identity: a link to it too).
    OutputsAmongPhotos,
    OutputIsPhoto,        // `subject`: an output name that is a photo's of the batch
    OutputFolderUnusable,  // `error`: the output folder is there but cannot take outputs (a file, ...)
    OutputFolderNotMade,   // `error`: the output folder is missing and cannot be made
    // `subject` and `reference`: the pair's photos, which cannot be merged
    // for want of memory; error.bytesNeeded what the pair needs (-1: not known)
    OutOfMemory,
    NoPartner,  // `subject`: a photo that the pairing by name finds no partner for
    SameSide,   // `subject` and `reference`: two photos that would be one side of the same pair
    // `error`: the output (a JPEG) does not fit its largest size allowed
    // even at the least quality: error.bytesNeeded there, error.bytesAllowed
    OverMaxSize,
    // `subject` and `reference`: the pair's photos, whose merging ended in an
    // error of no known kind; error.reason what it said (empty: nothing)
    PairError,
  };
  Notice(Kind kind, std::string subject, Error error)
      : kind(kind), subject(std::move(subject)), error(std::move(error)) {}

  Kind kind;
  std::string subject;
  Error error;
  std::string_view format;               // "BMP", where the format matters
  formats::OutputFormat::Limit limit{};  // the format's limit, for TooLarge
  std::size_t count = 0;                 // the photos found, for CountRule
  std::string reference;                 // the first photo, for SizeDiffers
  formats::PixelSize size;               // the differing photo's, for SizeDiffers
  formats::PixelSize referenceSize;      // the first photo's, for SizeDiffers
};

// A pair left out of the batch: a photo of it could not be decoded (or
// changed since the check); nothing of it was written, and the batch went
// on with the other pairs.
struct SkippedPair {
  std::size_t pair = 0;   // 0-based
  std::size_t pairs = 0;  // in the batch
  std::string first;      // the photos' entries
  std::string second;
  Notice why;             // what went wrong with it
};

// The subfolder of the photos' folder that takes outputs the photo list
// would show; the same name under every locale.
std::string outputSubfolder();

// The notice in the user's words.
std::string words(const Notice& notice, Language language = Language::Chinese);
// The same, naming the photos' folder `folder` in the count and size
// refusals, for the command line (the window shows that folder already).
std::string wordsNamingFolder(const Notice& notice, std::string_view folder, Language language = Language::Chinese);
// "已跳过第 2 对（c.jpg 与 d.jpg）：d.jpg无法读取：..."
std::string words(const SkippedPair& skipped, Language language = Language::Chinese);
// A dry run's: "将跳过第 2 对（c.jpg 与 d.jpg）：..."
std::string wouldSkipWords(const SkippedPair& skipped, Language language = Language::Chinese);

// The system whose words the command line's help uses: how the language is
// chosen, how a batch is stopped, how names reach a terminal or console.
enum class System { Posix, Windows };
#ifdef _WIN32
inline constexpr System kThisSystem = System::Windows;
#else
inline constexpr System kThisSystem = System::Posix;
#endif

// The command line's help, and its mistakes of usage.
std::string commandLineHelp(Language language, System system = kThisSystem);
// After the help, where the program was started in a console of its own
// (a double click), which closes when it ends: what the program is for, and
// that a key closes the window.
std::string ownConsoleNote(Language language);
// The one line after a usage mistake that points to --help.
std::string helpPointer(Language language);
// The formats, one a line: the name, a tab, the label ("bmp\tBMP"), for the
// shell's completion and the packaging's checks.
std::string formatList();
enum class UsageMistake {
  JobsWithoutNumber,  // --jobs at the end
  JobsOutOfRange,     // `what`: the value given
  UnknownOption,      // `what`: the option
  MoreThanOneFolder,
  NoFolder,
  FolderMissing,      // `what`: the folder
  NotAFolder,         // `what`: the path
  FormatWithoutName,  // --format at the end
  UnknownFormat,      // `what`: the name given
  OutputWithoutFolder,
  OrientationWithoutChoice,  // --orientation at the end
  UnknownOrientation,        // `what`: the value given
  PairByWithoutChoice,       // --pair-by at the end
  UnknownPairBy,             // `what`: the value given
  LayoutWithoutValue,        // `what`: the option (--fit, --align, --gap, --border, --background) at the end
  UnknownFit,                // `what`: the value given
  UnknownAlign,              // `what`: the value given
  SpacingOutOfRange,         // `what`: the option, then "=" and the value given
  UnknownColour,             // `what`: the value given
  QualityWithoutNumber,      // --quality at the end
  QualityOutOfRange,         // `what`: the value given
  MaxSizeWithoutSize,        // --max-size at the end
  UnknownSize,               // `what`: the value given
  OnlyForJpeg,               // `what`: the option, given with another format
  QualityBelowSearch,        // --quality under 10 with --max-size
};

// On the command line after the size check's refusal: the option that
// merges photos of different sizes.
std::string fitHint(Language language);

// What a batch wrote, for the command line's last line on a terminal and
// the window's words after it: how many pictures of the format called
// `label` ("BMP") were written, of how many pairs, into `folder`.
std::string batchSummary(std::size_t written, std::size_t pairs, std::string_view label, std::string_view folder,
                         Language language);
// A batch stopped on request: that it was, and what it wrote before, as
// batchSummary says it.
std::string batchStopped(std::size_t written, std::size_t pairs, std::string_view label, std::string_view folder,
                         Language language);
// Standard output could not take the outputs' names (`error`: what the
// system said, its file "standard output").
std::string standardOutputFailure(const Error& error, Language language);

// How an output was made, in a word (for JPEG outputs: "lossless", ...),
// and the quality it was encoded at where the user chose one or a size
// ("re-encoded at quality 85").
std::string joinWord(formats::JoinKind kind, Language language);
std::string joinWord(formats::JoinKind kind, int quality, Language language);
// An unknown option's mistake suggests the closest option of the command
// line's help (see closestOption).
std::string usageMistake(UsageMistake mistake, std::string_view what, Language language);
// Of `known` ("--vertical", ...), the option that `typed` ("--vertcal",
// "--vert", "--fromat=png") most likely meant: one that it begins, or one
// at most a third of its letters away (two letters turned count as one);
// empty for none, or where two are equally close.
std::string closestOption(std::string_view typed, const std::vector<std::string>& known);
// The options that the command line's help names ("--format", "-0", ...).
std::vector<std::string> helpOptions();
// " (did you mean --vertical?)" after a mistake, empty for no `option`.
std::string optionSuggestion(std::string_view option, Language language);

}  // namespace orvandi::merge
