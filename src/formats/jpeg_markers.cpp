// SPDX-License-Identifier: MIT
// What a joined JPEG keeps of its first photo's markers. The ICC profile
// (APP2 "ICC_PROFILE" chunks, in their order) so that colours show as they
// did; EXIF (camera, date, exposure, GPS) with the orientation set upright,
// since a rotation meant for the one photo would turn the whole joined
// picture, its pixel sizes updated, and its thumbnail dropped, since it shows
// the first photo alone; comments. XMP is dropped: it repeats the
// orientation and the sizes in a form that is not edited here. Other APP
// segments (Photoshop's, a multi-picture index) describe the first photo's
// file alone. libjpeg writes the JFIF and Adobe markers itself.
#include <cstring>

#include "formats/jpeg_join.h"
#include "formats/jpeg_writer.h"

namespace orvandi::formats {
namespace {

constexpr char kExif[] = "Exif\0";       // 6 bytes with the second zero
constexpr char kIcc[] = "ICC_PROFILE";  // 12 bytes with the zero

bool startsWith(const jpeg_saved_marker_ptr m, const char* tag, std::size_t size) {
  return m->data_length >= size && std::memcmp(m->data, tag, size) == 0;
}

// A TIFF structure (EXIF's body) edited in place, every offset checked.
class Tiff {
 public:
  explicit Tiff(std::vector<std::uint8_t>& bytes) : b_(bytes) {}

  bool readHeader() {
    if (b_.size() < 8) return false;
    if (b_[0] == 'I' && b_[1] == 'I') {
      little_ = true;
    } else if (b_[0] != 'M' || b_[1] != 'M') {
      return false;
    }
    return get16(2) == 42;
  }

  std::uint32_t get32(std::size_t at) const {
    return little_ ? b_[at] | b_[at + 1] << 8 | b_[at + 2] << 16 | std::uint32_t{b_[at + 3]} << 24
                   : std::uint32_t{b_[at]} << 24 | b_[at + 1] << 16 | b_[at + 2] << 8 | b_[at + 3];
  }
  std::uint16_t get16(std::size_t at) const {
    return static_cast<std::uint16_t>(little_ ? b_[at] | b_[at + 1] << 8 : b_[at] << 8 | b_[at + 1]);
  }
  void put32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b_[at + i] = static_cast<std::uint8_t>(v >> (little_ ? 8 * i : 24 - 8 * i));
  }
  void put16(std::size_t at, std::uint16_t v) {
    b_[at + (little_ ? 0 : 1)] = static_cast<std::uint8_t>(v);
    b_[at + (little_ ? 1 : 0)] = static_cast<std::uint8_t>(v >> 8);
  }

  // The IFD at `offset`: its entry count, or -1 where it does not fit.
  long entries(std::uint32_t offset) const {
    if (offset < 8 || std::size_t{offset} + 2 > b_.size()) return -1;
    const std::size_t n = get16(offset);
    return std::size_t{offset} + 2 + 12 * n + 4 <= b_.size() ? static_cast<long>(n) : -1;
  }

  // Sets the entry's single SHORT or LONG value.
  void setNumber(std::size_t entry, std::uint32_t value) {
    const std::uint16_t type = get16(entry + 2);
    if (get32(entry + 4) != 1) return;
    if (type == 3 && value <= 0xffff) put16(entry + 8, static_cast<std::uint16_t>(value));
    if (type == 4) put32(entry + 8, value);
  }

  std::size_t size() const { return b_.size(); }

 private:
  std::vector<std::uint8_t>& b_;
  bool little_ = false;
};

}  // namespace

std::vector<std::uint8_t> exifForJoin(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                                      std::uint32_t height) {
  if (size < 6 || std::memcmp(data, kExif, 6) != 0) return {};
  std::vector<std::uint8_t> body(data + 6, data + size);
  Tiff tiff(body);
  if (!tiff.readHeader()) return {};
  const std::uint32_t ifd0 = tiff.get32(4);
  const long n0 = tiff.entries(ifd0);
  if (n0 < 0) return {};
  for (long i = 0; i < n0; ++i) {
    const std::size_t e = ifd0 + 2 + 12 * static_cast<std::size_t>(i);
    switch (tiff.get16(e)) {
      case 0x0112:  // Orientation: upright
        tiff.setNumber(e, 1);
        if (tiff.get16(e + 2) != 3 || tiff.get16(e + 8) != 1) return {};  // one that cannot be set goes
        break;
      case 0x0100:  // ImageWidth, ImageLength
        tiff.setNumber(e, width);
        break;
      case 0x0101:
        tiff.setNumber(e, height);
        break;
      case 0x8769: {  // the Exif IFD: PixelXDimension, PixelYDimension
        const std::uint32_t sub = tiff.get32(e + 8);
        const long ns = tiff.entries(sub);
        for (long j = 0; j < ns; ++j) {
          const std::size_t f = sub + 2 + 12 * static_cast<std::size_t>(j);
          if (tiff.get16(f) == 0xa002) tiff.setNumber(f, width);
          if (tiff.get16(f) == 0xa003) tiff.setNumber(f, height);
        }
        break;
      }
      default:
        break;
    }
  }
  // IFD1, the thumbnail's, unlinked; its data cut off where it ends the block.
  const std::size_t next = ifd0 + 2 + 12 * static_cast<std::size_t>(n0);
  const std::uint32_t ifd1 = tiff.get32(next);
  tiff.put32(next, 0);
  const long n1 = tiff.entries(ifd1);
  std::uint32_t thumbAt = 0, thumbBytes = 0;
  for (long i = 0; i < n1; ++i) {
    const std::size_t e = ifd1 + 2 + 12 * static_cast<std::size_t>(i);
    if (tiff.get16(e) == 0x0201) thumbAt = tiff.get32(e + 8);
    if (tiff.get16(e) == 0x0202) thumbBytes = tiff.get32(e + 8);
  }
  if (thumbAt >= next + 4 && std::size_t{thumbAt} + thumbBytes == body.size()) body.resize(thumbAt);
  std::vector<std::uint8_t> out(data, data + 6);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void writeKeptMarkers(j_compress_ptr out, const jpeg_decompress_struct& first, JDIMENSION width, JDIMENSION height) {
  for (jpeg_saved_marker_ptr m = first.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && startsWith(m, kExif, 6)) {
      const auto exif = exifForJoin(m->data, m->data_length, width, height);
      if (!exif.empty()) jpeg_write_marker(out, m->marker, exif.data(), static_cast<unsigned>(exif.size()));
    } else if ((m->marker == JPEG_APP0 + 2 && startsWith(m, kIcc, sizeof kIcc)) || m->marker == JPEG_COM) {
      jpeg_write_marker(out, m->marker, m->data, m->data_length);
    }
  }
}

}  // namespace orvandi::formats
