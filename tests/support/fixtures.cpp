// SPDX-License-Identifier: MIT
#include "fixtures.h"

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <algorithm>

#include <jpeglib.h>
#include <jerror.h>

namespace orvandi::test {

// Makes JPEG inputs, alters them byte by byte, decodes them with libjpeg as the yardstick and
// reads BMP files back for comparison. A picture goes from makePicture through encodeJpeg to the
// bytes that writeJpeg stores; the functions in hostile find their place by scanning for markers
// and return an altered copy, or write chosen coefficients directly. Both decoding routes, from a
// FILE and from memory in chunks, meet in guardedDecode, where a refusal becomes an empty
// optional. The remaining helpers give tests temporary folders, command output and, on Linux, a
// control group with a memory limit, which make sets up and enter then joins.
Image makePicture(int width, int height, int channels, unsigned seed) {
  Image img{width, height, channels, {}};
  img.pixels.resize(static_cast<std::size_t>(width) * height * channels);
  // Unsigned arithmetic wraps by definition, so the same seed and size give the same pixels on
  // every run.
  unsigned state = seed * 2654435761u + 12345u;
  std::size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a few steps, so the noise comes from bit
        // 16 upwards. It lies in 0 to 23.
        const int noise = static_cast<int>((state >> 16) % 24);
        // The sloped part stays below 220 and the noise adds at most 23, so v is at most 242 and
        // fits a byte. With x = 10, y = 0, c = 1 and seed 1 the slope is (10 * 48 + 53) % 220 =
        // 93.
        const int v = (x * (37 + 11 * c) + y * (23 + 7 * c) + static_cast<int>(seed) * 53) % 220 + noise;
        img.pixels[i++] = static_cast<std::uint8_t>(v);
      }
    }
  }
  return img;
}

std::vector<std::uint8_t> encodeJpeg(const Image& image, const JpegOptions& options) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);  // fixtures are valid; libjpeg exits on a test bug
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = image.channels;
  cinfo.in_color_space = image.channels == 1 ? JCS_GRAYSCALE : image.channels == 4 ? JCS_CMYK : JCS_RGB;
  // This call resets colour space, sampling, quality, marker flags and scan script, and needs
  // in_color_space to be set already. Every option therefore has to be applied after it and before
  // jpeg_start_compress.
  jpeg_set_defaults(&cinfo);
  if (options.ycck) jpeg_set_colorspace(&cinfo, JCS_YCCK);
  // jpeg_set_colorspace turns the Adobe marker on for YCCK, so switching it off has to come after
  // that call.
  if (!options.adobeMarker) cinfo.write_Adobe_marker = FALSE;
  jpeg_set_quality(&cinfo, options.quality, TRUE);
  // Only the first component gets the factors; the chroma components keep their default of 1x1, so
  // 2 and 1 here make a 4:2:2 file. CMYK pictures ignore these two options.
  if (image.channels == 3 || (image.channels == 1 && options.graySampled)) {
    cinfo.comp_info[0].h_samp_factor = options.hSampling;
    cinfo.comp_info[0].v_samp_factor = options.vSampling;
  }
  if (options.coding == Coding::Progressive) jpeg_simple_progression(&cinfo);
  // Declared outside the condition because cinfo.scan_info only points at the array, which has to
  // live until compression is done.
  jpeg_scan_info scans[MAX_COMPONENTS];
  if (options.scanPerComponent) {
    // One scan per component, with all coefficients 0 to 63 at full precision. If progressive
    // coding was chosen too, this script replaces the one jpeg_simple_progression made.
    for (int c = 0; c < cinfo.num_components; ++c) scans[c] = {1, {c}, 0, 63, 0, 0};
    cinfo.scan_info = scans;
    cinfo.num_scans = cinfo.num_components;
  }
  if (options.coding == Coding::Arithmetic) cinfo.arith_code = TRUE;
  cinfo.restart_in_rows = options.restartRows;
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(image.width) * image.channels;
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg takes rows as non-const but only reads them here. jpeg_write_scanlines advances
    // next_scanline, which is what ends the loop.
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // jpeg_mem_dest sets the final buffer and size only when compression finishes, so neither may be
  // read earlier. The buffer comes from malloc and outlives jpeg_destroy_compress, hence the free
  // after the copy.
  std::vector<std::uint8_t> bytes(buffer, buffer + size);
  std::free(buffer);
  return bytes;
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // One check covers both steps, since a stream that did not open also fails the write.
  if (!out) throw std::runtime_error("cannot write " + utf8(path));
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + utf8(path));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> writeJpeg(const std::filesystem::path& path, int width, int height,
                                    unsigned seed, int channels, const JpegOptions& options) {
  auto bytes = encodeJpeg(makePicture(width, height, channels, seed), options);
  writeFile(path, bytes);
  return bytes;
}

// Puts an APP1 segment directly after the start marker, ahead of all the file's own segments. The
// orientation is not checked, so values outside 1 to 8 can be written as well; only the low byte
// is kept.
std::vector<std::uint8_t> withExifOrientation(const std::vector<std::uint8_t>& jpeg, int orientation) {
  // "Exif\0\0", the TIFF header (II, 42, IFD0 at 8), IFD0: one entry, no next IFD.
  std::vector<std::uint8_t> exif{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                                 0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(orientation), 0, 0, 0,
                                 0, 0, 0, 0};
  // A segment's length counts its own two bytes but not the marker: 32 bytes of Exif data give 34,
  // stored as 0x00 0x22.
  const std::size_t length = exif.size() + 2;
  std::vector<std::uint8_t> out;
  out.reserve(jpeg.size() + length + 2);
  for (std::uint8_t b : {std::uint8_t{0xFF}, std::uint8_t{0xD8}, std::uint8_t{0xFF}, std::uint8_t{0xE1},
                         static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)}) {
    out.push_back(b);
  }
  for (std::uint8_t b : exif) out.push_back(b);
  // The first two bytes are left out because the start marker has been written above; the input
  // has to begin with one.
  for (std::size_t i = 2; i < jpeg.size(); ++i) out.push_back(jpeg[i]);
  return out;
}

namespace hostile {

// Returns the offset of the 0xFF of each marker with this code, in file order. It looks at byte
// pairs instead of hopping by segment lengths, so it also finds markers behind entropy-coded data,
// where 0xFF 0x00 is a stuffed data byte and 0xFF 0xFF is fill. Segment payloads are scanned like
// the rest.
std::vector<std::size_t> segments(const std::vector<std::uint8_t>& jpeg, int marker) {
  std::vector<std::size_t> found;
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] != 0xFF || jpeg[i + 1] == 0 || jpeg[i + 1] == 0xFF) continue;
    if (jpeg[i + 1] == marker) found.push_back(i);
    // Together with the loop's own step this passes both marker bytes, so the code is not taken as
    // the start of another pair.
    ++i;
  }
  return found;
}

namespace {

// The length is big-endian and includes its own two bytes, so a segment ends at `at + 2 +
// segmentLength`. The bytes 0 and 67 give 67.
std::size_t segmentLength(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::size_t{b[at + 2]} << 8 | b[at + 3];
}

// Looks for baseline, extended and progressive Huffman frames, in that order. An arithmetic-coded
// file has other frame markers (0xC9, 0xCA) and ends in the throw.
std::size_t frameAt(const std::vector<std::uint8_t>& b) {
  for (int marker : {0xC0, 0xC1, 0xC2}) {
    const auto found = segments(b, marker);
    if (!found.empty()) return found.front();
  }
  throw std::runtime_error("no frame header");
}

// Where the steps of `table` are in the header's DQT segments, and their precision.
std::pair<std::size_t, bool> tableAt(const std::vector<std::uint8_t>& b, int table) {
  // Needs a file with at least one scan, since front() on an empty list is undefined. Tables
  // behind this point, such as those tableBeforeScan puts before a later scan, are not considered.
  const std::size_t firstScan = segments(b, 0xDA).front();
  for (std::size_t at : segments(b, 0xDB)) {
    if (at > firstScan) break;
    const std::size_t end = at + 2 + segmentLength(b, at);
    // One DQT segment may hold several tables, each a byte with precision (high half) and number
    // (low half), then 64 steps of one or two bytes. The first table starts 4 bytes in, after
    // marker and length, and the next one 65 or 129 bytes further on.
    for (std::size_t i = at + 4; i < end;) {
      const bool wide = b[i] >> 4;
      if ((b[i] & 15) == table) return {i + 1, wide};
      i += 1 + (wide ? 128 : 64);
    }
  }
  throw std::runtime_error("no such table");
}

// The length 67 is 2 for itself, 1 for the table byte and 64 for the steps, so `steps` must have
// exactly 64 entries. A number below 16 leaves the high half of the table byte 0, which means
// 8-bit steps.
std::vector<std::uint8_t> dqt(int table, const std::vector<std::uint8_t>& steps) {
  std::vector<std::uint8_t> segment{0xFF, 0xDB, 0, 67, static_cast<std::uint8_t>(table)};
  segment.insert(segment.end(), steps.begin(), steps.end());
  return segment;
}

}  // namespace

std::vector<std::uint8_t> frameTable(std::vector<std::uint8_t> jpeg, int component, int table) {
  const std::size_t at = frameAt(jpeg);
  // The component entries start 10 bytes after the marker (marker 2, length 2, precision 1, height
  // 2, width 2, count 1) and take 3 bytes each, the table number last. For component 1 that is at
  // + 15. The bounds check is against the whole file, so `component` has to exist in the frame.
  jpeg.at(at + 10 + 3 * static_cast<std::size_t>(component) + 2) = static_cast<std::uint8_t>(table);
  return jpeg;
}

std::vector<std::uint8_t> dqtNumber(std::vector<std::uint8_t> jpeg, int table) {
  const std::size_t at = segments(jpeg, 0xDB).at(0);
  // The high half holds the precision and is kept, so `table` must be 0 to 15. Only the first
  // table of the first segment is renumbered; components that name the old number are left as they
  // are.
  jpeg[at + 4] = static_cast<std::uint8_t>((jpeg[at + 4] & 0xF0) | table);
  return jpeg;
}

// Changes one step in place, by its zigzag position 0 to 63. Only the low byte of `value` is
// stored, so steps above 255 need wideStep.
std::vector<std::uint8_t> step(std::vector<std::uint8_t> jpeg, int table, int zigzag, int value) {
  const auto [at, wide] = tableAt(jpeg, table);
  if (wide) throw std::runtime_error("a 16-bit table");
  jpeg[at + static_cast<std::size_t>(zigzag)] = static_cast<std::uint8_t>(value);
  return jpeg;
}

std::vector<std::uint8_t> wideStep(const std::vector<std::uint8_t>& jpeg, int table, int zigzag, int value) {
  // Every DQT of the header rewritten as one segment of 16-bit tables.
  const std::size_t firstScan = segments(jpeg, 0xDA).front();
  std::vector<std::uint8_t> body;
  std::vector<std::pair<std::size_t, std::size_t>> cut;  // the old segments
  for (std::size_t at : segments(jpeg, 0xDB)) {
    if (at > firstScan) break;
    const std::size_t end = at + 2 + segmentLength(jpeg, at);
    cut.emplace_back(at, end);
    // The stride of 65 assumes 8-bit tables in the source: one table byte and 64 steps. Each
    // becomes 129 bytes in the new segment.
    for (std::size_t i = at + 4; i < end; i += 65) {
      const int no = jpeg[i] & 15;
      body.push_back(static_cast<std::uint8_t>(0x10 | no));
      for (int k = 0; k < 64; ++k) {
        const int v = no == table && k == zigzag ? value : jpeg[i + 1 + static_cast<std::size_t>(k)];
        // 16-bit steps are stored high byte first: 300 becomes 0x01 0x2C.
        body.push_back(static_cast<std::uint8_t>(v >> 8));
        body.push_back(static_cast<std::uint8_t>(v));
      }
    }
  }
  // The new segment takes the place of the first old one, so the header needs at least one DQT
  // before the first scan.
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut.front().first));
  const std::size_t length = body.size() + 2;
  out.insert(out.end(), {0xFF, 0xDB, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  out.insert(out.end(), body.begin(), body.end());
  // Copies what lay between the old segments and, after the last of them, the rest of the file.
  // Each piece runs from the end of one cut to the start of the next.
  for (std::size_t s = 0; s < cut.size(); ++s) {
    const std::size_t from = cut[s].second, to = s + 1 < cut.size() ? cut[s + 1].first : jpeg.size();
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(from), jpeg.begin() + static_cast<std::ptrdiff_t>(to));
  }
  // A baseline frame may only use 8-bit tables, so the frame is marked as extended sequential. The
  // marker is looked up anew because the larger tables have shifted it.
  out[frameAt(out) + 1] = 0xC1;
  return out;
}

// Returns the 64 steps in the zigzag order of the file, the same order that withTable and
// tableBeforeScan take.
std::vector<std::uint8_t> tableOf(const std::vector<std::uint8_t>& jpeg, int table) {
  const auto [at, wide] = tableAt(jpeg, table);
  if (wide) throw std::runtime_error("a 16-bit table");
  return {jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.begin() + static_cast<std::ptrdiff_t>(at) + 64};
}

std::vector<std::uint8_t> withTable(std::vector<std::uint8_t> jpeg, int table, const std::vector<std::uint8_t>& steps) {
  const auto [at, wide] = tableAt(jpeg, table);
  if (wide) throw std::runtime_error("a 16-bit table");
  // Overwrites as many bytes as `steps` has, so it may have 64 at most; more would run into
  // whatever follows the table.
  std::copy(steps.begin(), steps.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
  return jpeg;
}

// Defines a table again directly before the scan with this index, counted from 0; an index past
// the last scan throws. Before scan 0 the new table comes after the header's own and so replaces
// it for the whole picture.
std::vector<std::uint8_t> tableBeforeScan(const std::vector<std::uint8_t>& jpeg, std::size_t scan, int table,
                                          const std::vector<std::uint8_t>& steps) {
  const std::size_t at = segments(jpeg, 0xDA).at(scan);
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
  const auto segment = dqt(table, steps);
  out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
  return out;
}

std::vector<std::uint8_t> extendedFrame(std::vector<std::uint8_t> jpeg) {
  jpeg[frameAt(jpeg) + 1] = 0xC1;
  return jpeg;
}

// Closes the file with an end marker, so it is complete in form but has only the first `scan`
// scans. Tables written ahead of the dropped scan stay in place.
std::vector<std::uint8_t> cutBeforeScan(const std::vector<std::uint8_t>& jpeg, std::size_t scan) {
  const std::size_t at = segments(jpeg, 0xDA).at(scan);
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// Stores quantised coefficients as given, with no colour conversion or DCT in between, so a test
// can pick values that no pixels would lead to. `picture.value` is asked once for each coefficient
// of each real block.
std::vector<std::uint8_t> fromCoefficients(const Coefficients& picture) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);  // fixtures are valid; libjpeg exits on a test bug
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  const int n = static_cast<int>(picture.sampling.size());
  cinfo.image_width = static_cast<JDIMENSION>(picture.width);
  cinfo.image_height = static_cast<JDIMENSION>(picture.height);
  cinfo.input_components = n;
  cinfo.in_color_space = n == 3 ? JCS_YCbCr : n == 1 ? JCS_GRAYSCALE : JCS_UNKNOWN;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, picture.quality, TRUE);
  int maxH = 1, maxV = 1;
  for (int c = 0; c < n; ++c) {
    cinfo.comp_info[c].h_samp_factor = picture.sampling[c].first;
    cinfo.comp_info[c].v_samp_factor = picture.sampling[c].second;
    maxH = std::max(maxH, picture.sampling[c].first);
    maxV = std::max(maxV, picture.sampling[c].second);
  }
  if (picture.progressive) jpeg_simple_progression(&cinfo);
  jpeg_scan_info scans[MAX_COMPONENTS];
  if (picture.scanPerComponent) {
    for (int c = 0; c < n; ++c) scans[c] = {1, {c}, 0, 63, 0, 0};
    cinfo.scan_info = scans;
    cinfo.num_scans = n;
  }
  jvirt_barray_ptr arrays[MAX_COMPONENTS];
  std::vector<std::pair<JDIMENSION, JDIMENSION>> blocks;
  for (int c = 0; c < n; ++c) {
    const int h = picture.sampling[c].first, v = picture.sampling[c].second;
    // The component's size in blocks, rounded up. A width of 17 with maxH = 2 gives (34 + 15) / 16
    // = 3 blocks for h = 2 and (17 + 15) / 16 = 2 for h = 1.
    const auto wide = static_cast<JDIMENSION>((picture.width * h + maxH * 8 - 1) / (maxH * 8));
    const auto tall = static_cast<JDIMENSION>((picture.height * v + maxV * 8 - 1) / (maxV * 8));
    blocks.emplace_back(wide, tall);
    // The array is rounded up to whole multiples of the sampling factors, as interleaved scans
    // need: 3 blocks with h = 2 become 4. TRUE asks for zeroed memory, which is what the padding
    // blocks keep, since the loop below fills only the real ones.
    arrays[c] = (*cinfo.mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, TRUE,
                                                  (wide + h - 1) / h * h, (tall + v - 1) / v * v,
                                                  static_cast<JDIMENSION>(v));
  }
  // The arrays have to be requested before this call, which makes them real, and can be filled
  // only after it. The coefficients are not encoded until jpeg_finish_compress, so filling them in
  // between is in time.
  jpeg_write_coefficients(&cinfo, arrays);
  for (int c = 0; c < n; ++c) {
    for (JDIMENSION y = 0; y < blocks[c].second; ++y) {
      JBLOCKROW row = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c], y, 1, TRUE)[0];
      for (JDIMENSION x = 0; x < blocks[c].first; ++x) {
        for (int k = 0; k < DCTSIZE2; ++k) {
          // libjpeg keeps a block in natural order, row by row, so k is not the zigzag position
          // that step and wideStep count in.
          row[x][k] = static_cast<JCOEF>(picture.value(c, static_cast<int>(x), static_cast<int>(y), k));
        }
      }
    }
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> bytes(buffer, buffer + size);
  std::free(buffer);
  return bytes;
}

}  // namespace hostile

namespace {

// The warnings that leave the pixels as the encoder meant them, which the
// engine lets through as djpeg decodes through them.
bool harmlessWarning(int code) {
  return code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM || code == JWRN_NOT_SEQUENTIAL;
}

// `pub` has to stay the first member: libjpeg knows only the jpeg_error_mgr, and oracleBail casts
// that pointer back to reach `jump`.
struct OracleError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return. The jump lands in guardedDecode, which has to
// be still running.
[[noreturn]] void oracleBail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<OracleError*>(cinfo->err)->jump, 1); }

void oracleMessage(j_common_ptr cinfo, int level) {
  // Warnings come with level -1, trace messages with 0 and up. A warning outside the harmless ones
  // ends the decode like an error, and nothing is printed.
  if (level < 0 && !harmlessWarning(cinfo->err->msg_code)) oracleBail(cinfo);
}

// Hands out the next piece of the input. With 10 bytes and a chunk of 4 the calls give 4, 4 and 2
// bytes, then a warning and a made-up end marker. The oracle stops at that warning; a decoder
// whose error handler goes on reads the marker and ends there. The cast needs `pub` at the start
// of MemorySource.
boolean fillChunk(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<MemorySource*>(cinfo->src);
  const std::size_t n = std::min(src->chunk, src->bytes->size() - src->offset);
  if (n == 0) {
    if (src->offset == 0) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    src->pub.bytes_in_buffer = 2;
  } else {
    // Each refill overwrites the one before, so a decoder that kept a pointer into an earlier
    // chunk would read changed bytes.
    std::copy_n(src->bytes->data() + src->offset, n, src->buffer.data());
    src->offset += n;
    src->pub.bytes_in_buffer = n;
  }
  src->pub.next_input_byte = src->buffer.data();
  return TRUE;
}

// A skip may reach over several chunks. To skip 100 with 30 left and chunks of 64, it drops 30,
// then 64, and moves 6 into the third. Past the end fillChunk still gives 2 bytes a call, so the
// loop ends.
void skipChunk(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr* src = cinfo->src;
  if (count <= 0) return;
  while (count > static_cast<long>(src->bytes_in_buffer)) {
    count -= static_cast<long>(src->bytes_in_buffer);
    fillChunk(cinfo);
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void noSourceStep(j_decompress_ptr) {}

// Keeps what a decode allocates in the caller's frame, so it survives the longjmp and is released
// by the destructor. `cinfo` points into `err`, so the object must not be moved once a decode has
// begun.
struct OracleDecode {
  jpeg_decompress_struct cinfo{};
  OracleError err{};
  bool created = false;
  Image image;
  std::vector<JSAMPLE> grayRow;
  ~OracleDecode() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// The one setjmp; its only local is the pointer, so the longjmp of a
// refusal skips no destructor.
bool guardedDecode(OracleDecode* d, FILE* file, MemorySource* chunks) {
  if (setjmp(d->err.jump)) return false;
  jpeg_decompress_struct& cinfo = d->cinfo;
  // The handlers have to be in place before jpeg_create_decompress, which can itself report an
  // error through them.
  cinfo.err = jpeg_std_error(&d->err.pub);
  d->err.pub.error_exit = oracleBail;
  d->err.pub.emit_message = oracleMessage;
  jpeg_create_decompress(&cinfo);
  d->created = true;
  if (file) {
    jpeg_stdio_src(&cinfo, file);
  } else {
    // Set only now because jpeg_create_decompress clears the struct, the source pointer included.
    cinfo.src = &chunks->pub;
  }
  jpeg_read_header(&cinfo, TRUE);
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  const bool gray = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  // Gray is read as gray and tripled below, so its result has 3 channels too. YCCK comes out as
  // CMYK and stays so; referenceBgr turns it into colours.
  cinfo.out_color_space = cmyk ? JCS_CMYK : gray ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_start_decompress(&cinfo);
  d->image.width = static_cast<int>(cinfo.output_width);
  d->image.height = static_cast<int>(cinfo.output_height);
  d->image.channels = cmyk ? 4 : 3;
  const std::size_t stride = std::size_t{cinfo.output_width} * d->image.channels;
  d->image.pixels.resize(stride * cinfo.output_height);
  d->grayRow.resize(cinfo.output_width);
  while (cinfo.output_scanline < cinfo.output_height) {
    std::uint8_t* out = d->image.pixels.data() + stride * cinfo.output_scanline;
    JSAMPROW row = gray ? d->grayRow.data() : out;
    jpeg_read_scanlines(&cinfo, &row, 1);
    if (gray) {
      for (std::size_t x = 0; x < d->grayRow.size(); ++x) std::fill_n(out + 3 * x, 3, d->grayRow[x]);
    }
  }
  // Reads on to the end marker, so damage behind the last row can still refuse a picture whose
  // rows have all been read.
  jpeg_finish_decompress(&cinfo);
  return true;
}

#ifdef _WIN32
FILE* openForReading(const std::filesystem::path& path) { return ::_wfopen(path.c_str(), L"rb"); }
#else
FILE* openForReading(const std::filesystem::path& path) { return std::fopen(path.c_str(), "rb"); }
#endif

}  // namespace

// The file stays open, and closing it is up to the caller. The explicit move is needed because a
// member is not moved on return by itself.
std::optional<Image> decodeAsDjpeg(FILE* file) {
  OracleDecode d;
  if (!guardedDecode(&d, file, nullptr)) return std::nullopt;
  return std::move(d.image);
}

std::optional<Image> decodeAsDjpeg(const std::filesystem::path& path) {
  FILE* file = openForReading(path);
  // A file that cannot be opened throws, so an empty result means that the decoder refused the
  // contents.
  if (!file) throw std::runtime_error("cannot open " + utf8(path));
  auto image = decodeAsDjpeg(file);
  std::fclose(file);
  return image;
}

namespace {

void prepareSource(MemorySource& source, const std::vector<std::uint8_t>& bytes, std::size_t chunk) {
  // Only the address is kept: the vector must outlive the decode and not change during it.
  source.bytes = &bytes;
  source.offset = 0;
  source.chunk = chunk;
  // At least 2 bytes even for a chunk of 1, as fillChunk may have to store the made-up end marker.
  source.buffer.resize(std::max<std::size_t>(chunk, 2));
  source.pub.init_source = noSourceStep;
  source.pub.fill_input_buffer = fillChunk;
  source.pub.skip_input_data = skipChunk;
  source.pub.resync_to_restart = jpeg_resync_to_restart;
  source.pub.term_source = noSourceStep;
  source.pub.next_input_byte = nullptr;
  // With no bytes at hand, the first read goes straight to fillChunk.
  source.pub.bytes_in_buffer = 0;
}

}  // namespace

std::optional<Image> decodeInChunks(const std::vector<std::uint8_t>& bytes, std::size_t chunk) {
  MemorySource src;
  prepareSource(src, bytes, chunk);
  OracleDecode d;
  if (!guardedDecode(&d, nullptr, &src)) return std::nullopt;
  return std::move(d.image);
}

// To be called after jpeg_create_decompress, which would clear the pointer set here, and before
// the header is read. Both `source` and `bytes` have to outlive the decode.
void readFromMemory(j_decompress_ptr cinfo, MemorySource& source, const std::vector<std::uint8_t>& bytes,
                    std::size_t chunk) {
  prepareSource(source, bytes, chunk);
  cinfo->src = &source.pub;
}

Image decodeReference(const std::filesystem::path& path) {
  auto img = decodeAsDjpeg(path);
  if (!img) throw std::runtime_error("djpeg's read refuses " + utf8(path));
  return *std::move(img);
}

void referenceBgr(const Image& reference, int x, int y, std::uint8_t out[3]) {
  const std::uint8_t* p = reference.at(x, y);
  if (reference.channels == 3) {
    std::copy(p, p + 3, out);
    return;
  }
  // Multiplies with rounding, taking 255 as no ink: 200 and 128 give (25600 + 127) / 255 = 100.
  // The channels come as C, M, Y, K, so blue is made from p[2] and red from p[0].
  auto mul = [](int a, int b) { return static_cast<std::uint8_t>((a * b + 127) / 255); };
  out[0] = mul(p[2], p[3]);
  out[1] = mul(p[1], p[3]);
  out[2] = mul(p[0], p[3]);
}

namespace {

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // The top byte is widened before its shift, since 128 or more shifted by 24 does not fit a
  // signed int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

}  // namespace

// Checks the header strictly and gives the first mismatch in `fault`; only a file that cannot be
// read throws. Rows come back top down and without padding.
Bmp readBmp(const std::filesystem::path& path) {
  Bmp bmp;
  const auto b = readFile(path);
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') {
    bmp.fault = "no BMP header";
    return bmp;
  }
  const auto width = static_cast<std::int32_t>(le32(b, 18));
  const auto height = static_cast<std::int32_t>(le32(b, 22));
  // Rows are padded to a multiple of 4 bytes: a width of 5 gives 15 bytes and a stride of 16.
  const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
  const std::size_t image = stride * static_cast<std::size_t>(height);
  auto check = [&](bool ok, const char* what) {
    if (!ok && bmp.fault.empty()) bmp.fault = what;
  };
  check(le32(b, 2) == b.size(), "bfSize is not the file size");
  check(le32(b, 6) == 0, "reserved fields are not 0");
  check(le32(b, 10) == 54, "bfOffBits is not 54");
  check(le32(b, 14) == 40, "biSize is not 40");
  check(width > 0 && height > 0, "width or height not positive");
  check(le16(b, 26) == 1 && le16(b, 28) == 24, "not 1 plane of 24 bits");
  check(le32(b, 30) == 0, "not BI_RGB");
  check(le32(b, 34) == image, "biSizeImage is not stride x height");
  check(le32(b, 38) == 3780 && le32(b, 42) == 3780, "not 96 dpi");
  check(le32(b, 46) == 0 && le32(b, 50) == 0, "colour counts are not 0");
  check(b.size() == 54 + image, "the file is not header + rows");
  // Past this point both sizes are positive and the file is exactly header plus rows, which the
  // copying below relies on to stay inside `b`.
  if (!bmp.fault.empty()) return bmp;
  bmp.width = width;
  bmp.height = height;
  bmp.bgr.resize(static_cast<std::size_t>(width) * 3 * height);
  for (int y = 0; y < height; ++y) {
    // The file keeps the bottom row first: with a height of 3, row 0 of the picture is the third
    // one stored.
    const std::uint8_t* row = b.data() + 54 + (height - 1 - y) * stride;
    std::copy(row, row + width * 3, bmp.bgr.begin() + static_cast<std::ptrdiff_t>(y) * width * 3);
    for (std::size_t pad = static_cast<std::size_t>(width) * 3; pad < stride; ++pad) check(row[pad] == 0, "padding is not zero");
  }
  return bmp;
}

std::filesystem::path u8(std::string_view utf8) {
  // The char8_t string makes the path read its bytes as UTF-8; from plain char, Windows would use
  // the system's code page.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

TempDir::TempDir() {
#ifdef _WIN32
  // No mkdtemp: a random name, made only if it is new.
  std::random_device device;
  for (int attempt = 0; path_.empty(); ++attempt) {
    if (attempt == 100) throw std::runtime_error("cannot make a temporary folder");
    auto candidate = std::filesystem::temp_directory_path() / ("orvandi-test-" + std::to_string(device()));
    // create_directory returns false if the folder exists already, so a name in use is never taken
    // over and the loop tries another.
    if (std::filesystem::create_directory(candidate)) path_ = candidate;
  }
#else
  // mkdtemp writes the chosen name over the X's, so it needs a string of its own to change.
  std::string pattern = (std::filesystem::temp_directory_path() / "orvandi-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // Without its owner's permissions the folder could not be emptied, so they are given back first.
  // Errors go to `ec` because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> commandOutput(const std::string& command) {
#ifdef _WIN32
  (void)command;
  return std::nullopt;
#else
  std::FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // A command that fails gives no result, even if it has printed something.
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
#endif
}

std::string shellQuoted(const std::filesystem::path& path) {
  std::string quoted = "'";
  for (const char c : utf8(path)) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

bool underWine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and that of Windows does not.
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

// The number is not padded, so in the order of listNames a10.jpg comes before a2.jpg.
std::string numbered(const char* stem, std::size_t i, const char* extension) {
  std::string name = stem;
  name += std::to_string(i);
  name += extension;
  return name;
}

std::vector<std::string> listNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(utf8(e.path().filename()));
  // A directory is iterated in no set order, so sorting is what makes two listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

#ifdef __linux__
namespace {

// Reads to the end without asking for a size, which files in /proc give as 0. A file that cannot
// be opened gives an empty text.
std::string wholeText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool writeText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The value goes out in one write, since a control file takes each write as a whole request, and
  // its refusal shows up as a failed write.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// Where the hierarchy with `controller` (v1), or the unified one (v2:
// controller empty), is mounted, with the group that the mount shows at its
// root, from /proc/self/mountinfo.
std::optional<std::pair<std::string, std::string>> mountOf(const std::string& controller) {
  std::istringstream lines(wholeText("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    auto dash = std::find(f.begin(), f.end(), "-");
    // The number of fields before the dash varies, so the later ones are counted from it: type,
    // source, options. Fields 3 and 4, the root and the mount point, have fixed places.
    if (f.size() < 5 || f.end() - dash < 4) continue;
    const std::string& type = dash[1];
    if (controller.empty() ? type != "cgroup2" : type != "cgroup") continue;
    // The commas around both sides make only a whole name match. The options of a v1 mount list
    // its controllers, as in rw,memory.
    if (!controller.empty() && ("," + dash[3] + ",").find("," + controller + ",") == std::string::npos) continue;
    return std::pair{f[3], f[4]};
  }
  return std::nullopt;
}

}  // namespace

std::optional<MemoryGroup> MemoryGroup::make(std::int64_t limit, std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root to make a control group";
    return std::nullopt;
  }
  std::istringstream lines(wholeText("/proc/self/cgroup"));
  std::string v1, v2;
  bool haveV2 = false;
  for (std::string line; std::getline(lines, line);) {
    // A line reads like 4:memory:/user.slice, where a = 1 and b = 8, so the group is /user.slice.
    // The unified hierarchy has number 0 and no controllers.
    const std::size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
    if (controllers.find(",memory,") != std::string::npos) v1 = line.substr(b + 1);
    if (line.starts_with("0::")) {
      v2 = line.substr(3);
      haveV2 = true;
    }
  }
  const std::string name = "/orvandi-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device()());
  const auto below = [](const std::pair<std::string, std::string>& mount, std::string group) {
    // Inside a container the mount may show only a part of the tree. With the root /box and the
    // group /box/job, what is left below the mount point is /job.
    if (mount.first != "/" && group.starts_with(mount.first)) group = group.substr(mount.first.size());
    if (group == "/") group.clear();
    return mount.second + group;
  };
  std::string folder, limitFile;
  // A v1 memory controller comes first even if a unified hierarchy is there too, because a
  // controller bound to v1 is not available in v2.
  if (!v1.empty()) {
    const auto mount = mountOf("memory");
    if (!mount) {
      *why = "the memory controller is not mounted";
      return std::nullopt;
    }
    folder = below(*mount, v1) + name;
    limitFile = folder + "/memory.limit_in_bytes";
  } else if (haveV2) {
    const auto mount = mountOf("");
    if (!mount) {
      *why = "no cgroup2 file system is mounted";
      return std::nullopt;
    }
    // In v2 a child gets memory.max only if its parent lists the memory controller in
    // cgroup.subtree_control, so it is switched on there before the child is made.
    const std::string parent = below(*mount, v2);
    if (wholeText(parent + "/cgroup.controllers").find("memory") == std::string::npos ||
        (wholeText(parent + "/cgroup.subtree_control").find("memory") == std::string::npos &&
         !writeText(parent + "/cgroup.subtree_control", "+memory"))) {
      *why = "the memory controller cannot be given to a group below " + parent;
      return std::nullopt;
    }
    folder = parent + name;
    limitFile = folder + "/memory.max";
  } else {
    *why = "no control groups";
    return std::nullopt;
  }
  if (::mkdir(folder.c_str(), 0755) != 0) {
    *why = "cannot make " + folder + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Made before the limit is set, so that the destructor removes the new folder if setting it
  // fails.
  MemoryGroup group(folder);
  if (!writeText(limitFile, std::to_string(limit))) {
    *why = "cannot limit " + folder;
    return std::nullopt;
  }
  return group;
}

MemoryGroup::~MemoryGroup() {
  // The kernel's files in the folder go with it, so rmdir is enough, but it works only once no
  // process is left in the group.
  if (!folder_.empty()) ::rmdir(folder_.c_str());
}

// Moves the calling process alone. Children it starts afterwards begin in the group, while those
// already running stay where they are.
bool MemoryGroup::enter() const {
  const int fd = ::open(procs_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, "0", 1) == 1;  // "0": the writer itself
  return ::close(fd) == 0 && written;
}
#endif

}  // namespace orvandi::test
