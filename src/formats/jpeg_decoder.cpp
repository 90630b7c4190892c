// SPDX-License-Identifier: MIT
#include "formats/jpeg_decoder.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <optional>
#include <vector>

#include "formats/jpeg_io.h"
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

bool guardedReadHeader(State* s) {
  if (setjmp(s->errors.jump)) return false;
  s->source.attach(&s->cinfo, *s->file);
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

std::int64_t estimateDecodeBytes(j_decompress_ptr cinfo) {
  std::int64_t bytes = 0;
  if (jpeg_has_multiple_scans(cinfo)) {
    // The whole-picture coefficient buffers, rounded up to whole MCUs.
    for (int c = 0; c < cinfo->num_components; ++c) {
      const jpeg_component_info& comp = cinfo->comp_info[c];
      auto roundUp = [](std::int64_t n, std::int64_t m) { return (n + m - 1) / m * m; };
      bytes += roundUp(comp.width_in_blocks, comp.h_samp_factor) *
               roundUp(comp.height_in_blocks, comp.v_samp_factor) * std::int64_t{sizeof(JBLOCK)};
    }
  }
  // A few rows of blocks of every component, upsampling and colour rows.
  bytes += std::int64_t{cinfo->image_width} * cinfo->num_components * cinfo->max_v_samp_factor * DCTSIZE * 4;
  return bytes + std::int64_t{sizeof(State)};
}

Result<std::unique_ptr<State>> openHeader(const std::string& path) {
  auto s = std::make_unique<State>();
  s->path = path;
  auto file = InputFile::open(path);
  if (!file) return file.error();
  s->file.emplace(std::move(file).value());
  // Its progress monitor is set only while starting.
  if (!s->jpeg.create() || !guardedReadHeader(s.get())) return s->failure("reading JPEG header");
  if (auto decodable = checkDecodable(s->cinfo, path); !decodable) return decodable.error();
  s->header.size = PixelSize{static_cast<int>(s->cinfo.image_width), static_cast<int>(s->cinfo.image_height)};
  s->header.components = s->cinfo.num_components;
  s->header.decodeBytes = estimateDecodeBytes(&s->cinfo);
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

Result<JpegHeader> readJpegHeader(const std::string& path) {
  auto s = openHeader(path);
  if (!s) return s.error();
  return s.value()->header;
}

Result<JpegDecoder> JpegDecoder::open(const std::string& path) {
  auto opened = openHeader(path);
  if (!opened) return opened.error();
  return JpegDecoder(std::move(opened).value());
}

Result<void> JpegDecoder::start(PixelOrder order, const std::function<bool()>& stop) {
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
  const bool started = guardedStart(s);
  cinfo.progress = nullptr;  // `stop` lives no longer than this call
  s->errors.stop = nullptr;
  if (!started) return s->failure("starting JPEG decompression");
  if (s->cmyk) s->cmykRow.resize(std::size_t{cinfo.output_width} * 4);
  return {};
}

JpegDecoder::JpegDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
JpegDecoder::JpegDecoder(JpegDecoder&&) noexcept = default;
JpegDecoder& JpegDecoder::operator=(JpegDecoder&&) noexcept = default;
JpegDecoder::~JpegDecoder() = default;

const JpegHeader& JpegDecoder::header() const { return state_->header; }

Result<void> JpegDecoder::readRows(std::span<std::uint8_t* const> rows) {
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
