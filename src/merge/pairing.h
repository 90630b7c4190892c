// SPDX-License-Identifier: MIT
// The pure arithmetic of a merge batch: folder path, pairs, names and sizes,
// and what the batch tells (put in words by the catalogue, texts.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/jpeg_decoder.h"
#include "merge/texts.h"
#include "platform/result.h"

namespace orvandi::merge {

enum class Direction { Horizontal, Vertical };

// The count rule's warning: `photos` were found.
inline Notice countWarning(std::size_t photos) {
  Notice n{Notice::Kind::CountRule, {}, {}};
  n.count = photos;
  return n;
}

// How the photos of a folder (in list order) go together in pairs.
enum class PairBy {
  Order,           // the 1st with the 2nd, the 3rd with the 4th, ...
  Name,            // by name: "张三正面.jpg" with "张三反面.jpg", "a_front.jpg" with "a_back.jpg"
  Halves,          // of n, photo i with photo i + n/2: all fronts, then all backs
  HalvesReversed,  // photo i with photo n + 1 - i: the backs scanned in reverse
};

// "order", "name", "halves", "halves-reversed", as the command line takes
// them and the window keeps them; null for anything else.
std::optional<PairBy> pairByNamed(std::string_view text);
std::string_view nameOf(PairBy by);

// A name's side word: the name, its extension aside, ends in one of
// 正面 反面 背面 正 反 前 后 front back before after (any letter case),
// after an optional space, "_" or "-". Two photos pair where their stems
// (what comes before, letter case aside) are the same and their words are
// the two sides of one kind (正面 with 反面 or 背面, 正 with 反, 前 with 后,
// front with back, before with after).
struct SideWord {
  std::string stem;  // the name before the word and its separator, its ASCII letters in lower case
  int kind = 0;      // which pair of words: 0 for a name without one
  bool front = false;
};
SideWord sideWordOf(std::string_view entry);

// The photos in pair order, or why they cannot be paired so.
struct Pairs {
  // Entries 2k and 2k + 1 are pair k, its first photo first. An odd count
  // (or none) is left as it is, for the count rule to refuse.
  std::vector<std::string> entries;
  std::optional<Notice> refusal;  // a photo without its partner (by name)
};

// `entries` (in list order) paired as `by` says; `swap`: in every pair the
// second photo goes first.
Pairs pairEntries(std::vector<std::string> entries, PairBy by, bool swap = false);

// A photo of the name pairing without a partner: `photo`.
Notice noPartnerWarning(std::string_view photo);
// Two photos `photo` and `other` of the name pairing that would both be the
// same side of one pair.
Notice sameSideWarning(std::string_view photo, std::string_view other);

// The folder with its closing separator ("/", or "\" on Windows), added only
// where it is missing: a root ("/", "D:\") gets no second one.
std::string folderPath(std::string folder);

// "a.jpg" and "b.JPG" give "a.jpg-b.JPG.bmp" (`extension` ".bmp"): each
// keeps its own extension.
std::string outputName(std::string_view first, std::string_view second, std::string_view extension);

struct MergedSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const MergedSize&, const MergedSize&) = default;
};

// 2W x H side by side, W x 2H one above the other.
MergedSize mergedSize(formats::PixelSize each, Direction direction);

// The count rule: pictures go in pairs, and there must be at least one.
inline bool countIsValid(std::size_t entries) { return entries > 0 && entries % 2 == 0; }

// `entry` is `size`, where the first photo `reference` is `referenceSize`.
Notice sizeWarning(std::string_view entry, formats::PixelSize size, std::string_view reference,
                   formats::PixelSize referenceSize);

// A folder as messages name it: as given, without its closing separator
// (but for a root: "/", "D:\"), so that a closing separator never empties it.
std::string shownFolder(std::string_view folder);

// Two pairs whose outputs would have the same name `output`.
Notice collisionWarning(std::string_view output);

// The output of the pair of `first` and `second` would have a name longer
// than a folder can hold.
Notice nameTooLongWarning(std::string_view first, std::string_view second);

// The folder cannot be listed.
Notice folderFailure(const Error& error);

// Outputs that the photo list shows would go into `folder`, which is the
// photos' own.
Notice outputsAmongPhotosWarning(std::string_view folder);

// The output `output` would take the place of a photo of the batch.
Notice outputIsPhotoWarning(std::string_view output);

// The output folder (error.file) cannot take the outputs: it is a file, or
// cannot be made (`making`: it was missing, and making it failed).
Notice outputFolderFailure(const Error& error, bool making);

// Not one worker thread could be started.
Notice threadFailure();

// The batch itself, beside its pairs, could not get the memory it needed
// (in `folder`).
Notice batchOutOfMemory(std::string_view folder);
// The batch's own thread met an exception it has no words for; `what` is
// what it said (empty where it was not a std::exception).
Notice batchError(std::string_view folder, std::string_view what);

// The step of a SizeChanged failure where the photo's size is as it was and
// its EXIF orientation is not.
inline constexpr const char* kCheckingTheOrientation = "checking the orientation";

// What went wrong with a pair.
struct PairFailure {
  enum class Kind {
    ReadPicture,  // a picture cannot be opened or decoded
    SizeChanged,  // a picture no longer has the size the check saw
    TooLarge,     // the composition is too large for the output format
    WriteOutput,  // the output cannot be written
    // What the pair needs cannot be had (an allocation failed):
    // error.bytesNeeded is what it was counted for
    OutOfMemory,
    // Composing the pair ended in an error of no known kind (an exception
    // but memory's): error.reason what it said
    Unexpected,
  };
  Kind kind;
  Error error;
  const formats::OutputFormat* format = nullptr;  // the output's, for TooLarge
  std::string firstPhoto{}, secondPhoto{};  // the pair's photos' paths, for OutOfMemory and Unexpected

  Notice notice() const;
  // A photo of the pair is at fault (it cannot be decoded, is gone, or
  // changed since the check), the pair needs more memory than can be had
  // (the others, which may need less, are tried), its output does not fit
  // the size asked for even at the least quality, or composing it ended in
  // an error of no known kind: the other pairs may still be written. A
  // failure of the destination, or of the machine, is every later pair's
  // too.
  bool onlyThisPair() const;
  // In Chinese, as the window shows it.
  std::string message() const { return words(notice()); }
};

}  // namespace orvandi::merge
