// SPDX-License-Identifier: MIT
// The uniform size check that precedes every merge.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "formats/jpeg_decoder.h"
#include "platform/result.h"

namespace orvandi::merge {

struct SizeCheck {
  std::string differing;             // the first entry whose size differs; empty when all agree
  formats::PixelSize differingSize;  // its size, as compared
  std::string first;                 // the first entry read, whose size every entry must have
  formats::PixelSize reference;      // its size, as compared
  bool stopped = false;              // the stop came before every entry was read
  // Every entry's header, in the entries' order, where all agree: handed on
  // to the pairs, which open a photo again only for its data. An entry
  // whose header the decoder refuses has none here (see refusesPhoto): its
  // pair reads it again, and is skipped for it where it is refused again.
  std::vector<std::optional<formats::JpegHeader>> headers;
  // Beside each entry of `headers` that has none, why the decoder refused
  // it (none for the others): what a dry run tells of its pair.
  std::vector<std::optional<Error>> refusals;
};

// Whether an error reading a header is the photo's alone: a JPEG that the
// decoder refuses at its header (damaged, cut short, coded in a way it does
// not decode, larger than it takes), which costs only its pair as damage in
// its data does. A file that is no JPEG at all (empty, or of another kind)
// and one the system cannot read are not: they refuse the batch.
bool refusesPhoto(const Error& error);

using HeaderReader = std::function<Result<formats::JpegHeader>(const std::string& path)>;

// Compares every entry with entry 0 (not with its pair partner), width and
// height each exactly, reading headers only (through `read`), and stops at
// the first difference. The sizes compared are as `how` merges the
// pictures: as shown (turned as their EXIF orientation says: a photo stored
// 4000 x 3000 with orientation 6 is 3000 x 4000) or as stored. `iPa` is the
// folder path with its closing "/". A picture whose header cannot be read is
// an error naming it, but for one that the decoder refuses (refusesPhoto),
// which is passed over: the first entry read is then the one compared with,
// and where every entry is so refused the first one's refusal is the error.
// Once `stop` is requested the check gives up before the next picture.
// `checked`, where given, is told after each header how many have been read.
// With `anySize` (photos of other sizes are scaled or padded) no size
// differs: every header is read and handed on.
Result<SizeCheck> ISS(const std::string& iPa, std::span<const std::string> entries, std::stop_token stop = {},
                      const HeaderReader& read = formats::readJpegHeader,
                      const std::function<void(std::size_t)>& checked = {},
                      formats::Orientation how = formats::Orientation::Shown, bool anySize = false);

}  // namespace orvandi::merge
