// SPDX-License-Identifier: MIT
// The PNG chunks that carry a photo's metadata, each whole (length, type,
// data, CRC): iCCP (the ICC profile, zlib-compressed), eXIf (the EXIF's
// TIFF structure as it is) and pHYs (pixels per metre).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "formats/picture.h"

namespace orvandi::formats {

// A chunk of `type` (four letters) holding `data`.
std::vector<std::uint8_t> pngChunk(std::string_view type, std::span<const std::uint8_t> data);

// The chunks for `metadata` in the order they go between IHDR and the
// first IDAT: iCCP, pHYs, eXIf, each where the metadata has it; empty for
// none. Empty too where the profile cannot be compressed (no memory).
std::vector<std::uint8_t> metadataChunks(const PhotoMetadata& metadata);

}  // namespace orvandi::formats
