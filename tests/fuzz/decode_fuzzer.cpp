// Arbitrary bytes as a JPEG: the header read, then the streaming decode of a
// pair made of that picture into the rows of a BMP file. Every write must
// land inside the file that the layout promises.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "merge/compose.h"
#include "platform/bmp_layout.h"
#include "platform/jpeg_decoder.h"

namespace {

// Large enough for every kind of picture, small enough to keep runs fast.
constexpr std::int64_t kMaxPixels = 1 << 22;

struct MemoryFile {
  int fd = ::memfd_create("orvandi-fuzz", 0);
  ~MemoryFile() { ::close(fd); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvandi;
  static const MemoryFile input;
  if (::ftruncate(input.fd, 0) != 0 || ::pwrite(input.fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  auto header = platform::readJpegHeader(input.path());
  if (!header) return 0;
  const std::int64_t pixels = std::int64_t{header->size.width} * header->size.height;
  if (pixels <= 0 || pixels > kMaxPixels) return 0;

  for (merge::Direction direction : {merge::Direction::Horizontal, merge::Direction::Vertical}) {
    const merge::MergedSize merged = merge::mergedSize(header->size, direction);
    auto layout = platform::BmpLayout::forSize(merged.width, merged.height, "fuzz.bmp");
    if (!layout) continue;
    const std::int64_t fileBytes = layout->fileBytes;
    platform::FileOps ops;
    ops.open = [](const char*, int, mode_t) { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); };
    ops.pwrite = [fileBytes](int, const void*, std::size_t n, off_t offset) -> ssize_t {
      if (offset < 0 || static_cast<std::int64_t>(offset + n) > fileBytes) __builtin_trap();
      return static_cast<ssize_t>(n);
    };
    merge::ComposeOptions options;
    options.fileOps = &ops;
    options.preview = {16, 16};
    options.blockBytes = 64 << 10;
    merge::PairJob job{input.path(), input.path(), "fuzz.bmp", header->size, direction};
    merge::ComposedPair pair = merge::composePair(job, options);
    if (pair.failure && pair.failure->error.reason.empty()) __builtin_trap();  // failures say why
  }
  return 0;
}
