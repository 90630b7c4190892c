// SPDX-License-Identifier: MIT
// What an output keeps of its first photo beside the pixels, for the
// formats that carry it other than in JPEG markers (PNG's chunks, BMP's
// header): its ICC profile where it describes the output's colour space,
// its EXIF made fit for the joined picture, and its density.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/jpeg_io.h"
#include "formats/picture.h"
#include "platform/result.h"

namespace orvandi::formats {

// The photo's profile, its chunks joined in order, where it is whole and
// describes an output coded in `output` (as a JPEG output keeps it); else empty.
std::vector<std::uint8_t> keptIccProfile(const jpeg_decompress_struct& photo, J_COLOR_SPACE output);
// The photo's first EXIF block that reads with confidence, edited for a
// joined picture of width x height as exifForJoin says ("Exif\0\0" first);
// else empty.
std::vector<std::uint8_t> keptExif(const jpeg_decompress_struct& photo, std::uint32_t width, std::uint32_t height,
                                   bool noLocation);
// The density an EXIF block (an APP1 segment's data) tells: XResolution and
// YResolution of IFD0 in its ResolutionUnit (inches where it says none);
// none where it tells none in inches or centimetres.
std::optional<PixelDensity> exifDensity(const std::uint8_t* data, std::size_t size);
// The photo's density: its JFIF marker's where that has a unit, else its
// EXIF's; none where neither tells one.
std::optional<PixelDensity> photoDensity(const jpeg_decompress_struct& photo);

// All of it, from the photo's decoder (its APP1 and APP2 markers kept), for
// an output of width x height coded in `output`.
PhotoMetadata photoMetadata(const jpeg_decompress_struct& photo, J_COLOR_SPACE output, std::uint32_t width,
                            std::uint32_t height, bool noLocation);

}  // namespace orvandi::formats
