#include "platform/jpeg_decoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace orvandi::platform {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

bool damagesPixels(int code) {
  switch (code) {
    case JWRN_JFIF_MAJOR:      // unknown JFIF revision: the data is still baseline
    case JWRN_ADOBE_XFORM:     // unknown transform code: decoded as libjpeg guesses, as djpeg does
    case JWRN_NOT_SEQUENTIAL:  // odd Ss/Se/Ah/Al in a sequential scan: decoded as a full scan
    case JWRN_BOGUS_ICC:       // only the ICC profile, which is not read
      return false;
    default:
      return true;
  }
}

[[noreturn]] void bail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void onErrorExit(j_common_ptr cinfo) { bail(cinfo); }

void onMessage(j_common_ptr cinfo, int level) {
  // level < 0 is a warning; higher levels are trace messages.
  if (level < 0 && damagesPixels(cinfo->err->msg_code)) bail(cinfo);
}

}  // namespace

struct JpegDecoder::State {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  std::FILE* file = nullptr;
  bool created = false;
  bool cmyk = false;
  bool invertedCmyk = false;
  std::vector<std::uint8_t> cmykRow;
  std::string path;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (created) jpeg_destroy_decompress(&cinfo);
    if (file) std::fclose(file);
  }

  Error failure(const char* step) const { return Error{path, step, err.message}; }
};

namespace {

using State = JpegDecoder::State;

// Each setjmp lives in a function of its own whose only local is the State
// pointer, so a longjmp out of libjpeg skips no destructor.

bool guardedReadHeader(State* s) {
  if (setjmp(s->err.jump)) return false;
  s->created = true;  // a zeroed struct is safe to destroy even if creation fails
  jpeg_create_decompress(&s->cinfo);
  jpeg_stdio_src(&s->cinfo, s->file);
  jpeg_read_header(&s->cinfo, TRUE);
  return true;
}

bool guardedStart(State* s) {
  if (setjmp(s->err.jump)) return false;
  jpeg_start_decompress(&s->cinfo);
  return true;
}

bool guardedRead(State* s, JSAMPARRAY rows, JDIMENSION first, JDIMENSION end) {
  if (setjmp(s->err.jump)) return false;
  while (s->cinfo.output_scanline < end) {
    jpeg_read_scanlines(&s->cinfo, rows + (s->cinfo.output_scanline - first),
                        end - s->cinfo.output_scanline);
  }
  return true;
}

Result<std::unique_ptr<State>> openHeader(const std::string& path) {
  auto s = std::make_unique<State>();
  s->path = path;
  s->file = std::fopen(path.c_str(), "rb");
  if (!s->file) {
    int e = errno;
    return Error{path, "opening", std::strerror(e), e};
  }
  s->cinfo.err = jpeg_std_error(&s->err.pub);
  s->err.pub.error_exit = onErrorExit;
  s->err.pub.emit_message = onMessage;
  if (!guardedReadHeader(s.get())) return s->failure("reading JPEG header");
  return s;
}

// Adobe's CMYK files store 255 - value; libjpeg hands them on as stored.
void cmykToBgr(const std::uint8_t* cmyk, std::uint8_t* bgr, JDIMENSION width, bool inverted) {
  auto mul = [](unsigned a, unsigned b) {
    return static_cast<std::uint8_t>((a * b + 127) / 255);  // a * b / 255, rounded
  };
  for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
    unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
    if (!inverted) {
      c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    }
    bgr[0] = mul(y, k);
    bgr[1] = mul(m, k);
    bgr[2] = mul(c, k);
  }
}

}  // namespace

Result<PixelSize> readJpegSize(const std::string& path) {
  auto s = openHeader(path);
  if (!s) return s.error();
  const auto& cinfo = s.value()->cinfo;
  return PixelSize{static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height)};
}

Result<JpegDecoder> JpegDecoder::open(const std::string& path) {
  auto opened = openHeader(path);
  if (!opened) return opened.error();
  std::unique_ptr<State> s = std::move(opened).value();
  auto& cinfo = s->cinfo;
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    cinfo.out_color_space = JCS_CMYK;
    s->cmyk = true;
    s->invertedCmyk = cinfo.saw_Adobe_marker;
  } else {
    cinfo.out_color_space = JCS_EXT_BGR;  // grayscale too: B = G = R
  }
  if (!guardedStart(s.get())) return s->failure("starting JPEG decompression");
  if (s->cmyk) s->cmykRow.resize(std::size_t{cinfo.output_width} * 4);
  return JpegDecoder(std::move(s));
}

JpegDecoder::JpegDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
JpegDecoder::JpegDecoder(JpegDecoder&&) noexcept = default;
JpegDecoder& JpegDecoder::operator=(JpegDecoder&&) noexcept = default;
JpegDecoder::~JpegDecoder() = default;

PixelSize JpegDecoder::size() const {
  return PixelSize{static_cast<int>(state_->cinfo.output_width),
                   static_cast<int>(state_->cinfo.output_height)};
}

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
    return {};
  }
  JSAMPROW scratch = s->cmykRow.data();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const JDIMENSION line = s->cinfo.output_scanline;
    if (!guardedRead(s, &scratch, line, line + 1)) return s->failure("decoding JPEG data");
    cmykToBgr(scratch, rows[i], s->cinfo.output_width, s->invertedCmyk);
  }
  return {};
}

}  // namespace orvandi::platform
