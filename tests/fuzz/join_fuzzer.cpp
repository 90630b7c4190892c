// SPDX-License-Identifier: MIT
// Arbitrary bytes as a JPEG photo, composed into the output format that
// ORVANDI_FUZZ_FORMAT names ("jpeg" or "png") as a batch composes a pair: the
// photo with itself, and with a copy whose quantization steps all differ by
// one, in both orders (for PNG the photo first), side by side and one above
// the other. The JPEG
// output thus goes through the lossless join, the requantizing one and the
// re-encoding; the PNG output (in segments of 256 KiB, or for odd sizes of
// 16 KiB, so that segments join) through the row filters and deflate.
// join_oracle.h checks each result against djpeg's decodes of the photos.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "join_oracle.h"
#include "formats/jpeg_writer.h"
#include "formats/png_writer.h"

namespace {

using namespace orvandi;

const bool kPng = std::string_view(ORVANDI_FUZZ_FORMAT) == "png";

// Large enough for every kind of photo, small enough to keep the runs (a
// dozen decodes each) fast; less for PNG, whose row filters are the slowest
// code here under the fuzzer's instrumentation.
const std::int64_t kMaxPixels = kPng ? 1 << 14 : 1 << 18;

// A memory file of this process, emptied for each run.
struct MemoryFile {
  int fd = ::memfd_create("orvandi-fuzz", 0);
  ~MemoryFile() { ::close(fd); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
  bool hold(const std::vector<std::uint8_t>& bytes) const {
    return ::ftruncate(fd, 0) == 0 &&
           ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  }
};

// Outputs go into a memory file of the process, emptied as each is created.
struct MemorySink {
  MemoryFile file;
  platform::FileOps ops = platform::FileOps::system();
  fuzz::OutputSink sink;

  MemorySink() {
    const int fd = file.fd;
    ops.createUnnamed = [fd](const std::string&, platform::FileHandle* out) -> platform::SystemCode {
      if (::ftruncate(fd, 0) != 0) return static_cast<platform::SystemCode>(errno);
      *out = ::dup(fd);
      return *out < 0 ? static_cast<platform::SystemCode>(errno) : 0;
    };
    sink.ops = &ops;
    sink.path = "fuzz." ORVANDI_FUZZ_FORMAT;
    sink.take = [fd](merge::ComposedPair&) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) std::abort();
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
      if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) std::abort();
      return bytes;
    };
  }
};

const formats::OutputFormat& formatFor(std::size_t size) {
  static const std::unique_ptr<formats::OutputFormat> smallSegments = formats::makePngFormat(16 << 10);
  if (kPng) return size % 2 ? *smallSegments : formats::pngFormat();
  return formats::jpegFormat();
}

struct Held {
  fuzz::Photo photo;
  formats::PixelSize size;
};

// A photo held in `file`, if its header reads and its size is within bounds.
std::optional<Held> photoIn(const MemoryFile& file, std::vector<std::uint8_t> bytes) {
  if (!file.hold(bytes)) return std::nullopt;
  auto header = formats::readJpegHeader(file.path());
  if (!header) return std::nullopt;
  const std::int64_t pixels = std::int64_t{header->size.width} * header->size.height;
  if (pixels <= 0 || pixels > kMaxPixels) return std::nullopt;
  Held held{{file.path(), std::move(bytes), std::nullopt, header->components}, header->size};
  held.photo.reference = fuzz::djpegDecode(held.photo.bytes);
  return held;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const MemoryFile firstFile, secondFile;
  static const MemorySink sink;
  const auto held = photoIn(firstFile, {data, data + size});
  if (!held) return 0;
  const fuzz::Photo* photo = &held->photo;
  // The copy, where its tables do differ and it reads as the same picture.
  const auto copy = photoIn(secondFile, fuzz::withOtherTables(photo->bytes));
  const fuzz::Photo* other = copy && copy->size == held->size && copy->photo.bytes != photo->bytes &&
                                     copy->photo.components == photo->components
                                 ? &copy->photo
                                 : nullptr;

  std::vector<std::pair<const fuzz::Photo*, const fuzz::Photo*>> pairs{{photo, photo}};
  if (other) {
    pairs.emplace_back(photo, other);
    // The copy's tables as the ones to requantize to (for PNG nothing new).
    if (!kPng) pairs.emplace_back(other, photo);
  }
  const formats::OutputFormat& format = formatFor(size);
  for (const auto& [first, second] : pairs) {
    for (merge::Direction direction : {merge::Direction::Horizontal, merge::Direction::Vertical}) {
      const std::string fault = fuzz::checkPair(*first, *second, held->size, direction, format, sink.sink);
      if (!fault.empty()) {
        std::fprintf(stderr, "%s (%s with %s)\n", fault.c_str(), first == photo ? "the photo" : "its copy",
                     second == photo ? "the photo" : "its copy");
        std::abort();
      }
    }
  }
  return 0;
}
