// SPDX-License-Identifier: MIT
// Arbitrary bytes as a JPEG: the header read, then the streaming decode of a
// pair made of that picture into the rows of a BMP file. Every write must
// land inside the file that the layout promises, and whatever is merged must
// be exactly what TurboJPEG decodes without a single warning: a picture that
// it refuses is never merged.
#include <fcntl.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "merge/compose.h"
#include "formats/bmp_writer.h"
#include "formats/jpeg_decoder.h"

namespace {

// Large enough for every kind of picture, small enough to keep runs fast.
constexpr std::int64_t kMaxPixels = 1 << 22;

struct MemoryFile {
  int fd = ::memfd_create("orvandi-fuzz", 0);
  ~MemoryFile() { ::close(fd); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
};

struct Reference {
  bool judged = true;              // false where TurboJPEG cannot tell
  std::optional<std::vector<std::uint8_t>> bgr;  // rows top-down; none when refused
};

bool contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// The warnings that leave the pixels as the encoder meant them, which the
// decoder lets through (TurboJPEG stops at every warning).
bool harmless(const char* message) {
  return contains(message, "unknown JFIF revision") || contains(message, "Unknown Adobe color transform") ||
         contains(message, "Invalid SOS parameters for sequential JPEG");
}

std::optional<std::vector<std::uint8_t>> turboDecode(tjhandle tj, const std::uint8_t* data, std::size_t size,
                                                     int width, int height, bool cmyk, int flags) {
  const int channels = cmyk ? 4 : 3;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * channels);
  if (tjDecompress2(tj, data, static_cast<unsigned long>(size), pixels.data(), width, 0, height,
                    cmyk ? TJPF_CMYK : TJPF_BGR, flags) != 0 &&
      !(flags == 0 && tjGetErrorCode(tj) == TJERR_WARNING)) {  // without the flag, warnings still decode
    return std::nullopt;
  }
  if (!cmyk) return pixels;
  // R = C * K / 255 and so on, as djpeg converts CMYK.
  std::vector<std::uint8_t> bgr(static_cast<std::size_t>(width) * height * 3);
  auto mul = [](unsigned a, unsigned b) { return static_cast<std::uint8_t>((a * b + 127) / 255); };
  for (std::size_t i = 0, j = 0; i < pixels.size(); i += 4, j += 3) {
    bgr[j] = mul(pixels[i + 2], pixels[i + 3]);
    bgr[j + 1] = mul(pixels[i + 1], pixels[i + 3]);
    bgr[j + 2] = mul(pixels[i], pixels[i + 3]);
  }
  return bgr;
}

Reference referenceDecode(const std::uint8_t* data, std::size_t size) {
  Reference ref;
  tjhandle tj = tjInitDecompress();
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  // A warning in the header comes again, and is judged, in the decode.
  if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &width, &height, &subsamp, &colorspace) != 0 &&
      tjGetErrorCode(tj) != TJERR_WARNING) {
    // Sampling factors that TurboJPEG has no name for are still JPEG.
    ref.judged = !contains(tjGetErrorStr2(tj), "Could not determine subsampling type");
    tjDestroy(tj);
    return ref;
  }
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  ref.bgr = turboDecode(tj, data, size, width, height, cmyk, TJFLAG_STOPONWARNING);
  if (!ref.bgr && tjGetErrorCode(tj) == TJERR_WARNING && harmless(tjGetErrorStr2(tj))) {
    ref.bgr = turboDecode(tj, data, size, width, height, cmyk, 0);
  }
  tjDestroy(tj);
  return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvandi;
  static const MemoryFile input;
  if (::ftruncate(input.fd, 0) != 0 || ::pwrite(input.fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  auto header = formats::readJpegHeader(input.path());
  if (!header) return 0;
  const formats::PixelSize picture = header->size;
  const std::int64_t pixels = std::int64_t{picture.width} * picture.height;
  if (pixels <= 0 || pixels > kMaxPixels) return 0;

  std::optional<Reference> reference;
  for (merge::Direction direction : {merge::Direction::Horizontal, merge::Direction::Vertical}) {
    const merge::MergedSize merged = merge::mergedSize(picture, direction);
    auto layout = formats::BmpLayout::forSize(merged.width, merged.height, "fuzz.bmp");
    if (!layout) continue;
    std::vector<std::uint8_t> file(static_cast<std::size_t>(layout->fileBytes));
    platform::FileOps ops;
    ops.open = [](const char*, int, mode_t) { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); };
    ops.pwrite = [&file](int, const void* bytes, std::size_t n, off_t offset) -> ssize_t {
      if (offset < 0 || static_cast<std::size_t>(offset) + n > file.size()) __builtin_trap();
      std::memcpy(file.data() + offset, bytes, n);
      return static_cast<ssize_t>(n);
    };
    merge::ComposeOptions options;
    options.fileOps = &ops;
    options.preview = {16, 16};
    options.blockBytes = 64 << 10;
    merge::PairJob job{input.path(), input.path(), "fuzz.bmp", picture, direction, &formats::bmpFormat()};
    merge::ComposedPair pair = merge::composePair(job, options);
    if (pair.failure) {
      if (pair.failure->error.reason.empty()) __builtin_trap();  // failures say why
      continue;
    }
    if (!pair.file) __builtin_trap();  // neither written nor failed, though nothing asked it to stop

    // Merged: TurboJPEG must agree, pixel for pixel, with the first picture.
    if (!reference) reference = referenceDecode(data, size);
    if (!reference->judged) continue;
    if (!reference->bgr) __builtin_trap();  // merged what TurboJPEG refuses
    const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * 3;
    for (int y = 0; y < picture.height; ++y) {
      const std::uint8_t* got = file.data() + layout->rowOffset(y);
      if (std::memcmp(got, reference->bgr->data() + y * rowBytes, rowBytes) != 0) __builtin_trap();
    }
  }
  return 0;
}
