// SPDX-License-Identifier: MIT
// What a joined JPEG keeps of its first photo's markers. The ICC profile
// (APP2 "ICC_PROFILE" chunks, in their order) where it describes the output's
// colour space, so that colours show as they did; EXIF (camera, date,
// exposure, GPS) with the orientation set upright, since a rotation meant for
// the one photo would turn the whole joined picture, its pixel sizes updated,
// and its thumbnail unlinked, since it shows the first photo alone; comments.
// XMP is dropped: it repeats the orientation and the sizes in a form that is
// not edited here. Other APP segments (Photoshop's, a multi-picture index)
// describe the first photo's file alone. libjpeg writes the JFIF and Adobe
// markers itself.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "formats/jpeg_join.h"
#include "formats/jpeg_writer.h"
#include "formats/orientation.h"
#include "formats/photo_metadata.h"

namespace orvandi::formats {
namespace {

constexpr char kExif[] = "Exif\0";       // 6 bytes with the second zero
constexpr char kIcc[] = "ICC_PROFILE";  // 12 bytes with the zero
constexpr std::size_t kIccChunkHeader = sizeof kIcc + 2;  // then the chunk's number and the count, from 1

bool startsWith(const jpeg_saved_marker_ptr m, const char* tag, std::size_t size) {
  return m->data_length >= size && std::memcmp(m->data, tag, size) == 0;
}

bool isIccChunk(const jpeg_saved_marker_ptr m) {
  return m->marker == JPEG_APP0 + 2 && startsWith(m, kIcc, sizeof kIcc);
}

// ---------------------------------------------------------------- ICC profile

// The profile's chunks in their numbers' order; none where they do not make
// one whole profile (a chunk cut short, counts that differ, a number missing,
// twice or past the count).
std::vector<jpeg_saved_marker_ptr> profileChunks(const jpeg_decompress_struct& photo) {
  std::vector<jpeg_saved_marker_ptr> chunks;
  bool seen = false;
  for (jpeg_saved_marker_ptr m = photo.marker_list; m; m = m->next) {
    if (!isIccChunk(m)) continue;
    if (m->data_length < kIccChunkHeader || m->data_length != m->original_length) return {};
    const unsigned number = m->data[sizeof kIcc], count = m->data[sizeof kIcc + 1];
    if (!seen) chunks.assign(count, nullptr);
    seen = true;
    if (count != chunks.size() || number == 0 || number > count || chunks[number - 1]) return {};
    chunks[number - 1] = m;
  }
  if (std::find(chunks.begin(), chunks.end(), nullptr) != chunks.end()) return {};
  return chunks;
}

// Whether a profile of data colour space `space` (bytes 16 to 19 of the
// profile) describes an output coded in `output`; the photo was coded in
// `photo`. A YCbCr output decodes to RGB. A colour space of another kind
// (Lab, n colours) or one that cannot be told means what it meant for the
// photo only where the output is coded as the photo was.
bool profileFits(const unsigned char space[4], J_COLOR_SPACE output, J_COLOR_SPACE photo) {
  const auto is = [&](const char* name) { return std::memcmp(space, name, 4) == 0; };
  if (is("RGB ")) return output == JCS_RGB || output == JCS_YCbCr;
  if (is("GRAY")) return output == JCS_GRAYSCALE;
  if (is("CMYK")) return output == JCS_CMYK || output == JCS_YCCK;
  return output == photo;
}

// The chunks of the photo's profile to write into an output coded in
// `output`: all of them, in order, or none.
std::vector<jpeg_saved_marker_ptr> keptProfile(const jpeg_decompress_struct& photo, J_COLOR_SPACE output) {
  auto chunks = profileChunks(photo);
  unsigned char space[4]{};
  std::size_t at = 16, got = 0;  // the profile's bytes 16 to 19, across chunks
  for (const jpeg_saved_marker_ptr m : chunks) {
    const std::size_t bytes = m->data_length - kIccChunkHeader;
    for (; got < 4 && at < bytes; ++at) space[got++] = m->data[kIccChunkHeader + at];
    if (got == 4) break;
    at -= bytes;
  }
  if (got < 4 || !profileFits(space, output, photo.jpeg_color_space)) return {};
  return chunks;
}

// ----------------------------------------------------------------------- EXIF

enum : std::uint16_t {
  kImageWidth = 0x0100,
  kImageLength = 0x0101,
  kOrientation = 0x0112,
  kXResolution = 0x011a,
  kYResolution = 0x011b,
  kResolutionUnit = 0x0128,
  kThumbnailAt = 0x0201,     // JPEGInterchangeFormat
  kThumbnailBytes = 0x0202,  // JPEGInterchangeFormatLength
  kExifIfd = 0x8769,
  kGpsIfd = 0x8825,
  kPixelX = 0xa002,
  kPixelY = 0xa003,
  kInteropIfd = 0xa005,
};

enum : std::uint16_t { kByte = 1, kShort = 3, kLong = 4, kRational = 5, kSByte = 6, kSShort = 8, kSLong = 9, kIfd = 13 };

// Bytes per value of a TIFF type; 0 for a type TIFF does not define, which
// readers skip.
std::uint64_t typeBytes(std::uint16_t type) {
  static constexpr std::uint8_t bytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return type < sizeof bytes ? bytes[type] : 0;
}

enum class Ifd { Zero, Exif, Gps, Interop };

// What the kept IFDs (IFD0 and those it points to, not IFD1) hold and use.
struct Layout {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> tables;  // each IFD's bytes, from and to
  std::uint64_t end = 8;  // past the last byte of the header, a table or a value
  std::vector<std::size_t> orientations, widths, heights;  // the entries to set
  std::vector<std::size_t> unreadable;  // entries pointing to an IFD that cannot be read, to be taken out
  // Where a place is told: the entries that point to a GPS IFD (in IFD0 or
  // the Exif IFD), and the GPS IFDs' tables and values, from and to.
  std::vector<std::size_t> gpsPointers;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gpsBytes;
};

// A TIFF structure (EXIF's body) edited in place. Reads and writes go only
// to places checked to lie inside it.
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

  // The IFD at `offset`: its entry count, or nothing where its table (the
  // count, the entries, the next IFD's offset) does not fit after the header.
  std::optional<std::size_t> entries(std::uint32_t offset) const {
    if (offset < 8 || std::uint64_t{offset} + 2 > b_.size()) return std::nullopt;
    const std::size_t n = get16(offset);
    if (std::uint64_t{offset} + 2 + 12 * std::uint64_t{n} + 4 > b_.size()) return std::nullopt;
    return n;
  }

  // The entry's single value where it is one unsigned or non-negative integer.
  std::optional<std::uint32_t> number(std::size_t entry) const {
    if (get32(entry + 4) != 1) return std::nullopt;
    const std::size_t v = entry + 8;  // a value of 4 bytes or fewer sits here, left-justified
    switch (get16(entry + 2)) {
      case kByte: return b_[v];
      case kSByte: return b_[v] < 0x80 ? std::optional<std::uint32_t>(b_[v]) : std::nullopt;
      case kShort: return get16(v);
      case kSShort: return get16(v) < 0x8000 ? std::optional<std::uint32_t>(get16(v)) : std::nullopt;
      case kLong:
      case kIfd: return get32(v);
      case kSLong: return get32(v) < 0x80000000u ? std::optional<std::uint32_t>(get32(v)) : std::nullopt;
      default: return std::nullopt;
    }
  }

  // Sets the entry's single integer value in the entry's own type; false
  // where it is no single integer or its type cannot hold `value`.
  bool setNumber(std::size_t entry, std::uint32_t value) {
    if (get32(entry + 4) != 1) return false;
    const std::size_t v = entry + 8;
    switch (get16(entry + 2)) {
      case kByte:
      case kSByte:
        if (value > (get16(entry + 2) == kByte ? 0xffu : 0x7fu)) return false;
        b_[v] = static_cast<std::uint8_t>(value);
        return true;
      case kShort:
      case kSShort:
        if (value > (get16(entry + 2) == kShort ? 0xffffu : 0x7fffu)) return false;
        put16(v, static_cast<std::uint16_t>(value));
        return true;
      case kLong:
        put32(v, value);
        return true;
      case kSLong:
        if (value > 0x7fffffffu) return false;
        put32(v, value);
        return true;
      default:
        return false;
    }
  }

  // Makes the entry one LONG of `value`, held in the entry itself; a value
  // it held elsewhere is left unreferenced.
  void makeLong(std::size_t entry, std::uint32_t value) {
    put16(entry + 2, kLong);
    put32(entry + 4, 1);
    put32(entry + 8, value);
  }

  // Makes the entry one SHORT of `value`, likewise.
  void makeShort(std::size_t entry, std::uint16_t value) {
    put16(entry + 2, kShort);
    put32(entry + 4, 1);
    put16(entry + 8, value);
    put16(entry + 10, 0);
  }

  // Takes the entry at `entry` out of its IFD (table `t` of `layout`): the
  // entries after it and the link to the next IFD move up, the table ends
  // 12 bytes sooner (those bytes left zero, unused), and the places that
  // `layout` keeps of the entries that moved move with them.
  void removeEntry(std::size_t entry, std::size_t t, Layout& layout) {
    auto& [from, to] = layout.tables[t];
    std::memmove(&b_[entry], &b_[entry + 12], static_cast<std::size_t>(to - (entry + 12)));
    std::memset(&b_[static_cast<std::size_t>(to - 12)], 0, 12);
    put16(static_cast<std::size_t>(from), static_cast<std::uint16_t>(get16(static_cast<std::size_t>(from)) - 1));
    for (auto* list : {&layout.orientations, &layout.widths, &layout.heights, &layout.unreadable, &layout.gpsPointers}) {
      for (std::size_t& e : *list) {
        if (e > entry && e < to) e -= 12;
      }
    }
    to -= 12;
  }

  // Reads the IFD at `offset` of kind `kind`, and the IFDs it points to, into
  // `layout`. False where a table or a value lies outside the block or a
  // table overlaps one read before (so a loop of IFDs ends here). An IFD it
  // points to that cannot be read so (or a pointer that is no single
  // offset) leaves nothing of its own in `layout` but the pointer's entry,
  // among those to take out: the rest of the block holds without it. The
  // nesting is fixed (IFD0, the Exif IFD, the interoperability IFD), so the
  // recursion is three deep at most.
  bool readIfd(std::uint32_t offset, Ifd kind, Layout& layout) const {
    const auto n = entries(offset);
    if (!n) return false;
    const std::uint64_t from = offset, to = from + 2 + 12 * std::uint64_t{*n} + 4;
    for (const auto& [f, t] : layout.tables) {
      if (from < t && f < to) return false;
    }
    layout.tables.emplace_back(from, to);
    layout.end = std::max(layout.end, to);
    if (kind == Ifd::Gps) layout.gpsBytes.emplace_back(from, to);
    for (std::size_t i = 0; i < *n; ++i) {
      const std::size_t e = offset + 2 + 12 * i;
      const std::uint16_t tag = get16(e);
      const std::uint64_t bytes = get32(e + 4) * typeBytes(get16(e + 2));  // 64 bits: no overflow
      if (bytes > 4) {
        const std::uint64_t at = get32(e + 8);
        if (at < 8 || at + bytes > b_.size()) return false;
        layout.end = std::max(layout.end, at + bytes);
        if (kind == Ifd::Gps) layout.gpsBytes.emplace_back(at, at + bytes);
      }
      std::optional<Ifd> sub;
      if (kind == Ifd::Zero) {
        if (tag == kOrientation) layout.orientations.push_back(e);
        if (tag == kImageWidth) layout.widths.push_back(e);
        if (tag == kImageLength) layout.heights.push_back(e);
        if (tag == kExifIfd) sub = Ifd::Exif;
        if (tag == kGpsIfd) sub = Ifd::Gps;
      } else if (kind == Ifd::Exif) {
        if (tag == kOrientation) layout.orientations.push_back(e);  // where a writer put one here too
        if (tag == kPixelX) layout.widths.push_back(e);
        if (tag == kPixelY) layout.heights.push_back(e);
        if (tag == kInteropIfd) sub = Ifd::Interop;
        if (tag == kGpsIfd) sub = Ifd::Gps;  // not its place, but a place all the same
      }
      if (sub) {
        const std::uint16_t type = get16(e + 2);
        const auto at = number(e);
        Layout with = layout;
        if ((type == kLong || type == kIfd) && at && readIfd(*at, *sub, with)) {
          layout = std::move(with);
          if (*sub == Ifd::Gps) layout.gpsPointers.push_back(e);
        } else {
          layout.unreadable.push_back(e);
        }
      }
    }
    return true;
  }

  void zero(std::uint64_t from, std::uint64_t to) {
    std::fill(b_.begin() + static_cast<std::ptrdiff_t>(from), b_.begin() + static_cast<std::ptrdiff_t>(to), 0);
  }

  std::size_t size() const { return b_.size(); }

 private:
  std::vector<std::uint8_t>& b_;
  bool little_ = false;
};

}  // namespace

std::vector<std::uint8_t> exifForJoin(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                                      std::uint32_t height, bool noLocation) {
  if (size < 6 || std::memcmp(data, kExif, 6) != 0) return {};
  std::vector<std::uint8_t> body(data + 6, data + size);
  Tiff tiff(body);
  if (!tiff.readHeader()) return {};
  const std::uint32_t ifd0 = tiff.get32(4);
  Layout layout;
  if (!tiff.readIfd(ifd0, Ifd::Zero, layout)) return {};

  // The pointers to IFDs that cannot be read go, last first, so that the
  // places of those before stay as read.
  std::sort(layout.unreadable.begin(), layout.unreadable.end(), std::greater<>());
  for (const std::size_t e : layout.unreadable) {
    for (std::size_t t = 0; t < layout.tables.size(); ++t) {
      if (layout.tables[t].first <= e && e < layout.tables[t].second) {
        tiff.removeEntry(e, t, layout);
        break;
      }
    }
  }
  // An orientation upright in its own type where that holds 1, else (a
  // number typed as an IFD's offset) as a SHORT; one that is no single
  // number goes with its block.
  for (const std::size_t e : layout.orientations) {
    if (tiff.setNumber(e, 1)) continue;
    if (!tiff.number(e)) return {};
    tiff.makeShort(e, 1);
  }
  // EXIF allows SHORT or LONG for the sizes. A size that the entry's type
  // cannot hold (or an entry that is no single integer) becomes a LONG in
  // place: the entry keeps its place and says the truth.
  for (const auto& [list, value] : {std::pair{&layout.widths, width}, std::pair{&layout.heights, height}}) {
    for (const std::size_t e : *list) {
      if (!tiff.setNumber(e, value)) tiff.makeLong(e, value);
    }
  }
  // IFDs other than IFD0 have no next one: their links are cleared, so that
  // none points into bytes cut off below.
  for (std::size_t i = 1; i < layout.tables.size(); ++i) tiff.put32(layout.tables[i].second - 4, 0);

  // IFD1, the thumbnail's, unlinked. Its data is cut off where it ends the
  // block after every byte the kept IFDs use; elsewhere it stays, unused.
  const std::size_t next = layout.tables[0].second - 4;
  const std::uint32_t ifd1 = tiff.get32(next);
  tiff.put32(next, 0);
  std::optional<std::uint32_t> thumbAt, thumbBytes;
  if (const auto n1 = ifd1 ? tiff.entries(ifd1) : std::nullopt) {
    for (std::size_t i = 0; i < *n1; ++i) {
      const std::size_t e = ifd1 + 2 + 12 * i;
      if (tiff.get16(e) == kThumbnailAt) thumbAt = tiff.number(e);
      if (tiff.get16(e) == kThumbnailBytes) thumbBytes = tiff.number(e);
    }
  }
  // No place: each pointer to a GPS IFD taken out of its IFD (those
  // after it in its table move up, last first so that none moves twice),
  // and the GPS IFDs' bytes zeroed, so that the place is nowhere in the
  // block, linked or not.
  if (noLocation) {
    std::sort(layout.gpsPointers.begin(), layout.gpsPointers.end(), std::greater<>());
    const std::vector<std::size_t> pointers = layout.gpsPointers;
    for (const std::size_t e : pointers) {
      for (std::size_t t = 0; t < layout.tables.size(); ++t) {
        if (layout.tables[t].first <= e && e < layout.tables[t].second) {
          tiff.removeEntry(e, t, layout);
          break;
        }
      }
    }
    for (const auto& [from, to] : layout.gpsBytes) tiff.zero(from, to);
  }
  if (thumbAt && thumbBytes && *thumbAt >= layout.end && std::uint64_t{*thumbAt} + *thumbBytes == body.size()) {
    body.resize(*thumbAt);
  }
  std::vector<std::uint8_t> out(data, data + 6);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

int exifOrientation(const std::uint8_t* data, std::size_t size) {
  if (size < 6 || std::memcmp(data, kExif, 6) != 0) return 1;
  std::vector<std::uint8_t> body(data + 6, data + size);
  Tiff tiff(body);
  if (!tiff.readHeader()) return 1;
  // IFD0's own table only: what its other entries point to does not matter here.
  const std::uint32_t ifd0 = tiff.get32(4);
  const auto n = tiff.entries(ifd0);
  if (!n) return 1;
  for (std::size_t i = 0; i < *n; ++i) {
    const std::size_t e = ifd0 + 2 + 12 * i;
    if (tiff.get16(e) != kOrientation) continue;
    const auto value = tiff.number(e);
    return value && *value >= 1 && *value <= 8 ? static_cast<int>(*value) : 1;  // the first entry decides
  }
  return 1;
}

std::vector<std::uint8_t> keptIccProfile(const jpeg_decompress_struct& photo, J_COLOR_SPACE output) {
  std::vector<std::uint8_t> profile;
  for (const jpeg_saved_marker_ptr chunk : keptProfile(photo, output)) {
    profile.insert(profile.end(), chunk->data + kIccChunkHeader, chunk->data + chunk->data_length);
  }
  return profile;
}

std::vector<std::uint8_t> keptExif(const jpeg_decompress_struct& photo, std::uint32_t width, std::uint32_t height,
                                   bool noLocation) {
  for (jpeg_saved_marker_ptr m = photo.marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1 || !startsWith(m, kExif, 6)) continue;
    if (m->data_length != m->original_length) continue;
    auto exif = exifForJoin(m->data, m->data_length, width, height, noLocation);
    if (!exif.empty()) return exif;
  }
  return {};
}

std::optional<PixelDensity> exifDensity(const std::uint8_t* data, std::size_t size) {
  if (size < 6 || std::memcmp(data, kExif, 6) != 0) return std::nullopt;
  std::vector<std::uint8_t> body(data + 6, data + size);
  Tiff tiff(body);
  if (!tiff.readHeader()) return std::nullopt;
  const std::uint32_t ifd0 = tiff.get32(4);
  const auto n = tiff.entries(ifd0);
  if (!n) return std::nullopt;
  std::optional<double> x, y;
  std::uint32_t unit = 2;  // inches, where the photo does not say
  for (std::size_t i = 0; i < *n; ++i) {
    const std::size_t e = ifd0 + 2 + 12 * i;
    const std::uint16_t tag = tiff.get16(e);
    if (tag == kResolutionUnit) {
      if (const auto v = tiff.number(e)) unit = *v;
    } else if ((tag == kXResolution || tag == kYResolution) && tiff.get16(e + 2) == kRational && tiff.get32(e + 4) == 1) {
      const std::uint32_t at = tiff.get32(e + 8);
      if (at < 8 || std::uint64_t{at} + 8 > tiff.size()) continue;
      const std::uint32_t num = tiff.get32(at), den = tiff.get32(at + 4);
      if (den == 0 || num == 0) continue;
      (tag == kXResolution ? x : y) = static_cast<double>(num) / den;
    }
  }
  if (!x || !y || (unit != 2 && unit != 3)) return std::nullopt;
  const double perMetre = unit == 2 ? 1 / 0.0254 : 100;
  const double px = std::round(*x * perMetre), py = std::round(*y * perMetre);
  if (px < 1 || py < 1 || px > 0x7fffffff || py > 0x7fffffff) return std::nullopt;
  return PixelDensity{static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py)};
}

std::optional<PixelDensity> photoDensity(const jpeg_decompress_struct& photo) {
  // JFIF's, where it has a unit (0 tells the pixels' aspect only), else EXIF's.
  if (photo.saw_JFIF_marker && (photo.density_unit == 1 || photo.density_unit == 2) && photo.X_density > 0 &&
      photo.Y_density > 0) {
    const double perMetre = photo.density_unit == 1 ? 1 / 0.0254 : 100;
    return PixelDensity{static_cast<std::uint32_t>(std::lround(photo.X_density * perMetre)),
                        static_cast<std::uint32_t>(std::lround(photo.Y_density * perMetre))};
  }
  for (jpeg_saved_marker_ptr m = photo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && startsWith(m, kExif, 6)) return exifDensity(m->data, m->data_length);
  }
  return std::nullopt;
}

void writeKeptMarkers(j_compress_ptr out, const jpeg_decompress_struct& first, JDIMENSION width, JDIMENSION height,
                      bool noLocation) {
  const auto profile = keptProfile(first, out->jpeg_color_space);
  bool profileWritten = false;
  for (jpeg_saved_marker_ptr m = first.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && startsWith(m, kExif, 6)) {
      if (m->data_length != m->original_length) continue;  // cut short when saved
      const auto exif = exifForJoin(m->data, m->data_length, width, height, noLocation);
      if (!exif.empty()) jpeg_write_marker(out, m->marker, exif.data(), static_cast<unsigned>(exif.size()));
    } else if (isIccChunk(m)) {
      if (profileWritten) continue;
      for (const jpeg_saved_marker_ptr chunk : profile) {
        jpeg_write_marker(out, chunk->marker, chunk->data, chunk->data_length);
      }
      profileWritten = true;  // where the first chunk was
    } else if (m->marker == JPEG_COM) {
      jpeg_write_marker(out, m->marker, m->data, m->data_length);
    }
  }
}

}  // namespace orvandi::formats
