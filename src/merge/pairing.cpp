// SPDX-License-Identifier: MIT
#include "merge/pairing.h"

#include <array>
#include <map>
#include <utility>

#include "platform/ascii.h"
#include "platform/paths.h"

namespace orvandi::merge {
namespace {

// Matches photo names into consecutive pairs, works out the names and sizes of merged pictures,
// and packs what went wrong into notices. The table of side words feeds sideWordOf(), whose stem
// and kind together form the key by which pairEntries() finds a photo's partner. The functions
// share no state that changes, so they need no order of calls. For a pair that failed,
// PairFailure::notice() picks what is told and onlyThisPair() whether later pairs are still worth
// trying.
struct Side {
  std::string_view word;  // in lower case
  // Words match only within one kind, so "a正面" does not pair with "a反"; 0 is kept for a name
  // without a word.
  int kind;
  bool front;
};

// Each word before any that it ends in.
constexpr std::array<Side, 11> kSides{{
    {"正面", 1, true}, {"反面", 1, false}, {"背面", 1, false},
    {"正", 2, true}, {"反", 2, false},
    {"前", 3, true}, {"后", 3, false},
    {"front", 4, true}, {"back", 4, false},
    {"before", 5, true}, {"after", 5, false},
}};

}  // namespace

std::optional<PairBy> pairByNamed(std::string_view text) {
  // Compares with nameOf(), so each spelling is kept in one place; a new way of pairing must be
  // added to this list too, or its name is not recognised.
  for (PairBy by : {PairBy::Order, PairBy::Name, PairBy::Halves, PairBy::HalvesReversed}) {
    if (text == nameOf(by)) return by;
  }
  return std::nullopt;
}

std::string_view nameOf(PairBy by) {
  switch (by) {
    case PairBy::Order: return "order";
    case PairBy::Name: return "name";
    case PairBy::Halves: return "halves";
    case PairBy::HalvesReversed: return "halves-reversed";
  }
  return "order";
}

SideWord sideWordOf(std::string_view entry) {
  const std::size_t dot = entry.rfind('.');
  // A dot in first place starts no extension. The extension is no part of the stem, so
  // "a_front.jpg" can pair with "a_back.png".
  std::string stem = platform::asciiLower(dot == std::string_view::npos || dot == 0 ? entry : entry.substr(0, dot));
  for (const Side& side : kSides) {
    if (!std::string_view(stem).ends_with(side.word)) continue;
    stem.resize(stem.size() - side.word.size());
    // One separator at most is taken off: "A_Front.JPG" gives "a", but "a__front.jpg" gives "a_".
    // A bare "front.jpg" leaves an empty stem, which pairs with "back.jpg".
    if (!stem.empty() && (stem.back() == ' ' || stem.back() == '_' || stem.back() == '-')) stem.pop_back();
    return {std::move(stem), side.kind, side.front};
  }
  return {std::move(stem), 0, false};
}

// Pairing by name takes three passes: file every photo under its key, refuse any key with one side
// missing, then write the pairs out. A refusal returns before anything is written, so `entries` is
// then empty.
Pairs pairEntries(std::vector<std::string> entries, PairBy by, bool swap) {
  Pairs pairs;
  const std::size_t n = entries.size();
  if (by == PairBy::Name) {
    // Each pair's two photos by their place in the list, -1 while missing.
    struct Found {
      std::ptrdiff_t front = -1, back = -1;
    };
    std::map<std::pair<std::string, int>, Found> found;
    // The keys by list position, so that the later passes need not take the names apart again.
    std::vector<std::pair<std::string, int>> keyOf(n);
    for (std::size_t i = 0; i < n; ++i) {
      SideWord side = sideWordOf(entries[i]);
      if (side.kind == 0) {
        pairs.refusal = noPartnerWarning(entries[i]);
        return pairs;
      }
      keyOf[i] = {std::move(side.stem), side.kind};
      Found& f = found[keyOf[i]];
      std::ptrdiff_t& place = side.front ? f.front : f.back;
      // The place is taken already: "a_front.jpg" and "A-front.png" both come to stem "a", kind 4,
      // front. Going on would silently drop one of them.
      if (place >= 0) {
        pairs.refusal = sameSideWarning(entries[i], entries[static_cast<std::size_t>(place)]);
        return pairs;
      }
      place = static_cast<std::ptrdiff_t>(i);
    }
    // Partners may stand anywhere in the list, so a missing one shows only once all are filed.
    // Going by the list rather than the map makes the refusal name the first such photo in list
    // order.
    for (std::size_t i = 0; i < n; ++i) {
      const Found& f = found[keyOf[i]];
      if (f.front < 0 || f.back < 0) {
        pairs.refusal = noPartnerWarning(entries[i]);
        return pairs;
      }
    }
    pairs.entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Found& f = found[keyOf[i]];
      if (f.front != static_cast<std::ptrdiff_t>(i)) continue;  // pairs in the list order of their front photo
      pairs.entries.push_back(entries[static_cast<std::size_t>(f.front)]);
      pairs.entries.push_back(entries[static_cast<std::size_t>(f.back)]);
    }
  } else if (by == PairBy::Order || !countIsValid(n)) {
    // An odd or zero count also comes here when halves are asked for, since it has no two equal
    // halves.
    pairs.entries = std::move(entries);
  } else {
    pairs.entries.reserve(n);
    for (std::size_t i = 0; i < n / 2; ++i) {
      pairs.entries.push_back(entries[i]);
      // For n = 6, Halves pairs indices 0-3, 1-4, 2-5 and HalvesReversed 0-5, 1-4, 2-3.
      pairs.entries.push_back(entries[by == PairBy::Halves ? i + n / 2 : n - 1 - i]);
    }
  }
  // An odd list is not touched, so that the count rule sees it in its first order.
  if (swap && countIsValid(pairs.entries.size())) {
    for (std::size_t k = 0; k + 1 < pairs.entries.size(); k += 2) std::swap(pairs.entries[k], pairs.entries[k + 1]);
  }
  return pairs;
}

Notice noPartnerWarning(std::string_view photo) { return {Notice::Kind::NoPartner, std::string(photo), {}}; }

Notice sameSideWarning(std::string_view photo, std::string_view other) {
  Notice n{Notice::Kind::SameSide, std::string(photo), {}};
  n.reference = std::string(other);
  return n;
}

std::string folderPath(std::string folder) {
  // The test for empty comes first because back() on an empty string is undefined.
  if (folder.empty() || !platform::isPathSeparator(folder.back())) folder += platform::kPathSeparator;
  return folder;
}

std::string outputName(std::string_view first, std::string_view second, std::string_view extension) {
  std::string name;
  name.reserve(first.size() + second.size() + 1 + extension.size());
  name.append(first).append("-").append(second).append(extension);
  return name;
}

MergedSize mergedSize(formats::PixelSize each, Direction direction) {
  // Widened to 64 bits before doubling, so that a large side cannot overflow an int.
  const std::int64_t w = each.width, h = each.height;
  return direction == Direction::Horizontal ? MergedSize{2 * w, h} : MergedSize{w, 2 * h};
}

Notice sizeWarning(std::string_view entry, formats::PixelSize size, std::string_view reference,
                   formats::PixelSize referenceSize) {
  Notice n{Notice::Kind::SizeDiffers, std::string(entry), {}};
  n.size = size;
  n.reference = std::string(reference);
  n.referenceSize = referenceSize;
  return n;
}

std::string shownFolder(std::string_view folder) {
  // Strips repeated separators too, "a//" to "a", but stops at a single character and at three
  // characters with a colon second, which keeps "/" and "D:\" whole.
  while (folder.size() > 1 && platform::isPathSeparator(folder.back()) &&
         !(folder.size() == 3 && folder[1] == ':')) {
    folder.remove_suffix(1);
  }
  return std::string(folder);
}

Notice collisionWarning(std::string_view output) { return {Notice::Kind::SameOutput, std::string(output), {}}; }

Notice nameTooLongWarning(std::string_view first, std::string_view second) {
  Notice n{Notice::Kind::NameTooLong, std::string(first), {}};
  n.reference = std::string(second);
  return n;
}

Notice folderFailure(const Error& error) { return {Notice::Kind::FolderUnreadable, {}, error}; }

Notice outputsAmongPhotosWarning(std::string_view folder) {
  return {Notice::Kind::OutputsAmongPhotos, std::string(folder), {}};
}

Notice outputIsPhotoWarning(std::string_view output) { return {Notice::Kind::OutputIsPhoto, std::string(output), {}}; }

Notice outputFolderFailure(const Error& error, bool making) {
  return {making ? Notice::Kind::OutputFolderNotMade : Notice::Kind::OutputFolderUnusable, {}, error};
}

Notice threadFailure() { return {Notice::Kind::NoThreads, {}, {}}; }

Notice batchOutOfMemory(std::string_view folder) {
  return {Notice::Kind::BatchOutOfMemory, {}, Error{std::string(folder), "merging", "out of memory", Cause::OutOfMemory}};
}

Notice batchError(std::string_view folder, std::string_view what) {
  return {Notice::Kind::BatchError, {}, Error{std::string(folder), "merging", std::string(what)}};
}

Notice PairFailure::notice() const {
  switch (kind) {
    case Kind::ReadPicture: return {Notice::Kind::ReadPicture, {}, error};
    case Kind::SizeChanged: return {Notice::Kind::SizeChanged, {}, error};
    case Kind::TooLarge: {
      Notice n{Notice::Kind::TooLarge, {}, error};
      // Without a format the notice keeps its default label and limit; the pointer is optional and
      // must not be followed unchecked.
      if (format) {
        n.format = format->label();
        n.limit = format->limit();
      }
      return n;
    }
    case Kind::WriteOutput:
      // An output over the size asked for arrives as a write error, told apart by its cause alone.
      return {error.cause == Cause::TooBig ? Notice::Kind::OverMaxSize : Notice::Kind::WriteOutput, {}, error};
    case Kind::OutOfMemory:
    case Kind::Unexpected: {
      // Both kinds concern the pair rather than one file, so the notice carries both photos'
      // names.
      Notice n{kind == Kind::OutOfMemory ? Notice::Kind::OutOfMemory : Notice::Kind::PairError,
               std::string(platform::nameOf(firstPhoto)), error};
      n.reference = std::string(platform::nameOf(secondPhoto));
      return n;
    }
  }
  return {Notice::Kind::WriteOutput, {}, error};
}

bool PairFailure::onlyThisPair() const {
  if (kind == Kind::SizeChanged || kind == Kind::OutOfMemory || kind == Kind::Unexpected) return true;
  if (kind == Kind::WriteOutput && error.cause == Cause::TooBig) return true;  // the next pair may fit
  // TooLarge and the remaining write failures end here as false.
  if (kind != Kind::ReadPicture) return false;
  switch (error.cause) {
    case Cause::None:  // the data: cut short, damaged, of a kind not decoded
    case Cause::NotFound:
    case Cause::NoPermission:
    case Cause::IsFolder:
    case Cause::NotAFile:
    case Cause::InUse: return true;
    // A cause not listed above ends the batch, so a new one that is a photo's own fault must be
    // added to the list.
    default: return false;  // memory, the disk, a stop: not the photo's fault
  }
}

}  // namespace orvandi::merge
