// SPDX-License-Identifier: MIT
// Test pictures made in code: JPEGs encoded with libjpeg, reference decodes
// through libjpeg read as djpeg reads, and a BMP reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace orvandi::test {

// A path from UTF-8 text, and a path's UTF-8 text: on Windows a plain char
// string would go through the C library's code page, so "照片.jpg" must go
// through these.
std::filesystem::path u8(std::string_view utf8);
std::string utf8(const std::filesystem::path& path);

struct Image {
  int width = 0;
  int height = 0;
  int channels = 3;  // 1 gray, 3 RGB, 4 CMYK
  std::vector<std::uint8_t> pixels;  // rows top-down, no padding

  const std::uint8_t* at(int x, int y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * channels;
  }
};

// Smooth gradients with texture, different for every seed, so that each
// block has real DCT content.
Image makePicture(int width, int height, int channels, unsigned seed);

enum class Coding { Baseline, Progressive, Arithmetic };

struct JpegOptions {
  int quality = 90;
  int hSampling = 2;  // luma sampling factors: 2 x 2 is 4:2:0
  int vSampling = 2;
  Coding coding = Coding::Baseline;
  int restartRows = 0;  // restart interval in MCU rows; 0 for none
  bool ycck = false;    // four channels stored as YCCK instead of CMYK
  bool adobeMarker = true;  // libjpeg writes one for CMYK and YCCK unless told not to
  bool scanPerComponent = false;  // sequential, one scan for each component (not interleaved)
  bool graySampled = false;  // a grey picture's one component sampled hSampling x vSampling too (else 1 x 1)
};

std::vector<std::uint8_t> encodeJpeg(const Image& image, const JpegOptions& options = {});
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> readFile(const std::filesystem::path& path);

// Writes a small JPEG at `path` and returns its bytes.
std::vector<std::uint8_t> writeJpeg(const std::filesystem::path& path, int width, int height,
                                    unsigned seed = 1, int channels = 3, const JpegOptions& options = {});

// `jpeg` with an EXIF block (APP1, right after the start marker) whose IFD0
// holds one entry, Orientation `orientation` as one SHORT, little-endian.
std::vector<std::uint8_t> withExifOrientation(const std::vector<std::uint8_t>& jpeg, int orientation);

// Hostile photos: the bytes of a small encoded JPEG patched as damage or an
// odd encoder leaves them. Each returns the patched bytes.
namespace hostile {

// The offsets of every `marker` segment (its 0xFF), in order, up to the end
// of the file (inside scan data a 0xFF is always stuffed or a marker).
std::vector<std::size_t> segments(const std::vector<std::uint8_t>& jpeg, int marker);

// Component `component` of the frame header names quantization table `table`.
std::vector<std::uint8_t> frameTable(std::vector<std::uint8_t> jpeg, int component, int table);
// The first DQT segment's first table is numbered `table`.
std::vector<std::uint8_t> dqtNumber(std::vector<std::uint8_t> jpeg, int table);
// Step `zigzag` of table `table` in the header's (8-bit) tables set to `value`.
std::vector<std::uint8_t> step(std::vector<std::uint8_t> jpeg, int table, int zigzag, int value);
// Every table of the header in 16 bits, step `zigzag` of `table` set to
// `value`, and the frame marked extended sequential (SOF1).
std::vector<std::uint8_t> wideStep(const std::vector<std::uint8_t>& jpeg, int table, int zigzag, int value);
// The 64 steps of table `table` in the header's tables, in zigzag order.
std::vector<std::uint8_t> tableOf(const std::vector<std::uint8_t>& jpeg, int table);
// Table `table` of the header set to `steps` (zigzag order, 8-bit).
std::vector<std::uint8_t> withTable(std::vector<std::uint8_t> jpeg, int table, const std::vector<std::uint8_t>& steps);
// A DQT segment defining `table` as `steps` put in before scan `scan` (0 the first).
std::vector<std::uint8_t> tableBeforeScan(const std::vector<std::uint8_t>& jpeg, std::size_t scan, int table,
                                          const std::vector<std::uint8_t>& steps);
// The frame marked extended sequential (SOF1), its coding unchanged.
std::vector<std::uint8_t> extendedFrame(std::vector<std::uint8_t> jpeg);
// The file cut before scan `scan`, an end marker after what is kept.
std::vector<std::uint8_t> cutBeforeScan(const std::vector<std::uint8_t>& jpeg, std::size_t scan);

// A YCbCr (or, with other than 3 components, unknown colour) picture written
// from coefficients through libjpeg's transcoder, for what its encoder will
// not make from pixels: sampling factors of any ratio, two components,
// coefficients beyond what baseline coding holds.
struct Coefficients {
  int width = 0, height = 0;
  std::vector<std::pair<int, int>> sampling;  // h, v of each component
  int quality = 90;
  bool progressive = false;  // else sequential, all components in one scan
  // Coefficient k (natural order) of block (x, y) of component c, as stored (quantized).
  std::function<int(int c, int x, int y, int k)> value;
  bool scanPerComponent = false;  // sequential, a scan for each component (no limit on an MCU's blocks)
};
std::vector<std::uint8_t> fromCoefficients(const Coefficients& picture);

}  // namespace hostile

// The oracle: libjpeg read the way djpeg reads, through its stdio source
// (4096-byte reads, each as full as the file allows), so that its Huffman
// decoder takes the same fast or slow path as djpeg's. Gray and colour
// pictures come as B, G, R; CMYK as stored. Nothing when djpeg would fail or
// warn, bar the warnings that leave the pixels as meant (an unknown JFIF
// revision or Adobe transform code, odd SOS parameters in a sequential file).
std::optional<Image> decodeAsDjpeg(const std::filesystem::path& path);
std::optional<Image> decodeAsDjpeg(std::FILE* file);

// The same decode of `bytes` fed `chunk` bytes at a time: another read size,
// to show where the verdict depends on it.
std::optional<Image> decodeInChunks(const std::vector<std::uint8_t>& bytes, std::size_t chunk);

// libjpeg's source over `bytes` in memory, fed `chunk` bytes at a time, each
// read as full as the data allows, with the stdio source's fake end marker
// at the end: at 4096, djpeg's reads (libjpeg-turbo's Huffman decoder reads
// damaged data otherwise when more is buffered). `cinfo` reads from
// `source`, which must outlive its reads.
struct MemorySource {
  jpeg_source_mgr pub{};
  const std::vector<std::uint8_t>* bytes = nullptr;
  std::size_t offset = 0;
  std::size_t chunk = 4096;
  std::vector<JOCTET> buffer;
};
void readFromMemory(j_decompress_ptr cinfo, MemorySource& source, const std::vector<std::uint8_t>& bytes,
                    std::size_t chunk = 4096);

// A valid fixture decoded as above (throws if refused).
Image decodeReference(const std::filesystem::path& path);

// B, G, R of the reference for pixel (x, y), CMYK converted the way Adobe's
// inverted values are (R = C * K / 255).
void referenceBgr(const Image& reference, int x, int y, std::uint8_t out[3]);

struct Bmp {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgr;  // rows top-down, no padding
  std::string fault;              // what is wrong with the file's layout, if anything
};

// Reads a 24-bit bottom-up BMP, checking every header field and the padding.
Bmp readBmp(const std::filesystem::path& path);

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return utf8(path_); }  // UTF-8

 private:
  std::filesystem::path path_;
};

#ifdef __linux__
// A memory control group of the test's own, below the test process's own
// group (cgroup v1's memory controller, or v2 where the memory controller
// can be given to a child group), limited to `limit` bytes; removed at the
// end. Nothing where the machine allows none (no root, a read-only cgroup
// file system, v2 without the controller); `why` then says why.
class MemoryGroup {
 public:
  static std::optional<MemoryGroup> make(std::int64_t limit, std::string* why);
  MemoryGroup(MemoryGroup&& other) noexcept
      : folder_(std::move(other.folder_)), procs_(std::move(other.procs_)) {
    other.folder_.clear();
  }
  MemoryGroup(const MemoryGroup&) = delete;
  MemoryGroup& operator=(const MemoryGroup&) = delete;
  ~MemoryGroup();
  // Moves the calling process into the group (between fork and exec too:
  // it only opens, writes and closes); false where that failed.
  bool enter() const;

 private:
  explicit MemoryGroup(std::string folder) : folder_(std::move(folder)), procs_(folder_ + "/cgroup.procs") {}
  std::string folder_;
  std::string procs_;  // made beforehand: enter() takes no memory
};
#endif

// The Windows build runs under Wine (never true on Linux).
bool underWine();

// What `command` (run by the shell, its errors discarded) writes on its
// standard output, or nothing where it fails or cannot run: an oracle that
// is not installed, which the test then skips. Nothing on Windows, where
// the oracles (jpegtran, exiftool, Python) are not run.
std::optional<std::string> commandOutput(const std::string& command);
// A path quoted for the shell.
std::string shellQuoted(const std::filesystem::path& path);

// "p" 3 ".jpg" gives "p3.jpg".
std::string numbered(const char* stem, std::size_t i, const char* extension);

// Names of the folder's entries (UTF-8), sorted.
std::vector<std::string> listNames(const std::filesystem::path& folder);

}  // namespace orvandi::test
