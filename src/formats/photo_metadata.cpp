// SPDX-License-Identifier: MIT
#include "formats/photo_metadata.h"

#include "formats/jpeg_join.h"

namespace orvandi::formats {

PhotoMetadata photoMetadata(const jpeg_decompress_struct& photo, J_COLOR_SPACE output, std::uint32_t width,
                            std::uint32_t height, bool noLocation) {
  PhotoMetadata m;
  m.icc = keptIccProfile(photo, output);
  m.exif = keptExif(photo, width, height, noLocation);
  if (m.exif.size() >= 6) m.exif.erase(m.exif.begin(), m.exif.begin() + 6);
  m.density = photoDensity(photo);
  return m;
}

Result<PhotoMetadata> readPhotoMetadata(const std::string& path, J_COLOR_SPACE output, std::uint32_t width,
                                        std::uint32_t height, bool noLocation) {
  auto photo = openJpegPhoto(path, true);
  if (!photo) return photo.error();
  return photoMetadata((*photo)->cinfo, output, width, height, noLocation);
}

}  // namespace orvandi::formats
