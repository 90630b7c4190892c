// SPDX-License-Identifier: MIT
#include "join_oracle.h"

#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>

#include "formats/bmp_writer.h"
#include "formats/jpeg_writer.h"

namespace orvandi::fuzz {
namespace {

using formats::JoinKind;
using merge::Direction;

// ---- what libjpeg, read as djpeg reads, sees of a JPEG's blocks ----

struct Coefficients {
  // One colour component as the file stores it: quantized values, not yet multiplied by their
  // steps. at() checks no bounds, so callers keep x below wide and y below tall; with wide 3,
  // block (1, 2) starts at (2 * 3 + 1) * 64 = 448.
  struct Component {
    int h = 0, v = 0;
    JDIMENSION wide = 0, tall = 0;  // in blocks
    std::vector<JCOEF> blocks;      // rows of blocks, 64 each, natural order
    // Empty when libjpeg has no table for the component; compareBlocks tests the size before it
    // indexes.
    std::vector<UINT16> table;
    const JCOEF* at(JDIMENSION x, JDIMENSION y) const { return blocks.data() + (std::size_t{y} * wide + x) * DCTSIZE2; }
  };
  // Counted rather than treated as a failure: checkJpeg rejects an output with warnings but does
  // not look at the count of the photos.
  int warnings = 0;
  std::vector<Component> components;
};


// Holds whatever must outlive a longjmp out of libjpeg. cinfo points at err and, through
// client_data, back at this object, so it must stay at one address while in use. The destructor
// releases libjpeg's memory after success and failure alike.
struct CoefficientReader {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  test::MemorySource source;  // 4096 bytes at a time, as djpeg reads
  std::jmp_buf jump;
  bool created = false;
  ~CoefficientReader() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// libjpeg requires that error_exit does not return. The value 1 makes setjmp return a second time,
// and guardedCoefficients then returns false.
[[noreturn]] void readerBail(j_common_ptr cinfo) {
  std::longjmp(static_cast<CoefficientReader*>(cinfo->client_data)->jump, 1);
}

// Negative levels are libjpeg's warnings about corrupt data, the others are trace messages.
// Warnings are counted and nothing is printed.
void readerMessage(j_common_ptr cinfo, int level) {
  if (level < 0) ++cinfo->err->num_warnings;
}

// The one setjmp; its locals are pointers, so a longjmp skips no destructor.
bool guardedCoefficients(CoefficientReader* r, const std::vector<std::uint8_t>* bytes, Coefficients* out) {
  // On the second return *out may be partly filled; readCoefficients then drops it.
  if (setjmp(r->jump)) return false;
  r->cinfo.err = jpeg_std_error(&r->err);
  r->err.error_exit = readerBail;
  r->err.emit_message = readerMessage;
  // Set before the decompressor is created, since an error during creation already goes through
  // readerBail. jpeg_create_decompress keeps err and client_data when it clears the rest of the
  // struct.
  r->cinfo.client_data = r;
  jpeg_create_decompress(&r->cinfo);
  r->created = true;
  test::readFromMemory(&r->cinfo, r->source, *bytes);
  jpeg_read_header(&r->cinfo, TRUE);
  // Reads the file's scans without dequantizing or transforming. The arrays belong to cinfo and go
  // away with jpeg_finish_decompress, so the loop copies them out first.
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&r->cinfo);
  for (int c = 0; c < r->cinfo.num_components; ++c) {
    const jpeg_component_info& comp = r->cinfo.comp_info[c];
    out->components.emplace_back();
    Coefficients::Component& k = out->components.back();
    k.h = comp.h_samp_factor;
    k.v = comp.v_samp_factor;
    // Real blocks only, without those that pad the last MCU: a luma component with 2x2 sampling in
    // a picture 17 pixels wide has 3 blocks across, though its MCUs hold 4.
    k.wide = comp.width_in_blocks;
    k.tall = comp.height_in_blocks;
    // The table saved when the component's first scan began, so a later redefinition of the same
    // slot does not matter. It is in natural order like the coefficients, so one index k serves
    // both.
    if (comp.quant_table) k.table.assign(comp.quant_table->quantval, comp.quant_table->quantval + DCTSIZE2);
    k.blocks.reserve(std::size_t{k.wide} * k.tall * DCTSIZE2);
    for (JDIMENSION y = 0; y < k.tall; ++y) {
      // One row of blocks at a time, read only. The pointer holds only until the next access,
      // hence the copy; the blocks of a row are contiguous, so one insert takes them all.
      JBLOCKARRAY row = (*r->cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&r->cinfo), arrays[c], y,
                                                            1, FALSE);
      const JCOEF* first = row[0][0];
      k.blocks.insert(k.blocks.end(), first, first + std::size_t{k.wide} * DCTSIZE2);
    }
  }
  jpeg_finish_decompress(&r->cinfo);
  out->warnings = r->err.num_warnings;
  return true;
}

// Empty only after a fatal libjpeg error; data that merely drew warnings is returned with their
// count.
std::optional<Coefficients> readCoefficients(const std::vector<std::uint8_t>& bytes) {
  auto reader = std::make_unique<CoefficientReader>();
  Coefficients c;
  if (!guardedCoefficients(reader.get(), &bytes, &c)) return std::nullopt;
  return c;
}

// Block by block: the output's blocks, times its steps, are the first
// photo's times its steps where it lies, and (`second` given) the second
// one's where it lies: the same values, whatever the tables.
std::string compareBlocks(const Coefficients& out, const Coefficients& a, const Coefficients* b, Direction direction) {
  if (out.components.size() != a.components.size()) return "the join has other components than the first photo";
  if (b && b->components.size() != a.components.size()) return "a lossless join of photos with other components";
  const bool horizontal = direction == Direction::Horizontal;
  for (std::size_t c = 0; c < a.components.size(); ++c) {
    const auto& o = out.components[c];
    const auto& l = a.components[c];
    const std::string where = "component " + std::to_string(c);
    if (o.h != l.h || o.v != l.v) return where + ": sampling differs from the first photo's";
    // Null for a requantized join, whose second half is not compared here. The component counts
    // were found equal above, so at() cannot throw.
    const Coefficients::Component* r = b ? &b->components.at(c) : nullptr;
    // Without loss, each step of the output divides both photos' steps
    // (their greatest common divisor where they differ); requantized, the
    // output has the first photo's table.
    if (!r && o.table != l.table) return where + ": table differs from the first photo's";
    // Must come before the loop below, which indexes all 64 steps of each table.
    if (o.table.size() != DCTSIZE2 || l.table.size() != DCTSIZE2 || (r && r->table.size() != DCTSIZE2)) {
      return where + ": a table is missing";
    }
    // With photo steps 6 and 4, an output step of 2 passes, as it divides both, while 4 fails
    // because 6 % 4 is 2. The test for 0 comes first so that no remainder is taken by 0.
    for (int k = 0; k < DCTSIZE2; ++k) {
      // A step of 0 (which decodes every coefficient there as 0) stays only where the photos' are 0.
      const bool divides = o.table[k] == 0 ? l.table[k] == 0 && (!r || r->table[k] == 0)
                                           : l.table[k] % o.table[k] == 0 && (!r || r->table[k] % o.table[k] == 0);
      if (!divides) {
        return where + ": the output's step " + std::to_string(k) + " does not divide the photos' steps";
      }
    }
    if (r && (r->h != l.h || r->v != l.v)) return where + ": a lossless join of photos whose sampling differs";
    // A lossless join leaves no gap and no overlap: two photos with 4 luma blocks across give
    // exactly 8 side by side, and the other dimension stays the first photo's.
    const JDIMENSION wide = horizontal && r ? l.wide + r->wide : l.wide;
    const JDIMENSION tall = !horizontal && r ? l.tall + r->tall : l.tall;
    if (r && (o.wide != wide || o.tall != tall)) return where + ": blocks do not add up";
    // Matters for the requantized join, which skips the exact sums above: the output may be larger
    // than the first photo but must contain it.
    if (o.wide < l.wide || o.tall < l.tall) return where + ": smaller than the first photo";
    for (JDIMENSION y = 0; y < o.tall; ++y) {
      for (JDIMENSION x = 0; x < o.wide; ++x) {
        const bool inFirst = x < l.wide && y < l.tall;
        if (!inFirst && !r) continue;
        // Side by side with l.wide 4, output block x = 5 is the second photo's block 1; one above
        // the other, y shifts in the same way.
        const JCOEF* want = inFirst ? l.at(x, y) : r->at(horizontal ? x - l.wide : x, horizontal ? y : y - l.tall);
        const std::vector<UINT16>& steps = inFirst ? l.table : r->table;
        const JCOEF* got = o.at(x, y);
        bool same = true;
        // Compares dequantized values: 5 at step 6 and 15 at step 2 are both 30. A 16-bit
        // coefficient times a 16-bit step is at most 32768 * 65535 in magnitude, which fits even a
        // 32-bit long.
        for (int k = 0; k < DCTSIZE2; ++k) same = same && long{want[k]} * steps[k] == long{got[k]} * o.table[k];
        if (!same) {
          return where + ": block " + std::to_string(x) + "," + std::to_string(y) + " is not the photo's";
        }
      }
    }
  }
  return {};
}

// ---- the composition djpeg's decodes make ----

// B, G, R of the composition's pixel (x, y).
void composedBgr(const Photo& first, const Photo& second, formats::PixelSize size, Direction direction, int x, int y,
                 std::uint8_t out[3]) {
  const bool horizontal = direction == Direction::Horizontal;
  // Both photos have the same size. At 10x4, x = 13 side by side is column 3 of the second photo,
  // and y = 6 one above the other is its row 2. Both references must be present, which checkPair
  // establishes before any output is checked.
  const bool inFirst = horizontal ? x < size.width : y < size.height;
  test::referenceBgr(inFirst ? *first.reference : *second.reference, horizontal && !inFirst ? x - size.width : x,
                     !horizontal && !inFirst ? y - size.height : y, out);
}

std::string pixelFault(int x, int y) { return "pixel " + std::to_string(x) + "," + std::to_string(y) + " differs"; }

// ---- readers of the outputs ----

std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A 24-bit bottom-up BMP, each pixel against the composition.
std::string checkBmp(const std::vector<std::uint8_t>& file, const Photo& first, const Photo& second,
                     formats::PixelSize size, Direction direction, std::int64_t width, std::int64_t height) {
  // 54 bytes are the 14-byte file header and the 40-byte info header, so the fixed offsets read
  // below lie inside the file.
  if (file.size() < 54 || file[0] != 'B' || file[1] != 'M') return "BMP: no header";
  const std::uint32_t offset = le32(&file[10]);
  // Read as signed: a negative height would mean rows stored top down, and it fails this
  // comparison.
  if (static_cast<std::int32_t>(le32(&file[18])) != width || static_cast<std::int32_t>(le32(&file[22])) != height ||
      (file[28] | file[29] << 8) != 24) {
    return "BMP: the header says another size or depth";
  }
  // Rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes, so the stride is 18 / 4 * 4
  // = 16.
  const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
  // The offset is bounded before the subtraction, which is unsigned and would wrap. The exact
  // match then keeps every row read below inside the file.
  if (le32(&file[2]) != file.size() || offset > file.size() || file.size() - offset != stride * height) {
    return "BMP: sizes do not add up";
  }
  for (std::int64_t y = 0; y < height; ++y) {
    // The picture's last row comes first in the file: with height 4, y = 0 is found at stored row
    // 3.
    const std::uint8_t* row = &file[offset + stride * static_cast<std::size_t>(height - 1 - y)];
    for (std::int64_t x = 0; x < width; ++x) {
      std::uint8_t want[3];
      composedBgr(first, second, size, direction, static_cast<int>(x), static_cast<int>(y), want);
      if (std::memcmp(want, row + 3 * x, 3) != 0) return "BMP: " + pixelFault(static_cast<int>(x), static_cast<int>(y));
    }
    for (std::size_t p = static_cast<std::size_t>(width) * 3; p < stride; ++p) {
      if (row[p] != 0) return "BMP: padding not zero";
    }
  }
  return {};
}

// An 8-bit gray or RGB PNG without interlacing, read with zlib: chunk CRCs,
// one zlib stream holding exactly the filtered rows; each pixel against the
// composition, gray exactly where both photos are.
std::string checkPng(const std::vector<std::uint8_t>& file, const Photo& first, const Photo& second,
                     formats::PixelSize size, Direction direction, std::int64_t width, std::int64_t height) {
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) return "PNG: no signature";
  std::vector<std::uint8_t> stream;
  int channels = 0;
  // `at` never passes the end of the file, so the unsigned subtractions below cannot wrap. Only
  // IEND leaves the loop without a fault; a file that lacks it runs out of bytes and counts as cut
  // short.
  for (std::size_t at = 8;;) {
    if (file.size() - at < 12) return "PNG: a chunk cut short";
    const std::uint32_t length = be32(&file[at]);
    // 12 is the length, type and CRC fields of 4 bytes each. Subtracting them from what remains,
    // instead of adding to the length, avoids overflow for huge lengths.
    if (length > file.size() - at - 12) return "PNG: a chunk longer than the file";
    const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    const std::uint8_t* data = &file[at + 8];
    // The CRC covers the type and the data but not the length field, so it is computed in two
    // chained calls.
    if (crc32(crc32(0, &file[at + 4], 4), data, length) != be32(data + length)) return "PNG: " + type + ": bad CRC";
    if (type == "IHDR") {
      if (length != 13 || at != 8) return "PNG: IHDR misplaced";
      if (be32(data) != width || be32(data + 4) != height) return "PNG: IHDR says another size";
      // Bit depth 8, colour type 0 (gray) or 2 (RGB), then the compression, filter and interlace
      // methods, all 0.
      if (data[8] != 8 || (data[9] != 0 && data[9] != 2) || data[10] || data[11] || data[12]) {
        return "PNG: not 8-bit gray or RGB without interlacing";
      }
      channels = data[9] == 2 ? 3 : 1;
    } else if (type == "IDAT") {
      // The zlib stream may be split between chunks at any byte, so it is joined whole before it
      // is inflated.
      stream.insert(stream.end(), data, data + length);
    } else if (type == "IEND") {
      if (at + 12 + length != file.size()) return "PNG: bytes after IEND";
      break;
    }
    // Chunks of other types get here with only their length and CRC checked.
    at += 12 + length;
  }
  if (channels == 0) return "PNG: no IHDR";
  const bool gray = first.components == 1 && second.components == 1;
  if ((channels == 1) != gray) return gray ? "PNG: colour for two gray photos" : "PNG: gray for colour photos";
  const std::size_t rowBytes = static_cast<std::size_t>(width) * channels;
  std::vector<std::uint8_t> filtered((rowBytes + 1) * height + 1);  // one byte more: nothing may come out
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return "PNG: inflateInit failed";
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = filtered.data();
  z.avail_out = static_cast<uInt>(filtered.size());
  const int status = inflate(&z, Z_FINISH);
  // The one spare byte must remain unused and no input may be left. For 2x3 RGB the buffer is (6 +
  // 1) * 3 + 1 = 22 bytes, of which 21 must be filled. Z_STREAM_END also means that the stream's
  // checksum matched.
  const bool whole = status == Z_STREAM_END && z.avail_in == 0 && z.avail_out == 1;
  inflateEnd(&z);
  if (!whole) return "PNG: the zlib stream does not hold exactly the rows";
  // PNG filters treat the row above the first one as all zeros.
  std::vector<std::uint8_t> above(rowBytes, 0), row(rowBytes);
  const std::size_t bpp = static_cast<std::size_t>(channels);
  for (std::int64_t y = 0; y < height; ++y) {
    const std::uint8_t* in = &filtered[static_cast<std::size_t>(y) * (rowBytes + 1)];
    for (std::size_t i = 0; i < rowBytes; ++i) {
      // The left, upper and upper left bytes of the same channel, taken from rows already
      // unfiltered; left of the first pixel counts as 0. They are ints so that sums do not wrap:
      // the average of 200 and 100 must be 150.
      const int a = i >= bpp ? row[i - bpp] : 0, b = above[i], c = i >= bpp ? above[i - bpp] : 0;
      int predictor = 0;
      switch (in[0]) {
        case 0: break;
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        case 3: predictor = (a + b) / 2; break;
        // Paeth: the neighbour nearest to a + b - c, with ties going to a, then b. For a = 10, b =
        // 20, c = 12, p is 18 and the distances are 8, 2 and 6, so b is taken.
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: return "PNG: filter type " + std::to_string(in[0]);
      }
      // The sum is taken modulo 256: 250 + 10 gives 4.
      row[i] = static_cast<std::uint8_t>(in[1 + i] + predictor);
    }
    for (std::int64_t x = 0; x < width; ++x) {
      std::uint8_t want[3];
      composedBgr(first, second, size, direction, static_cast<int>(x), static_cast<int>(y), want);
      const std::uint8_t* got = &row[static_cast<std::size_t>(x) * bpp];
      // PNG stores R, G, B while the reference is B, G, R, hence the crossed indices.
      const bool same = gray ? got[0] == want[0] : got[0] == want[2] && got[1] == want[1] && got[2] == want[0];
      if (!same) return "PNG: " + pixelFault(static_cast<int>(x), static_cast<int>(y));
    }
    // The finished row becomes the one above. The old contents left in `row` do no harm, because
    // each byte is written before it is read as a left neighbour.
    std::swap(row, above);
  }
  return {};
}

// A JPEG: djpeg decodes it without a warning, at the composition's size; a
// lossless join holds both photos' blocks, a requantized one the first
// photo's blocks and tables.
std::string checkJpeg(const std::vector<std::uint8_t>& file, const Photo& first, const Photo& second, JoinKind kind,
                      Direction direction, std::int64_t width, std::int64_t height) {
  const auto decoded = djpegDecode(file);
  if (!decoded) return "JPEG: djpeg fails or warns on the output";
  if (decoded->width != width || decoded->height != height) return "JPEG: the output has another size";
  if (kind == JoinKind::Pixels) return "JPEG: the output says it holds pixels";
  // Re-encoding changes the coefficients, so there are no blocks to compare; a clean decode at the
  // right size is all that is asked.
  if (kind == JoinKind::Reencoded) return {};
  const auto out = readCoefficients(file);
  if (!out || out->warnings != 0) return "JPEG: libjpeg cannot read the output's coefficients without a warning";
  const auto a = readCoefficients(first.bytes);
  const auto b = readCoefficients(second.bytes);
  if (!a || !b) return "JPEG: joined in the DCT domain photos whose coefficients libjpeg cannot read";
  // Only JoinKind::Coefficients passes the second photo. For the requantized join it had to be
  // readable above, but its blocks are not compared.
  const std::string fault = compareBlocks(*out, *a, kind == JoinKind::Coefficients ? &*b : nullptr, direction);
  return fault.empty() ? fault : "JPEG: " + fault;
}

}  // namespace

std::optional<test::Image> djpegDecode(const std::vector<std::uint8_t>& bytes) {
  return test::decodeInChunks(bytes, 4096);
}

// Gives a copy of the same length in which only quantization steps change, so markers and lengths
// stay where they were. Without a quantization table the copy equals the input, and callers must
// compare the two.
std::vector<std::uint8_t> withOtherTables(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out = bytes;
  const std::size_t size = out.size();
  std::size_t i = 0;
  while (i + 4 <= size) {
    // Markers wherever they are found: entropy-coded data between them is
    // passed byte by byte (its 0xFF 0x00 and restart markers skipped), so
    // tables defined between scans are found too.
    const std::uint8_t marker = out[i + 1];
    // Moving one byte on a doubled 0xFF lets the last of a run of fill bytes pair with its code:
    // FF FF DB is seen as FF DB on the next turn.
    if (out[i] != 0xFF || marker == 0xFF) {
      ++i;
      continue;
    }
    // These have no length field: the stuffed zero, TEM, the restart markers, SOI and EOI.
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {
      i += 2;
      continue;
    }
    const std::size_t length = std::size_t{out[i + 2]} << 8 | out[i + 3];
    // The length counts its own two bytes. Values below 2 are raised to 2 so that the scan always
    // advances, and the end is capped at the data's size. For FF DB 00 43 the length is 67:
    // itself, one table byte and 64 steps.
    const std::size_t end = std::min(size, i + 2 + std::max<std::size_t>(length, 2));
    if (marker == 0xDB) {
      // One segment may define several tables, so each turn starts where the last table's steps
      // ended.
      for (std::size_t t = i + 4; t < end;) {
        const bool wide = (out[t] >> 4) != 0;  // 16-bit steps
        std::size_t at = t + 1;
        // Stops at the segment's end when a table is cut short; a 16-bit step is touched only if
        // both its bytes lie inside.
        for (int k = 0; k < DCTSIZE2 && at + (wide ? 1 : 0) < end; ++k, at += wide ? 2 : 1) {
          if (wide) {
            unsigned step = unsigned{out[at]} << 8 | out[at + 1];
            // The largest step goes down instead of up, as adding one would wrap it to 0. The two
            // bytes are combined first so that a carry works: 0x00FF becomes 0x0100.
            step = step == 0xFFFF ? step - 1 : step + 1;
            out[at] = static_cast<std::uint8_t>(step >> 8);
            out[at + 1] = static_cast<std::uint8_t>(step);
          } else {
            out[at] = out[at] == 0xFF ? 0xFE : static_cast<std::uint8_t>(out[at] + 1);
          }
        }
        t = at;
      }
    }
    i = end;
  }
  return out;
}

// Composes the pair, then holds the outcome against the references: a failure must be one that
// djpeg's verdict explains, and an output must match its decodes. Returns an empty string when all
// agrees, otherwise a description of the first mismatch.
std::string checkPair(const Photo& first, const Photo& second, formats::PixelSize size, Direction direction,
                      const formats::OutputFormat& format, const OutputSink& sink) {
  // As a batch drives a pair: its memory through the gate, spare cores for
  // the writer.
  merge::MemoryGate memory(std::int64_t{1} << 30, 1);
  merge::ComposeOptions options;
  options.fileOps = sink.ops;
  options.preview = {16, 16};
  options.memory = &memory;
  platform::SpareThreads spare(4);
  options.spare = &spare;
  options.blockBytes = 64 << 10;
  // As stored: the reference is djpeg's decode, which no EXIF orientation turns
  // (the turned paths have tests of their own, against djpeg's decode turned).
  const merge::PairJob job{first.path, second.path, sink.path, size, direction, &format, formats::Orientation::Stored};
  merge::ComposedPair pair = merge::composePair(job, options);
  memory.pass(0);
  const std::string what = std::string(format.name()) +
                           (direction == Direction::Horizontal ? " side by side: " : " one above the other: ");

  if (pair.failure) {
    const merge::PairFailure& failure = *pair.failure;
    if (failure.error.reason.empty()) return what + "a failure without a reason";
    // Limits of size or memory say nothing about the photos, so they are accepted whatever djpeg
    // decodes, though they too must have given a reason.
    if (failure.kind == merge::PairFailure::Kind::TooLarge) return {};
    if (failure.error.cause == Cause::OutOfMemory) return {};
    // Matched by path; when a photo is paired with itself this is `first`, which has the same
    // reference.
    const Photo* named = failure.error.file == first.path    ? &first
                         : failure.error.file == second.path ? &second
                                                             : nullptr;
    if (first.reference && second.reference) return what + "refused what djpeg decodes: " + failure.message();
    // At least one photo lacks a reference here. The failure must be about reading a picture and
    // name such a photo; blaming the one that djpeg decodes is a fault too.
    if (failure.kind != merge::PairFailure::Kind::ReadPicture || !named || named->reference) {
      return what + "the failure does not name the photo that djpeg refuses: " + failure.message();
    }
    return {};
  }
  if (!pair.file) return what + "neither written nor failed, though nothing asked it to stop";
  // From here on both references are present, which the pixel checks rely on when they dereference
  // them.
  if (!first.reference || !second.reference) return what + "written though djpeg refuses a photo";

  const merge::MergedSize merged = merge::mergedSize(size, direction);
  const std::vector<std::uint8_t> file = sink.take(pair);
  std::string fault;
  // Formats are told apart by address, so jpegFormat() and bmpFormat() must return the same object
  // on each call. Any other format is checked as PNG, including one made with its own segment
  // size.
  if (&format == &formats::jpegFormat()) {
    fault = checkJpeg(file, first, second, pair.kind, direction, merged.width, merged.height);
  } else if (pair.kind != JoinKind::Pixels) {
    fault = "not the decoded pixels";
  } else if (&format == &formats::bmpFormat()) {
    fault = checkBmp(file, first, second, size, direction, merged.width, merged.height);
  } else {
    fault = checkPng(file, first, second, size, direction, merged.width, merged.height);  // in segments of any size
  }
  return fault.empty() ? fault : what + fault;
}

}  // namespace orvandi::fuzz
