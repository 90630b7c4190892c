// SPDX-License-Identifier: MIT
#include "formats/photo_metadata.h"

#include "formats/jpeg_join.h"

namespace orvandi::formats {

// Gathers a photo's ICC profile, EXIF and density from its libjpeg state into one PhotoMetadata.
// carriedMetadata is the way in for callers that hold a JpegDecoder and a ColorSpace: it maps the
// space back to libjpeg's, the reverse of colorSpaceOf, and passes the rest on.
PhotoMetadata photoMetadata(const jpeg_decompress_struct& photo, J_COLOR_SPACE output, std::uint32_t width,
                            std::uint32_t height, bool noLocation) {
  PhotoMetadata m;
  m.icc = keptIccProfile(photo, output);
  m.exif = keptExif(photo, width, height, noLocation);
  // Drops the six bytes "Exif\0\0", which PhotoMetadata leaves out; the size check keeps an empty
  // block from being erased past its end.
  if (m.exif.size() >= 6) m.exif.erase(m.exif.begin(), m.exif.begin() + 6);
  m.density = photoDensity(photo);
  return m;
}

ColorSpace colorSpaceOf(const JpegHeader& header) {
  switch (header.coding.colorSpace) {
    case JCS_GRAYSCALE: return ColorSpace::Gray;
    case JCS_RGB: return ColorSpace::Rgb;
    case JCS_YCbCr: return ColorSpace::YCbCr;
    case JCS_CMYK: return ColorSpace::Cmyk;
    case JCS_YCCK: return ColorSpace::Ycck;
    // Other libjpeg spaces merge here, so carriedMetadata can only turn them back into
    // JCS_UNKNOWN.
    default: return ColorSpace::Unknown;
  }
}

PhotoMetadata carriedMetadata(const JpegDecoder& photo, ColorSpace output, std::uint32_t width, std::uint32_t height,
                              bool noLocation) {
  // Must stay in step with colorSpaceOf: a ColorSpace without a branch here falls through to
  // JCS_UNKNOWN.
  const J_COLOR_SPACE space = output == ColorSpace::Gray   ? JCS_GRAYSCALE
                              : output == ColorSpace::Rgb  ? JCS_RGB
                              : output == ColorSpace::YCbCr ? JCS_YCbCr
                              : output == ColorSpace::Cmyk ? JCS_CMYK
                              : output == ColorSpace::Ycck ? JCS_YCCK
                                                           : JCS_UNKNOWN;
  return photoMetadata(photo.decompressor(), space, width, height, noLocation);
}

}  // namespace orvandi::formats
