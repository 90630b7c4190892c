// SPDX-License-Identifier: MIT
#include "merge/pairing.h"

#include "platform/paths.h"

namespace orvandi::merge {
std::string folderPath(std::string folder) {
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

Notice PairFailure::notice() const {
  switch (kind) {
    case Kind::ReadPicture: return {Notice::Kind::ReadPicture, {}, error};
    case Kind::SizeChanged: return {Notice::Kind::SizeChanged, {}, error};
    case Kind::TooLarge: {
      Notice n{Notice::Kind::TooLarge, {}, error};
      if (format) {
        n.format = format->label();
        n.limit = format->limit();
      }
      return n;
    }
    case Kind::WriteOutput:
      return {error.cause == Cause::TooBig ? Notice::Kind::OverMaxSize : Notice::Kind::WriteOutput, {}, error};
    case Kind::OutOfMemory: {
      Notice n{Notice::Kind::OutOfMemory, std::string(platform::nameOf(firstPhoto)), error};
      n.reference = std::string(platform::nameOf(secondPhoto));
      return n;
    }
  }
  return {Notice::Kind::WriteOutput, {}, error};
}

bool PairFailure::onlyThisPair() const {
  if (kind == Kind::SizeChanged || kind == Kind::OutOfMemory) return true;
  if (kind == Kind::WriteOutput && error.cause == Cause::TooBig) return true;  // the next pair may fit
  if (kind != Kind::ReadPicture) return false;
  switch (error.cause) {
    case Cause::None:  // the data: cut short, damaged, of a kind not decoded
    case Cause::NotFound:
    case Cause::NoPermission:
    case Cause::IsFolder:
    case Cause::NotAFile:
    case Cause::InUse: return true;
    default: return false;  // memory, the disk, a stop: not the photo's fault
  }
}

}  // namespace orvandi::merge
