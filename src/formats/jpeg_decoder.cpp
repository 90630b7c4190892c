// SPDX-License-Identifier: MIT
#include "formats/jpeg_decoder.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "formats/jpeg_io.h"
#include "formats/orientation.h"
#include "platform/input_file.h"

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace orvandi::formats {

using platform::InputFile;
struct JpegDecoder::State {
  JpegDecompressor jpeg;
  jpeg_decompress_struct& cinfo = jpeg.cinfo;
  JpegErrors& errors = jpeg.errors;  // its `stop` is asked while start() reads the scans
  std::optional<InputFile> file;
  JpegFileSource source{};  // 4096 bytes at a time, as djpeg reads
  bool cmyk = false;
  PixelOrder order = PixelOrder::Bgr;
  JpegHeader header;
  std::vector<std::uint8_t> cmykRow;
  std::string path;
  int turn = 1;                     // the orientation the rows are turned by
  std::vector<std::uint8_t> whole;  // the whole decoded picture, where the turn needs it
  std::vector<std::uint8_t> storedRow;  // a row being mirrored
  int shownRows = 0;                // rows handed out of `whole`
  int reduction = 1;                // the picture decoded at 1 / reduction of its size
  PixelSize decoded;                // the size of the rows libjpeg gives (stored, reduced)

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Error failure(const char* step) const {
    Error error = jpegFailure(errors, source.readError, path, step);
    if (!source.readError && error.cause == Cause::None) error.jpeg = jpegFault(errors, cinfo);
    return error;
  }
};

namespace {

using State = JpegDecoder::State;

// Each setjmp lives in a function of its own whose only local is the State
// pointer, so a longjmp out of libjpeg skips no destructor.

bool guardedReadHeader(State* s, bool keepMarkers) {
  if (setjmp(s->errors.jump)) return false;
  s->source.attach(&s->cinfo, *s->file);
  jpeg_save_markers(&s->cinfo, JPEG_APP0 + 1, 0xffff);  // for EXIF's orientation
  if (keepMarkers) {
    jpeg_save_markers(&s->cinfo, JPEG_APP0 + 2, 0xffff);
    jpeg_save_markers(&s->cinfo, JPEG_COM, 0xffff);
  }
  jpeg_read_header(&s->cinfo, TRUE);
  return true;
}

bool guardedStart(State* s) {
  if (setjmp(s->errors.jump)) return false;
  jpeg_start_decompress(&s->cinfo);
  return true;
}

bool guardedRead(State* s, JSAMPARRAY rows, JDIMENSION first, JDIMENSION end) {
  if (setjmp(s->errors.jump)) return false;
  while (s->cinfo.output_scanline < end) {
    jpeg_read_scanlines(&s->cinfo, rows + (s->cinfo.output_scanline - first),
                        end - s->cinfo.output_scanline);
  }
  return true;
}

// Reads on to the end marker, where the last warnings of a damaged file come.
bool guardedFinish(State* s) {
  if (setjmp(s->errors.jump)) return false;
  jpeg_finish_decompress(&s->cinfo);
  return true;
}

std::int64_t estimateDecodeBytes(j_decompress_ptr cinfo, const JpegHeader& header) {
  // The whole-picture coefficient buffers of a multi-scan picture.
  std::int64_t bytes = header.multiScan ? coefficientBytes(header) : 0;
  // A few rows of blocks of every component, upsampling and colour rows.
  bytes += std::int64_t{cinfo->image_width} * cinfo->num_components * cinfo->max_v_samp_factor * DCTSIZE * 4;
  return bytes + std::int64_t{sizeof(State)};
}

Result<std::unique_ptr<State>> openHeader(const std::string& path, bool keepMarkers = false) {
  auto s = std::make_unique<State>();
  s->path = path;
  auto file = InputFile::open(path);
  if (!file) return file.error();
  s->file.emplace(std::move(file).value());
  // Its progress monitor is set only while starting.
  if (!s->jpeg.create() || !guardedReadHeader(s.get(), keepMarkers)) return s->failure("reading JPEG header");
  if (auto decodable = checkDecodable(s->cinfo, path); !decodable) return decodable.error();
  s->header.size = PixelSize{static_cast<int>(s->cinfo.image_width), static_cast<int>(s->cinfo.image_height)};
  s->header.components = s->cinfo.num_components;
  s->header.coding = jpegCoding(s->cinfo);
  s->header.multiScan = jpeg_has_multiple_scans(&s->cinfo);
  s->header.decodeBytes = estimateDecodeBytes(&s->cinfo, s->header);
  s->header.orientation = savedOrientation(s->cinfo);
  if (s->header.orientation >= 3) {
    s->header.turnBytes = std::int64_t{s->header.size.width} * s->header.size.height * 3;
  }
  return s;
}

// R = C * K / 255 and so on, as djpeg converts every CMYK picture: the
// values as Adobe's programs store them.
void cmykToPixels(const std::uint8_t* cmyk, std::uint8_t* out, JDIMENSION width, PixelOrder order) {
  auto mul = [](unsigned a, unsigned b) {
    return static_cast<std::uint8_t>((a * b + 127) / 255);  // a * b / 255, rounded
  };
  const int r = order == PixelOrder::Bgr ? 2 : 0, b = 2 - r;
  for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, out += 3) {
    out[r] = mul(cmyk[0], cmyk[3]);
    out[1] = mul(cmyk[1], cmyk[3]);
    out[b] = mul(cmyk[2], cmyk[3]);
  }
}

}  // namespace

PixelSize JpegHeader::shownSize() const { return formats::shownSize(size, orientation); }

std::int64_t coefficientBytes(const JpegHeader& header) {
  // As libjpeg lays the components out (jdinput.c): each component's blocks
  // cover its share of the picture, and its array is whole MCUs.
  auto divUp = [](std::int64_t n, std::int64_t d) { return (n + d - 1) / d; };
  const JpegCoding& coding = header.coding;
  std::int64_t bytes = 0;
  for (int c = 0; c < header.components && c < static_cast<int>(coding.component.size()); ++c) {
    const JpegCoding::Component& comp = coding.component[c];
    const std::int64_t wide = divUp(std::int64_t{header.size.width} * comp.h, std::int64_t{coding.maxH} * DCTSIZE);
    const std::int64_t tall = divUp(std::int64_t{header.size.height} * comp.v, std::int64_t{coding.maxV} * DCTSIZE);
    bytes += divUp(wide, comp.h) * comp.h * divUp(tall, comp.v) * comp.v * std::int64_t{sizeof(JBLOCK)};
  }
  return bytes;
}

Result<JpegHeader> readJpegHeader(const std::string& path) {
  auto s = openHeader(path);
  if (!s) return s.error();
  return s.value()->header;
}

Result<JpegDecoder> JpegDecoder::open(const std::string& path, bool keepMarkers) {
  auto opened = openHeader(path, keepMarkers);
  if (!opened) return opened.error();
  return JpegDecoder(std::move(opened).value());
}

Result<void> JpegDecoder::start(PixelOrder order, const std::function<bool()>& stop, Orientation how,
                                int reduction) {
  State* s = state_.get();
  s->reduction = reduction == 2 || reduction == 4 || reduction == 8 ? reduction : 1;
  if (auto started = startStored(order, stop); !started) return started;
  if (how == Orientation::Stored || s->header.orientation == 1) return {};
  s->turn = s->header.orientation;
  const std::size_t stride = std::size_t{s->cinfo.output_width} * 3;
  try {
    if (s->turn == 2) {
      s->storedRow.resize(stride);
      return {};
    }
    s->whole.resize(stride * s->cinfo.output_height);
  } catch (const std::bad_alloc&) {
    return Error{s->path, "decoding JPEG data", "not enough memory to turn the picture", Cause::OutOfMemory};
  }
  // The whole picture, a few rows at a time, asking `stop` between them.
  constexpr JDIMENSION kRowsAtOnce = 16;
  std::vector<std::uint8_t*> rows(kRowsAtOnce);
  while (s->cinfo.output_scanline < s->cinfo.output_height) {
    if (stop && stop()) return Error{s->path, "decoding JPEG data", "stopped", Cause::Stopped};
    const JDIMENSION first = s->cinfo.output_scanline;
    const JDIMENSION n = std::min(kRowsAtOnce, s->cinfo.output_height - first);
    for (JDIMENSION i = 0; i < n; ++i) rows[i] = s->whole.data() + (first + i) * stride;
    if (auto read = readStored({rows.data(), n}); !read) return read;
  }
  return {};
}

PixelSize JpegDecoder::rowsSize() const {
  const PixelSize stored = state_->decoded.width > 0 ? state_->decoded : state_->header.size;
  return shownSize(stored, state_->turn);
}

PixelSize reducedSize(PixelSize size, int reduction) {
  return {(size.width + reduction - 1) / reduction, (size.height + reduction - 1) / reduction};
}

Result<void> JpegDecoder::startStored(PixelOrder order, const std::function<bool()>& stop) {
  State* s = state_.get();
  auto& cinfo = s->cinfo;
  if (stop) {
    s->errors.stop = &stop;
    s->errors.watchProgress(reinterpret_cast<j_common_ptr>(&cinfo));
  }
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    cinfo.out_color_space = JCS_CMYK;
    s->cmyk = true;
    s->order = order;
  } else {
    cinfo.out_color_space = order == PixelOrder::Bgr ? JCS_EXT_BGR : JCS_EXT_RGB;  // grayscale too
  }
  cinfo.scale_num = 1;
  cinfo.scale_denom = static_cast<unsigned>(s->reduction);
  const bool started = guardedStart(s);
  cinfo.progress = nullptr;  // `stop` lives no longer than this call
  s->errors.stop = nullptr;
  if (!started) return s->failure("starting JPEG decompression");
  if (s->cmyk) s->cmykRow.resize(std::size_t{cinfo.output_width} * 4);
  s->decoded = {static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height)};
  return {};
}

JpegDecoder::JpegDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
JpegDecoder::JpegDecoder(JpegDecoder&&) noexcept = default;
JpegDecoder& JpegDecoder::operator=(JpegDecoder&&) noexcept = default;
JpegDecoder::~JpegDecoder() = default;

const JpegHeader& JpegDecoder::header() const { return state_->header; }

const jpeg_decompress_struct& JpegDecoder::decompressor() const { return state_->cinfo; }

Result<void> JpegDecoder::readRows(std::span<std::uint8_t* const> rows) {
  State* s = state_.get();
  if (s->turn == 1) return readStored(rows);
  if (s->turn == 2) {
    // Each row mirrored as it comes.
    const std::size_t width = s->cinfo.output_width;
    for (std::uint8_t* row : rows) {
      std::uint8_t* stored = s->storedRow.data();
      if (auto read = readStored({&stored, 1}); !read) return read;
      for (std::size_t x = 0; x < width; ++x) std::memcpy(row + 3 * x, stored + 3 * (width - 1 - x), 3);
    }
    return {};
  }
  const PixelSize shown = rowsSize();
  if (rows.size() > static_cast<std::size_t>(shown.height - s->shownRows)) {
    return Error{s->path, "decoding JPEG data", "more rows asked for than the picture has"};
  }
  for (std::uint8_t* row : rows) {
    shownRow(s->whole.data(), std::size_t{s->cinfo.output_width} * 3, s->decoded, s->turn, s->shownRows++, row);
  }
  if (s->shownRows == shown.height) std::vector<std::uint8_t>().swap(s->whole);  // its memory goes now
  return {};
}

Result<void> JpegDecoder::readStored(std::span<std::uint8_t* const> rows) {
  State* s = state_.get();
  const JDIMENSION first = s->cinfo.output_scanline;
  if (rows.size() > s->cinfo.output_height - first) {
    return Error{s->path, "decoding JPEG data", "more rows asked for than the picture has"};
  }
  const auto end = static_cast<JDIMENSION>(first + rows.size());
  if (!s->cmyk) {
    if (!guardedRead(s, const_cast<JSAMPARRAY>(rows.data()), first, end)) {
      return s->failure("decoding JPEG data");
    }
  } else {
    JSAMPROW scratch = s->cmykRow.data();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const JDIMENSION line = s->cinfo.output_scanline;
      if (!guardedRead(s, &scratch, line, line + 1)) return s->failure("decoding JPEG data");
      cmykToPixels(scratch, rows[i], s->cinfo.output_width, s->order);
    }
  }
  if (s->cinfo.output_scanline == s->cinfo.output_height && !rows.empty() && !guardedFinish(s)) {
    return s->failure("decoding JPEG data");
  }
  return {};
}

}  // namespace orvandi::formats
