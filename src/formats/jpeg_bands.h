// SPDX-License-Identifier: MIT
// A JPEG encoded from coefficients in bands of MCU rows on several threads:
// Huffman statistics gathered band by band for one set of optimized tables,
// each band encoded on its own with a restart marker at every MCU row, and
// the bands' entropy-coded data joined into one baseline scan. The
// coefficients are a picture's held whole, or bands kept as small JPEG files
// of their own and read back one at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/image_writer.h"
#include "formats/jpeg_io.h"

namespace orvandi::formats {

// The blocks of the picture to write: block (x, y) of component c is
// left[y][x] where x < split, else right[y][x - split].
struct BandedPicture {
  struct Component {
    JDIMENSION wide = 0, tall = 0;  // in blocks, at the picture's size
    JDIMENSION split = 0;
    std::vector<JBLOCKROW> left, right;
    const JCOEF* block(JDIMENSION x, JDIMENSION y) const {
      return x < split ? left[y][x] : right[y][x - split];
    }
  };
  const jpeg_decompress_struct* like = nullptr;  // whose parameters and markers the output takes
  JDIMENSION width = 0, height = 0;
  std::vector<Component> components;
  bool noLocation = false;  // the kept EXIF without its place
};

// What writeInBands holds beside the picture's blocks, at most, for a
// picture of width x height whose `components` are sampled as `like` says
// (the first photo's coding), on `threads` threads: the bands being encoded
// (each its compressor and its blocks' coefficient arrays), the bytes of
// the bands not yet written, and the Huffman statistics. `inPlace`: the
// picture's rows are each one stretch of memory (one photo above the
// other, a laid-out canvas, photos read side by side into one picture),
// which the bands' compressors read where they are, with no arrays of
// their own.
std::int64_t bandsMemoryBytes(std::int64_t width, std::int64_t height, const JpegCoding& like, int components,
                              unsigned threads, bool inPlace = false);

// Writes `picture` into `file` on this thread and those it can borrow from
// `spare` (if any); `stop` is asked before each band. Errors name `file`;
// blocks or parameters that baseline coding cannot hold as they are (a
// coefficient out of its range, a sampling too large for one interleaved
// scan) decline the join.
Result<JoinOutcome> writeInBands(const BandedPicture& picture, platform::AtomicFile& file,
                                 platform::SpareThreads* spare, const std::function<bool()>& stop);

// A picture kept as the JPEG files of its bands, top down: each band whole
// iMCU rows of it, `imcuRowsPerBand` of them (the last one what is left),
// all at the same parameters, as libjpeg's compressor writes them with any
// Huffman tables.
struct StoredBands {
  const jpeg_decompress_struct* markers = nullptr;  // whose kept markers the output takes (see writeKeptMarkers)
  JDIMENSION width = 0, height = 0;
  JDIMENSION imcuRowsPerBand = 1;
  bool noLocation = false;  // the kept EXIF without its place
  std::vector<std::vector<JOCTET>> bands;  // each one's bytes go once its blocks are read for the output
};

// Quantization tables by slot: luma's, chroma's.
using QuantSteps = std::array<std::array<UINT16, DCTSIZE2>, 2>;

// libjpeg's tables at `quality` (1 to 100), as jpeg_set_quality makes them
// for baseline coding (each step at most 255) and cjpeg writes them with
// -baseline. Errors (memory) name `path`.
Result<QuantSteps> qualitySteps(int quality, const std::string& path);

// A block quantized by the steps `from` brought to the steps `to`: each
// coefficient rounded to the nearest step, halves away from zero, and held
// within what a JCOEF holds (what baseline coding cannot hold the bands
// decline: see writeInBands). `in` may be `out`.
void requantizeBlock(const JCOEF* in, JCOEF* out, std::span<const UINT16, DCTSIZE2> from,
                     std::span<const UINT16, DCTSIZE2> to);

// Writes `stored` into `file` as writeInBands writes a picture, the blocks
// being the bands' own (brought to `steps` where given, each rounded to the
// nearest step): each band read back once for the statistics and once to
// be encoded, its file then let go, on this thread and those it can borrow
// from `spare` (if any); `stop` is asked before each band. Errors name `file`.
Result<void> writeStoredBands(StoredBands& stored, platform::AtomicFile& file, platform::SpareThreads* spare,
                              const std::function<bool()>& stop, const QuantSteps* steps = nullptr);

// Every n-th MCU row of a stored picture's blocks (but its last), held in
// memory: about 1 / n of its blocks, read back once for estimates of its
// size at other steps.
class StoredSample {
 public:
  StoredSample();
  ~StoredSample();
  StoredSample(StoredSample&&) noexcept;
  StoredSample& operator=(StoredSample&&) noexcept;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
  friend Result<StoredSample> sampleStoredBands(const StoredBands&, const std::string&, std::size_t,
                                                platform::SpareThreads*);
  friend Result<std::int64_t> sampleScanBytes(const StoredSample&, const QuantSteps&, const std::string&);
};

// Holds every `every`-th MCU row of `stored`, its bands read back on this
// thread and those it can borrow from `spare`. Errors name `path`.
Result<StoredSample> sampleStoredBands(const StoredBands& stored, const std::string& path, std::size_t every,
                                       platform::SpareThreads* spare);

// The bytes of the scan that the sampled picture at `steps` would come to,
// estimated from the Huffman statistics of the sample's MCU rows (each
// symbol's optimal code and its extra bits), scaled to all of the
// picture's, with the restart markers; not the bytes stuffed after 0xFF
// nor the bits that pad each MCU row.
Result<std::int64_t> sampleScanBytes(const StoredSample& sample, const QuantSteps& steps, const std::string& path);

// The same picture at `steps` encoded in memory, the bands' files kept (for
// another trial): its bytes, or none where they come to more than `most`
// (the encoding stops there). Errors name `path`.
Result<std::optional<std::vector<JOCTET>>> encodeStoredBands(StoredBands& stored, const std::string& path,
                                                              std::int64_t most, const QuantSteps& steps,
                                                              platform::SpareThreads* spare,
                                                              const std::function<bool()>& stop);

}  // namespace orvandi::formats
