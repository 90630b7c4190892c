// SPDX-License-Identifier: MIT
// The first photo's markers in a JPEG output: the ICC profile kept only where
// it describes the output's colour space and its chunks make one profile; the
// EXIF block edited (orientation upright, sizes of the joined picture,
// thumbnail unlinked) into a block whose every offset holds, or dropped.
// EXIF blocks are made here by a tiny TIFF writer and read back by a reader of
// the test's own that checks every offset.
#include "formats/jpeg_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "fixtures.h"
#include "formats/jpeg_decoder.h"
#include "merge/compose.h"

#include <jpeglib.h>

namespace orvandi::formats {
namespace {

namespace fs = std::filesystem;
using merge::Direction;
using Bytes = std::vector<std::uint8_t>;

enum : std::uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kSByte = 6, kSShort = 8, kSLong = 9, kDouble = 12 };

// ------------------------------------------------------------ a TIFF writer

// TIFF bytes in either order, laid out by the test: entries and values go
// where the test writes them, offsets are given or patched in.
class TiffBytes {
 public:
  explicit TiffBytes(bool little) : little_(little) {
    b_ = little ? Bytes{'I', 'I', 42, 0} : Bytes{'M', 'M', 0, 42};
    u32(8);  // IFD0 right after the header
  }
  std::uint32_t here() const { return static_cast<std::uint32_t>(b_.size()); }
  void u16(std::uint32_t v) {
    if (little_) {
      b_.insert(b_.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    } else {
      b_.insert(b_.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    }
  }
  void u32(std::uint32_t v) {
    u16(little_ ? v & 0xffff : v >> 16);
    u16(little_ ? v >> 16 : v & 0xffff);
  }
  void text(const std::string& s, std::size_t bytes) {
    Bytes t(bytes, 0);
    std::memcpy(t.data(), s.data(), std::min(s.size(), bytes));
    b_.insert(b_.end(), t.begin(), t.end());
  }
  void raw(const Bytes& bytes) { b_.insert(b_.end(), bytes.begin(), bytes.end()); }
  // An entry: `value` is an offset, or the single value left-justified in
  // its field as its type places it.
  void entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    u16(tag), u16(type), u32(count);
    if ((type == kByte || type == kSByte) && count == 1) {
      b_.insert(b_.end(), {std::uint8_t(value), 0, 0, 0});
    } else if ((type == kShort || type == kSShort) && count == 1) {
      u16(value), u16(0);
    } else {
      u32(value);
    }
  }
  Bytes exif() const {
    Bytes out(6 + b_.size(), 0);
    std::memcpy(out.data(), "Exif", 4);
    std::copy(b_.begin(), b_.end(), out.begin() + 6);
    return out;
  }

 private:
  bool little_;
  Bytes b_;
};

// A camera's block. Offsets from the TIFF header:
//   8   IFD0: ImageWidth, ImageLength, Make, Orientation, Exif IFD (5 entries, to 74)
//   74  Make, 8 bytes
//   82  Exif IFD: PixelXDimension, PixelYDimension, DateTimeOriginal (to 124)
//   124 DateTimeOriginal, 20 bytes
//   144 IFD1: the thumbnail's place and length (to 174)
//   174 the thumbnail, 6 bytes, to the end (180)
enum class Thumb { AtEnd, InExifIfd, InAValue };

struct Camera {
  bool little = true;
  std::uint16_t orientationType = kShort;
  std::uint16_t sizeType = kLong;
  std::uint32_t width = 40, height = 30;
  Thumb thumb = Thumb::AtEnd;
};

constexpr std::uint32_t kExifIfdAt = 82, kDateAt = 124, kIfd1At = 144, kThumbAt = 174, kTiffBytes = 180;

Bytes cameraExif(const Camera& c) {
  TiffBytes t(c.little);
  t.u16(5);
  t.entry(0x0100, c.sizeType, 1, c.width);
  t.entry(0x0101, c.sizeType, 1, c.height);
  t.entry(0x010f, kAscii, 8, 74);
  t.entry(0x0112, c.orientationType, 1, 6);
  t.entry(0x8769, kLong, 1, kExifIfdAt);
  t.u32(kIfd1At);
  t.text("Camera", 8);
  t.u16(3);
  t.entry(0xa002, c.sizeType, 1, c.width);
  t.entry(0xa003, c.sizeType, 1, c.height);
  t.entry(0x9003, kAscii, 20, kDateAt);
  t.u32(0);
  t.text("2026:12:19 08:00:00", 20);
  const std::uint32_t thumbAt = c.thumb == Thumb::AtEnd ? kThumbAt : c.thumb == Thumb::InExifIfd ? kExifIfdAt : kDateAt;
  t.u16(2);
  t.entry(0x0201, kLong, 1, thumbAt);
  t.entry(0x0202, kLong, 1, kTiffBytes - thumbAt);
  t.u32(0);
  t.raw({0xFF, 0xD8, 't', 'h', 0xFF, 0xD9});
  EXPECT_EQ(t.here(), kTiffBytes);
  return t.exif();
}

// ------------------------------------------------------- an EXIF reader

struct Field {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::optional<std::uint32_t> number;  // a single integer value
};

// IFD 0 is IFD0, 1 the Exif IFD, 2 IFD1 (where linked), 3 the
// interoperability IFD.
using Fields = std::map<std::pair<int, std::uint16_t>, Field>;

// Reads an EXIF block ("Exif\0\0" first); nothing unless every IFD, every
// value and every link lies inside the block and no IFD is reached twice.
std::optional<Fields> parseExif(const Bytes& block) {
  if (block.size() < 14 || std::memcmp(block.data(), "Exif\0\0", 6) != 0) return std::nullopt;
  const std::uint8_t* b = block.data() + 6;
  const std::uint64_t size = block.size() - 6;
  const bool little = b[0] == 'I';
  if (!little && b[0] != 'M') return std::nullopt;
  auto u16 = [&](std::uint64_t at) -> std::uint32_t { return little ? b[at] | b[at + 1] << 8 : b[at] << 8 | b[at + 1]; };
  auto u32 = [&](std::uint64_t at) -> std::uint32_t {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  if (u16(2) != 42) return std::nullopt;
  static constexpr std::uint64_t typeBytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  Fields fields;
  std::vector<std::uint64_t> seen;
  // Reads IFD `index` at `at`; returns its next link, or nothing.
  auto ifd = [&](int index, std::uint64_t at) -> std::optional<std::uint32_t> {
    if (at < 8 || at + 2 > size || std::find(seen.begin(), seen.end(), at) != seen.end()) return std::nullopt;
    seen.push_back(at);
    const std::uint32_t n = u16(at);
    if (at + 2 + 12 * n + 4 > size) return std::nullopt;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint64_t e = at + 2 + 12 * i;
      Field f{static_cast<std::uint16_t>(u16(e + 2)), u32(e + 4), std::nullopt};
      const std::uint64_t bytes = f.count * (f.type < 14 ? typeBytes[f.type] : 0);
      if (bytes > 4 && (u32(e + 8) < 8 || u32(e + 8) + bytes > size)) return std::nullopt;
      if (f.count == 1) {
        if (f.type == kByte || f.type == kSByte) f.number = b[e + 8];
        if (f.type == kShort || f.type == kSShort) f.number = u16(e + 8);
        if (f.type == kLong || f.type == kSLong) f.number = u32(e + 8);
      }
      fields[{index, static_cast<std::uint16_t>(u16(e))}] = f;
    }
    const std::uint32_t next = u32(at + 2 + 12 * n);
    if (next != 0 && std::uint64_t{next} + 2 > size) return std::nullopt;
    return next;
  };
  const auto ifd1 = ifd(0, u32(4));
  if (!ifd1) return std::nullopt;
  const auto exifIfd = fields.find({0, 0x8769});
  if (exifIfd != fields.end()) {
    if (!exifIfd->second.number || !ifd(1, *exifIfd->second.number)) return std::nullopt;
    const auto interop = fields.find({1, 0xa005});
    if (interop != fields.end() && (!interop->second.number || !ifd(3, *interop->second.number))) return std::nullopt;
  }
  if (*ifd1 != 0) {
    if (!ifd(2, *ifd1)) return std::nullopt;
    const auto at = fields.find({2, 0x0201}), bytes = fields.find({2, 0x0202});
    if (at != fields.end() && bytes != fields.end() &&
        std::uint64_t{at->second.number.value_or(~0u)} + bytes->second.number.value_or(~0u) > size) {
      return std::nullopt;
    }
  }
  return fields;
}

std::string typeName(std::uint16_t type) {
  switch (type) {
    case kByte: return "BYTE";
    case kShort: return "SHORT";
    case kLong: return "LONG";
    case kSByte: return "SBYTE";
    case kSShort: return "SSHORT";
    case kSLong: return "SLONG";
    default: return "type" + std::to_string(type);
  }
}

// ------------------------------------------------------------------- EXIF

// An orientation of any integer type is set upright in its own type, in
// either byte order, and the block kept.
struct OrientationCase {
  std::uint16_t type;
  bool little;
};

void PrintTo(const OrientationCase& c, std::ostream* os) { *os << typeName(c.type) << (c.little ? " II" : " MM"); }

class ExifOrientation : public testing::TestWithParam<OrientationCase> {};

TEST_P(ExifOrientation, IsSetUprightInItsOwnType) {
  const Bytes in = cameraExif({.little = GetParam().little, .orientationType = GetParam().type});
  ASSERT_TRUE(parseExif(in));
  const Bytes out = exifForJoin(in.data(), in.size(), 80, 30);
  const auto fields = parseExif(out);
  ASSERT_TRUE(fields) << "dropped, or broken";
  const Field& o = fields->at({0, 0x0112});
  EXPECT_EQ(o.type, GetParam().type);
  EXPECT_EQ(o.number, 1u);
  EXPECT_EQ(fields->at({0, 0x010f}).count, 8u) << "the rest kept";
}

INSTANTIATE_TEST_SUITE_P(EveryIntegerType, ExifOrientation,
                         testing::Values(OrientationCase{kByte, true}, OrientationCase{kShort, true},
                                         OrientationCase{kLong, true}, OrientationCase{kSByte, true},
                                         OrientationCase{kSShort, true}, OrientationCase{kSLong, true},
                                         OrientationCase{kByte, false}, OrientationCase{kShort, false},
                                         OrientationCase{kSLong, false}),
                         [](const auto& info) {
                           return typeName(info.param.type) + (info.param.little ? "_II" : "_MM");
                         });

// An orientation that is no single integer cannot be set: the block goes.
TEST(Exif, AnOrientationThatCannotBeSetDropsTheBlock) {
  for (const std::uint16_t type : {std::uint16_t{kAscii}, std::uint16_t{7}, std::uint16_t{11}, std::uint16_t{99}}) {
    const Bytes in = cameraExif({.orientationType = type});
    EXPECT_TRUE(exifForJoin(in.data(), in.size(), 80, 30).empty()) << type;
  }
}

// An orientation that reads as a number in a type that cannot be set to 1
// in place (an IFD's offset, type 13) is set upright as a SHORT, in either
// byte order, and the block kept.
TEST(Exif, AnOrientationTypedAsAnIfdBecomesAShortUpright) {
  for (const bool little : {true, false}) {
    const Bytes in = cameraExif({.little = little, .orientationType = 13});
    const auto fields = parseExif(exifForJoin(in.data(), in.size(), 80, 30));
    ASSERT_TRUE(fields) << "dropped, or broken: " << little;
    EXPECT_EQ(fields->at({0, 0x0112}).type, kShort) << little;
    EXPECT_EQ(fields->at({0, 0x0112}).number, 1u) << little;
    EXPECT_EQ(fields->at({0, 0x010f}).count, 8u) << "the rest kept";
    EXPECT_EQ(fields->at({1, 0x9003}).count, 20u) << "the rest kept";
  }
}

// A block with every sub-IFD (Exif, GPS, interoperability), an orientation
// in IFD0 and another in the Exif IFD. Offsets from the TIFF header:
//   8   IFD0: Make, Orientation, Exif IFD, GPS IFD (to 62)
//   62  Make, 8 bytes
//   70  Exif IFD: DateTimeOriginal, PixelXDimension, Orientation, Interop IFD (to 124)
//   124 DateTimeOriginal, 20 bytes
//   144 GPS IFD: GPSVersionID (to 162)
//   162 Interop IFD: InteropIndex (to 180)
// `bad` points that one sub-IFD outside the block.
enum class SubIfd { None, Exif, Gps, Interop };

Bytes subIfdExif(bool little, SubIfd bad, std::uint16_t orientationType = kShort) {
  constexpr std::uint32_t kOutside = 0xfff0;
  TiffBytes t(little);
  t.u16(4);
  t.entry(0x010f, kAscii, 8, 62);
  t.entry(0x0112, orientationType, 1, 6);
  t.entry(0x8769, kLong, 1, bad == SubIfd::Exif ? kOutside : 70);
  t.entry(0x8825, kLong, 1, bad == SubIfd::Gps ? kOutside : 144);
  t.u32(0);
  t.text("Camera", 8);
  t.u16(4);
  t.entry(0x9003, kAscii, 20, 124);
  t.entry(0xa002, kShort, 1, 40);
  t.entry(0x0112, kShort, 1, 6);
  t.entry(0xa005, kLong, 1, bad == SubIfd::Interop ? kOutside : 162);
  t.u32(0);
  t.text("2026:12:19 08:00:00", 20);
  t.u16(1);
  t.entry(0x0000, kByte, 4, little ? 0x00000202 : 0x02020000);
  t.u32(0);
  t.u16(1);
  t.entry(0x0001, kAscii, 4, little ? 0x00383952 : 0x52393800);  // "R98"
  t.u32(0);
  EXPECT_EQ(t.here(), 180u);
  return t.exif();
}

// A sub-IFD that cannot be read (its table outside the block) is left out,
// its pointer taken out of the IFD that held it; IFD0 and every readable
// sub-IFD stay, their orientations upright and sizes set.
struct BadSubIfdCase {
  const char* name;
  SubIfd bad;
};

void PrintTo(const BadSubIfdCase& c, std::ostream* os) { *os << c.name; }

class ExifBadSubIfd : public testing::TestWithParam<BadSubIfdCase> {};

TEST_P(ExifBadSubIfd, KeepsTheRest) {
  const SubIfd bad = GetParam().bad;
  for (const bool little : {true, false}) {
    const Bytes in = subIfdExif(little, bad);
    const Bytes out = exifForJoin(in.data(), in.size(), 80, 30);
    const auto fields = parseExif(out);
    ASSERT_TRUE(fields) << "dropped, or broken: " << little;
    EXPECT_EQ(fields->at({0, 0x010f}).count, 8u);
    EXPECT_EQ(fields->at({0, 0x0112}).number, 1u);
    EXPECT_EQ(fields->contains({0, 0x8769}), bad != SubIfd::Exif);
    EXPECT_EQ(fields->contains({0, 0x8825}), bad != SubIfd::Gps);
    if (bad != SubIfd::Exif) {
      EXPECT_EQ(fields->at({1, 0x9003}).count, 20u);
      EXPECT_EQ(fields->at({1, 0xa002}).number, 80u);
      EXPECT_EQ(fields->at({1, 0x0112}).number, 1u) << "the Exif IFD's orientation upright too";
      EXPECT_EQ(fields->contains({1, 0xa005}), bad != SubIfd::Interop);
      EXPECT_EQ(fields->contains({3, 0x0001}), bad != SubIfd::Interop);
    }
    if (bad != SubIfd::Gps) {
      // The GPS IFD where it was, its pointer moved up with the entries after one taken out.
      const auto gps = fields->at({0, 0x8825});
      EXPECT_EQ(gps.number, 144u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachSubIfd, ExifBadSubIfd,
                         testing::Values(BadSubIfdCase{"none", SubIfd::None}, BadSubIfdCase{"exif", SubIfd::Exif},
                                         BadSubIfdCase{"gps", SubIfd::Gps},
                                         BadSubIfdCase{"interop", SubIfd::Interop}),
                         [](const auto& info) { return std::string(info.param.name); });

// The sizes (ImageWidth/ImageLength in IFD0, PixelX/YDimension in the Exif
// IFD) of any integer type take the joined size: in their own type where it
// holds the size, else as a LONG.
struct SizeCase {
  const char* name;
  std::uint16_t type;
  std::uint32_t width, height;
  std::uint16_t widthType, heightType;  // in the output
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class ExifSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(ExifSizes, TakeTheJoinedSize) {
  const SizeCase& c = GetParam();
  for (bool little : {true, false}) {
    const Bytes in = cameraExif({.little = little, .sizeType = c.type, .width = 20, .height = 10});
    const auto fields = parseExif(exifForJoin(in.data(), in.size(), c.width, c.height));
    ASSERT_TRUE(fields) << little;
    for (const int ifd : {0, 1}) {
      const Field& w = fields->at({ifd, std::uint16_t(ifd == 0 ? 0x0100 : 0xa002)});
      const Field& h = fields->at({ifd, std::uint16_t(ifd == 0 ? 0x0101 : 0xa003)});
      EXPECT_EQ(w.type, c.widthType) << ifd << little;
      EXPECT_EQ(w.number, c.width) << ifd << little;
      EXPECT_EQ(h.type, c.heightType) << ifd << little;
      EXPECT_EQ(h.number, c.height) << ifd << little;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryIntegerType, ExifSizes,
                         testing::Values(SizeCase{"shortThatHolds", kShort, 4000, 1500, kShort, kShort},
                                         SizeCase{"shortTooSmall", kShort, 70000, 3000, kLong, kShort},
                                         SizeCase{"long", kLong, 70000, 3000, kLong, kLong},
                                         SizeCase{"byteTooSmall", kByte, 400, 200, kLong, kByte},
                                         SizeCase{"sshortTooSmall", kSShort, 40000, 3000, kLong, kSShort},
                                         SizeCase{"slong", kSLong, 8000, 3000, kSLong, kSLong}),
                         [](const auto& info) { return std::string(info.param.name); });

// The thumbnail is unlinked; its bytes are cut off only where they end the
// block after everything else: a thumbnail that claims the Exif IFD or a
// value as its own leaves them in place.
struct ThumbCase {
  const char* name;
  Thumb thumb;
  std::size_t tiffBytes;  // of the output
};

void PrintTo(const ThumbCase& c, std::ostream* os) { *os << c.name; }

class ExifThumbnail : public testing::TestWithParam<ThumbCase> {};

TEST_P(ExifThumbnail, IsCutOnlyWhereItEndsTheBlock) {
  const Bytes in = cameraExif({.thumb = GetParam().thumb});
  ASSERT_TRUE(parseExif(in));
  const Bytes out = exifForJoin(in.data(), in.size(), 80, 30);
  const auto fields = parseExif(out);
  ASSERT_TRUE(fields) << "dropped, or broken";
  EXPECT_EQ(out.size(), 6 + GetParam().tiffBytes);
  EXPECT_FALSE(fields->contains({2, 0x0201})) << "IFD1 unlinked";
  EXPECT_EQ(fields->at({1, 0xa002}).number, 80u);
  EXPECT_EQ(fields->at({1, 0x9003}).count, 20u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()) + 6 + kDateAt), "2026:12:19 08:00:00");
}

INSTANTIATE_TEST_SUITE_P(Places, ExifThumbnail,
                         testing::Values(ThumbCase{"atTheEnd", Thumb::AtEnd, kThumbAt},
                                         ThumbCase{"inTheExifIfd", Thumb::InExifIfd, kTiffBytes},
                                         ThumbCase{"inAValue", Thumb::InAValue, kTiffBytes}),
                         [](const auto& info) { return std::string(info.param.name); });

// Hostile blocks: loops, offsets past the end, counts whose size overflows
// 32 bits, a block cut short. None crashes or hangs; each gives a block
// whose every offset holds, or none.
struct Damage {
  const char* name;
  std::vector<std::pair<std::size_t, std::uint32_t>> writes;  // 4 bytes each, little-endian, at TIFF offsets
  std::size_t cut = 0;  // the block cut to this many TIFF bytes where set
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class HostileExif : public testing::TestWithParam<Damage> {};

TEST_P(HostileExif, GivesAConsistentBlockOrNone) {
  Bytes in = cameraExif({});
  const Damage& d = GetParam();
  for (const auto& [at, value] : d.writes) {
    for (int i = 0; i < 4; ++i) in[6 + at + i] = static_cast<std::uint8_t>(value >> 8 * i);
  }
  if (d.cut) in.resize(6 + d.cut);
  const Bytes out = exifForJoin(in.data(), in.size(), 80, 30);
  if (!out.empty()) {
    EXPECT_TRUE(parseExif(out)) << "kept, but broken";
  }
}

constexpr std::size_t entryOf(std::size_t ifd, int i) { return ifd + 2 + 12 * i; }

INSTANTIATE_TEST_SUITE_P(
    Damages, HostileExif,
    testing::Values(
        Damage{"exifIfdIsIfd0", {{entryOf(8, 4) + 8, 8}}},
        Damage{"exifIfdPastTheEnd", {{entryOf(8, 4) + 8, 0xfffffff0}}},
        Damage{"exifIfdInsideIfd0", {{entryOf(8, 4) + 8, 20}}},
        Damage{"interopIfdIsTheExifIfd",
               {{entryOf(kExifIfdAt, 2), 0xa005 | kLong << 16}, {entryOf(kExifIfdAt, 2) + 4, 1},
                {entryOf(kExifIfdAt, 2) + 8, kExifIfdAt}}},
        Damage{"interopIfdIsIfd0",
               {{entryOf(kExifIfdAt, 2), 0xa005 | kLong << 16}, {entryOf(kExifIfdAt, 2) + 4, 1},
                {entryOf(kExifIfdAt, 2) + 8, 8}}},
        Damage{"valuePastTheEnd", {{entryOf(8, 2) + 8, 0xfffffff0}}},
        Damage{"valueCountOverflows", {{entryOf(8, 2), 0x010f | kDouble << 16}, {entryOf(8, 2) + 4, 0x20000001}}},
        Damage{"exifIfdLinksPastTheEnd", {{entryOf(kExifIfdAt, 3), 0xffffff00}}},
        Damage{"ifd1IsIfd0", {{entryOf(8, 5), 8}}},
        Damage{"ifd1PastTheEnd", {{entryOf(8, 5), 0xfffffff0}}},
        Damage{"thumbnailPlaceWraps", {{entryOf(kIfd1At, 0) + 8, 0xfffffff0}, {entryOf(kIfd1At, 1) + 8, 196}}},
        Damage{"ifd0EntriesPastTheEnd", {{8, 0xffff}}},
        Damage{"cutInTheExifIfd", {}, kExifIfdAt + 20},
        Damage{"cutInAValue", {}, kDateAt + 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes overwritten anywhere in the block, a few at a time, in either byte
// order: never a read or write outside it (the sanitizer build watches), and
// every block kept holds.
TEST(HostileExifBytes, GiveAConsistentBlockOrNone) {
  std::uint32_t state = 12345;
  const auto next = [&] { return state = state * 1103515245u + 12345u, state >> 8; };
  int kept = 0;
  for (const bool little : {true, false}) {
    for (const Thumb thumb : {Thumb::AtEnd, Thumb::InExifIfd}) {
      const Bytes good = cameraExif({.little = little, .thumb = thumb});
      for (int trial = 0; trial < 3000; ++trial) {
        Bytes in = good;
        for (std::uint32_t k = 0, n = 1 + next() % 3; k < n; ++k) {
          const std::size_t at = 6 + next() % (in.size() - 6);
          const std::uint32_t value = next();
          in[at] = static_cast<std::uint8_t>(value & 4 ? value >> 8 : (value & 1 ? 0xff : 0));
        }
        if (next() % 8 == 0) in.resize(6 + next() % (in.size() - 6));
        const Bytes out = exifForJoin(in.data(), in.size(), 80, 30);
        if (out.empty()) continue;
        ++kept;
        EXPECT_TRUE(parseExif(out)) << "kept, but broken: trial " << trial << (little ? " II" : " MM");
      }
    }
  }
  EXPECT_GT(kept, 1000) << "most small damages leave a block that can be kept";
}

// ------------------------------------------- whole outputs, through the batch

// A block with a place: IFD0 (ImageWidth, Make, the GPS IFD's pointer
// between them and the Exif IFD's after) links to a GPS IFD of a latitude
// (three RATIONALs elsewhere in the block) and to an Exif IFD that points
// to a GPS IFD of its own (an altitude). Offsets from the TIFF header:
//   8   IFD0, 4 entries (to 62)
//   62  Make, 8 bytes
//   70  Exif IFD: DateTimeOriginal, a GPS pointer (to 100)
//   100 DateTimeOriginal, 20 bytes
//   120 GPS IFD: GPSLatitudeRef, GPSLatitude (to 150)
//   150 the latitude, 24 bytes
//   174 the Exif IFD's GPS IFD: GPSAltitude (to 192)
//   192 the altitude, 8 bytes (to 200)
Bytes locatedExif(bool little) {
  TiffBytes t(little);
  t.u16(4);
  t.entry(0x0100, kLong, 1, 40);
  t.entry(0x8825, kLong, 1, 120);
  t.entry(0x010f, kAscii, 8, 62);
  t.entry(0x8769, kLong, 1, 70);
  t.u32(0);
  t.text("Camera", 8);
  t.u16(2);
  t.entry(0x9003, kAscii, 20, 100);
  t.entry(0x8825, kLong, 1, 174);
  t.u32(0);
  t.text("2026:12:19 08:00:00", 20);
  t.u16(2);
  t.entry(0x0001, kAscii, 2, 'N');
  t.entry(0x0002, 5, 3, 150);
  t.u32(0);
  for (std::uint32_t v : {52u, 1u, 30u, 1u, 1234u, 100u}) t.u32(v);
  t.u16(1);
  t.entry(0x0006, 5, 1, 192);
  t.u32(0);
  t.u32(35), t.u32(1);
  EXPECT_EQ(t.here(), 200u);
  return t.exif();
}

// Without its place, the block keeps every other tag as it was and links
// no GPS IFD from anywhere; the GPS IFD's bytes and its values are gone
// from the block, linked or not. With its place, it keeps the GPS IFD.
TEST(ExifWithoutLocation, KeepsAllButThePlace) {
  for (bool little : {true, false}) {
    const Bytes in = locatedExif(little);
    const auto before = parseExif(in);
    ASSERT_TRUE(before);
    const auto kept = parseExif(exifForJoin(in.data(), in.size(), 80, 30, false));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->count({0, 0x8825}), 1u);
    const Bytes out = exifForJoin(in.data(), in.size(), 80, 30, true);
    const auto fields = parseExif(out);
    ASSERT_TRUE(fields) << (little ? "II" : "MM");
    for (const auto& [key, field] : *before) {
      if (key.second == 0x8825) {
        EXPECT_EQ(fields->count(key), 0u) << "IFD " << key.first;
      } else if (key.second != 0x0100) {
        ASSERT_EQ(fields->count(key), 1u) << key.second;
        EXPECT_EQ(fields->at(key).type, field.type);
        EXPECT_EQ(fields->at(key).count, field.count);
        EXPECT_EQ(fields->at(key).number, field.number) << key.second;
      }
    }
    EXPECT_EQ(fields->at({0, 0x0100}).number, 80u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()) + 6 + 62), "Camera");
    // Both GPS IFDs (their entries, 'N') and their values are zeros.
    ASSERT_EQ(out.size(), 6u + 200);
    EXPECT_TRUE(std::all_of(out.begin() + 6 + 120, out.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

// A JPEG's bytes with segments put in after SOI.
Bytes withSegments(const Bytes& jpeg, const std::vector<std::pair<int, Bytes>>& segments) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  for (const auto& [marker, data] : segments) {
    const std::size_t length = data.size() + 2;
    out.insert(out.end(), {0xFF, static_cast<std::uint8_t>(marker), static_cast<std::uint8_t>(length >> 8),
                           static_cast<std::uint8_t>(length)});
    out.insert(out.end(), data.begin(), data.end());
  }
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

struct Header {
  J_COLOR_SPACE colorSpace = JCS_UNKNOWN;
  std::vector<std::pair<int, Bytes>> markers;  // APP1, APP2, COM
};

struct Reader {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  std::jmp_buf jump;
  ~Reader() { jpeg_destroy_decompress(&cinfo); }
};

bool guardedHeader(Reader* r, const Bytes* bytes, Header* out) {
  if (setjmp(r->jump)) return false;
  jpeg_mem_src(&r->cinfo, bytes->data(), static_cast<unsigned long>(bytes->size()));
  for (const int m : {JPEG_APP0 + 1, JPEG_APP0 + 2, int{JPEG_COM}}) jpeg_save_markers(&r->cinfo, m, 0xffff);
  jpeg_read_header(&r->cinfo, TRUE);
  out->colorSpace = r->cinfo.jpeg_color_space;
  for (jpeg_saved_marker_ptr m = r->cinfo.marker_list; m; m = m->next) {
    out->markers.emplace_back(m->marker, Bytes(m->data, m->data + m->data_length));
  }
  return true;
}

void onError(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<Reader*>(cinfo->client_data)->jump, 1); }

Header readHeader(const fs::path& path) {
  const Bytes bytes = test::readFile(path);
  auto r = std::make_unique<Reader>();
  r->cinfo.err = jpeg_std_error(&r->err);
  r->err.error_exit = onError;
  r->cinfo.client_data = r.get();
  jpeg_create_decompress(&r->cinfo);
  Header h;
  EXPECT_TRUE(guardedHeader(r.get(), &bytes, &h)) << path;
  return h;
}

struct Composed {
  merge::ComposedPair pair;
  fs::path output;
};

Composed compose(const test::TempDir& dir, Direction direction) {
  static const platform::FileOps ops = platform::FileOps::system();
  auto header = readJpegHeader(test::utf8(dir.path() / "a.jpg"));
  EXPECT_TRUE(header);
  Composed c;
  c.output = dir.path() / "a.jpg-b.jpg.jpg";
  // As stored: the photos' EXIF blocks (a camera's, turned) are what is looked at here.
  const merge::PairJob job{test::utf8(dir.path() / "a.jpg"), test::utf8(dir.path() / "b.jpg"), test::utf8(c.output),
                           header ? header->size : PixelSize{}, direction, &jpegFormat(), Orientation::Stored};
  merge::ComposeOptions options;
  options.fileOps = &ops;
  platform::SpareThreads spare(2);
  options.spare = &spare;
  c.pair = merge::composePair(job, options);
  if (c.pair.file) {
    EXPECT_TRUE(c.pair.file->commit());
  }
  return c;
}

// --------------------------------------------------------------------- ICC

// A profile of 300 bytes whose data colour space is `space`: the header's
// size, colour space and signature filled in.
Bytes profile(const char* space) {
  Bytes p(300);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7);
  p[0] = 0, p[1] = 0, p[2] = 300 >> 8, p[3] = 300 & 0xff;
  std::memcpy(p.data() + 12, "mntr", 4);
  std::memcpy(p.data() + 16, space, 4);
  std::memcpy(p.data() + 36, "acsp", 4);
  return p;
}

// APP2 chunks of `bytes` cut at `cuts`, each with the given number and count.
struct Chunk {
  std::size_t from, to;
  int number, count;
};

std::vector<std::pair<int, Bytes>> chunked(const Bytes& bytes, const std::vector<Chunk>& chunks) {
  std::vector<std::pair<int, Bytes>> out;
  for (const Chunk& c : chunks) {
    Bytes d{'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, std::uint8_t(c.number), std::uint8_t(c.count)};
    d.insert(d.end(), bytes.begin() + c.from, bytes.begin() + c.to);
    out.emplace_back(JPEG_APP0 + 2, std::move(d));
  }
  return out;
}

const std::vector<Chunk> kWhole{{0, 300, 1, 1}};

struct IccCase {
  const char* name;
  int channels;         // of the first photo: 1, 3 or 4 (CMYK)
  int secondChannels;
  int width;            // 64 joins losslessly, 60 is encoded anew
  const char* space;    // the profile's
  std::vector<Chunk> chunks;
  J_COLOR_SPACE output;
  std::vector<int> kept;  // the chunks kept, in the output's order (indices into chunks)
};

void PrintTo(const IccCase& c, std::ostream* os) { *os << c.name; }

class IccProfile : public testing::TestWithParam<IccCase> {};

TEST_P(IccProfile, IsKeptWholeWhereItDescribesTheOutput) {
  const IccCase& c = GetParam();
  test::TempDir dir;
  const auto segments = chunked(profile(c.space), c.chunks);
  auto withComment = segments;
  withComment.emplace_back(int{JPEG_COM}, Bytes{'h', 'i'});
  test::writeFile(dir.path() / "a.jpg",
                  withSegments(test::encodeJpeg(test::makePicture(c.width, 32, c.channels, 1)), withComment));
  test::writeJpeg(dir.path() / "b.jpg", c.width, 32, 2, c.secondChannels);
  const Composed composed = compose(dir, Direction::Horizontal);
  ASSERT_FALSE(composed.pair.failure) << composed.pair.failure->message();
  EXPECT_EQ(composed.pair.kind, c.width == 64 && c.channels == c.secondChannels ? JoinKind::Coefficients
                                                                                 : JoinKind::Reencoded);
  const Header out = readHeader(composed.output);
  EXPECT_EQ(out.colorSpace, c.output);
  std::vector<std::pair<int, Bytes>> want;
  for (const int i : c.kept) want.push_back(segments[i]);
  want.emplace_back(int{JPEG_COM}, Bytes{'h', 'i'});
  EXPECT_EQ(out.markers, want);
}

INSTANTIATE_TEST_SUITE_P(
    ColourSpaces, IccProfile,
    testing::Values(
        // RGB photos, encoded anew as YCbCr
        IccCase{"rgbProfileInYCbCr", 3, 3, 60, "RGB ", kWhole, JCS_YCbCr, {0}},
        IccCase{"cmykProfileLeftOutOfYCbCr", 3, 3, 60, "CMYK", kWhole, JCS_YCbCr, {}},
        IccCase{"grayProfileLeftOutOfYCbCr", 3, 3, 60, "GRAY", kWhole, JCS_YCbCr, {}},
        // CMYK photos: joined losslessly they stay CMYK, encoded anew they become YCbCr
        IccCase{"cmykProfileInCmyk", 4, 4, 64, "CMYK", kWhole, JCS_CMYK, {0}},
        IccCase{"rgbProfileLeftOutOfCmyk", 4, 4, 64, "RGB ", kWhole, JCS_CMYK, {}},
        IccCase{"cmykProfileLeftOutOfCmykEncodedAnew", 4, 4, 60, "CMYK", kWhole, JCS_YCbCr, {}},
        // gray photos: gray with a gray partner, YCbCr with a colour one
        IccCase{"grayProfileInGray", 1, 1, 64, "GRAY", kWhole, JCS_GRAYSCALE, {0}},
        IccCase{"grayProfileInGrayEncodedAnew", 1, 1, 60, "GRAY", kWhole, JCS_GRAYSCALE, {0}},
        IccCase{"rgbProfileLeftOutOfGray", 1, 1, 64, "RGB ", kWhole, JCS_GRAYSCALE, {}},
        IccCase{"grayProfileLeftOutOfGrayAndColour", 1, 3, 64, "GRAY", kWhole, JCS_YCbCr, {}},
        // chunking: two chunks stored out of order are written in order; broken chunking drops the profile
        IccCase{"twoChunksInOrder", 3, 3, 64, "RGB ", {{150, 300, 2, 2}, {0, 150, 1, 2}}, JCS_YCbCr, {1, 0}},
        IccCase{"colourSpaceAcrossChunks", 3, 3, 60, "RGB ", {{0, 18, 1, 2}, {18, 300, 2, 2}}, JCS_YCbCr, {0, 1}},
        IccCase{"chunkMissing", 3, 3, 64, "RGB ", {{0, 150, 1, 2}}, JCS_YCbCr, {}},
        IccCase{"chunkTwice", 3, 3, 64, "RGB ", {{0, 150, 1, 2}, {0, 150, 1, 2}, {150, 300, 2, 2}}, JCS_YCbCr, {}},
        IccCase{"countsDiffer", 3, 3, 64, "RGB ", {{0, 150, 1, 2}, {150, 300, 2, 3}}, JCS_YCbCr, {}},
        IccCase{"numberZero", 3, 3, 64, "RGB ", {{0, 150, 0, 2}, {150, 300, 1, 2}}, JCS_YCbCr, {}},
        IccCase{"tooShortForAColourSpace", 3, 3, 64, "RGB ", {{0, 12, 1, 1}}, JCS_YCbCr, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------ EXIF in whole outputs

// The output's EXIF gives the joined picture's size: twice the width side by
// side, twice the height one above the other; losslessly joined or encoded anew.
TEST(ExifInOutput, GivesTheJoinedSize) {
  for (const Direction direction : {Direction::Horizontal, Direction::Vertical}) {
    for (const int width : {64, 60}) {
      const int height = 48;
      test::TempDir dir;
      const Bytes exif = cameraExif({.sizeType = kShort, .width = std::uint32_t(width), .height = std::uint32_t(height)});
      test::writeFile(dir.path() / "a.jpg", withSegments(test::encodeJpeg(test::makePicture(width, height, 3, 1)),
                                                         {{JPEG_APP0 + 1, exif}}));
      test::writeJpeg(dir.path() / "b.jpg", width, height, 2);
      const Composed c = compose(dir, direction);
      ASSERT_FALSE(c.pair.failure) << c.pair.failure->message();
      const Header out = readHeader(c.output);
      ASSERT_EQ(out.markers.size(), 1u);
      const auto fields = parseExif(out.markers[0].second);
      ASSERT_TRUE(fields);
      const bool side = direction == Direction::Horizontal;
      const std::uint32_t w = side ? 2 * width : width, h = side ? height : 2 * height;
      const std::string what = std::string(side ? "side by side " : "one above the other ") + std::to_string(width);
      EXPECT_EQ(fields->at({0, 0x0100}).number, w) << what;
      EXPECT_EQ(fields->at({0, 0x0101}).number, h) << what;
      EXPECT_EQ(fields->at({1, 0xa002}).number, w) << what;
      EXPECT_EQ(fields->at({1, 0xa003}).number, h) << what;
      EXPECT_EQ(fields->at({0, 0x0112}).number, 1u) << what;
    }
  }
}

// exiftool, as the oracle, reads in a whole output the camera and the date
// of a first photo whose interoperability IFD lies outside its block and
// whose orientation is typed as an IFD's offset, both orientations (IFD0's
// and the Exif IFD's) upright and no warning about the block.
TEST(ExifInOutput, ExiftoolReadsWhatIsKept) {
  if (!test::commandOutput("exiftool -ver")) GTEST_SKIP() << "exiftool is not installed";
  for (const Direction direction : {Direction::Horizontal, Direction::Vertical}) {
    test::TempDir dir;
    const Bytes exif = subIfdExif(true, SubIfd::Interop, 13);
    test::writeFile(dir.path() / "a.jpg",
                    withSegments(test::encodeJpeg(test::makePicture(32, 32, 3, 1)), {{JPEG_APP0 + 1, exif}}));
    const auto before = test::commandOutput("exiftool -a -G1 -n -s " + test::shellQuoted(dir.path() / "a.jpg"));
    ASSERT_TRUE(before);
    ASSERT_NE(before->find("[ExifIFD]       Orientation                     : 6"), std::string::npos) << *before;
    test::writeJpeg(dir.path() / "b.jpg", 32, 32, 2);
    const Composed c = compose(dir, direction);
    ASSERT_FALSE(c.pair.failure) << c.pair.failure->message();
    const auto out = test::commandOutput("exiftool -a -G1 -n -s " + test::shellQuoted(c.output));
    ASSERT_TRUE(out);
    for (const char* line : {"[IFD0]          Make                            : Camera",
                             "[IFD0]          Orientation                     : 1",
                             "[ExifIFD]       Orientation                     : 1",
                             "[ExifIFD]       DateTimeOriginal                : 2026:12:19 08:00:00",
                             "[GPS]           GPSVersionID                    : 2 2 0 0"}) {
      EXPECT_NE(out->find(line), std::string::npos) << line << " in\n" << *out;
    }
    EXPECT_EQ(out->find(": 6\n"), std::string::npos) << *out;
    EXPECT_EQ(out->find("Warning"), std::string::npos) << *out;
  }
}

}  // namespace
}  // namespace orvandi::formats
