// SPDX-License-Identifier: MIT
// JPEG decoding with libjpeg: the header alone, and rows decoded straight
// into the byte order an output format takes, wherever the caller wants them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "formats/picture.h"
#include "platform/result.h"

struct jpeg_decompress_struct;

namespace orvandi::formats {

// How a photo is coded, as far as its header tells: what the writers and
// the join decide by before any of its data is read.
struct JpegCoding {
  int colorSpace = 0;  // libjpeg's J_COLOR_SPACE of the file
  int precision = 8;   // bits a sample
  int maxH = 1, maxV = 1;  // the largest sampling factors
  struct Component {
    int h = 1, v = 1;     // sampling factors
    bool table = false;   // the header defines the quantization table it names
    friend bool operator==(const Component&, const Component&) = default;
  };
  std::array<Component, 4> component{};  // those beyond `components` as they are
  int lumaSteps = 0;  // the sum of the first component's 64 steps; 0 where its table is not defined
  friend bool operator==(const JpegCoding&, const JpegCoding&) = default;
};

struct JpegHeader {
  PixelSize size;  // as the file stores the pixels
  int components = 0;  // in the file: 1 for grayscale, 3 for colour, 4 for CMYK and YCCK
  JpegCoding coding;
  bool multiScan = false;  // progressive (or otherwise more than one scan)
  // The EXIF orientation (1 to 8, see orientation.h); 1 where the photo
  // has none or one that cannot be read with confidence.
  int orientation = 1;
  // About what decoding the picture takes in memory: a few rows of blocks
  // for a sequential picture, every coefficient of the picture for a
  // progressive (or otherwise multi-scan) one.
  std::int64_t decodeBytes = 0;
  // What decoding it turned as shown takes beside that: the whole decoded
  // picture where the turn needs rows that come later (orientations 3 to 8).
  std::int64_t turnBytes = 0;

  // The size as `orientation` shows the picture (sides swapped for 5 to 8).
  PixelSize shownSize() const;
  // The size as the pair is merged, stored or shown.
  PixelSize sizeAs(Orientation how) const { return how == Orientation::Shown ? shownSize() : size; }
  // Whether `other` (the same photo read again) is coded as this says: its
  // size, components and sampling; what was decided by this holds for it.
  bool sameCoding(const JpegHeader& other) const {
    return size == other.size && components == other.components && coding == other.coding &&
           multiScan == other.multiScan && orientation == other.orientation;
  }
};

// The whole-picture coefficient arrays that libjpeg holds for a photo read
// whole (its coefficients, or a multi-scan photo decoded): every
// component's blocks, rounded up to whole MCUs, 128 bytes each.
std::int64_t coefficientBytes(const JpegHeader& header);

// The size of a picture of `size` decoded at 1 / `reduction` of it, as
// libjpeg rounds it (up).
PixelSize reducedSize(PixelSize size, int reduction);

// Reads the markers up to the first scan; decodes no pixels.
Result<JpegHeader> readJpegHeader(const std::string& path);

// One picture being decoded, top row first. Warnings that leave the pixels
// as the encoder meant them (an unknown JFIF revision or Adobe transform
// code, odd SOS parameters in a sequential file) are let through; every other
// warning, such as "Premature end of JPEG file" or "Corrupt JPEG data: ...",
// fails the decode, up to the end of the file: a picture padded with grey or
// with garbage behind its last row is never passed off as whole.
class JpegDecoder {
 public:
  // Reads the header; `keepMarkers` keeps the APP1, APP2 and COM markers
  // too (for a writer that carries them over, see decompressor()).
  static Result<JpegDecoder> open(const std::string& path, bool keepMarkers = false);

  JpegDecoder(JpegDecoder&&) noexcept;
  JpegDecoder& operator=(JpegDecoder&&) noexcept;
  ~JpegDecoder();

  const JpegHeader& header() const;
  PixelSize size() const { return header().size; }
  // libjpeg's decompressor, its header read (and its markers, where kept):
  // for a writer that takes the photo's tables and markers from it.
  const jpeg_decompress_struct& decompressor() const;

  // Starts decompression; for a progressive picture this decodes all of its
  // scans, which is where its memory goes and can take a while: `stop`,
  // where given, is asked as the scans are read, and once it holds the
  // start gives up with a Stopped error.
  // Rows come as `order` says; grayscale pictures too, with the three equal.
  // Shown, the rows are those of the picture turned as its orientation
  // says: mirrored as they are decoded (2), or taken from the whole picture,
  // which start() then decodes into memory (header().turnBytes), up to the
  // end of the file (3 to 8). An upright photo decodes the same either way.
  // `reduction` 2, 4 or 8 decodes the picture at that fraction of its size
  // (libjpeg's scaled inverse DCT: reducedSize()); 1 at its own.
  Result<void> start(PixelOrder order, const std::function<bool()>& stop = {},
                     Orientation how = Orientation::Stored, int reduction = 1);

  // The size of the rows that come: header().sizeAs() the start's choice,
  // reduced as it asked.
  PixelSize rowsSize() const;

  // Decodes the next rows.size() rows; row i receives width * 3 bytes. The
  // call that reads the last row also reads the rest of the file up to its
  // end marker.
  Result<void> readRows(std::span<std::uint8_t* const> rows);

  struct State;

 private:
  explicit JpegDecoder(std::unique_ptr<State> state);
  Result<void> startStored(PixelOrder order, const std::function<bool()>& stop);
  Result<void> readStored(std::span<std::uint8_t* const> rows);
  std::unique_ptr<State> state_;
};

// The colour space a header tells the photo is coded in.
ColorSpace colorSpaceOf(const JpegHeader& header);

// What an output of width x height coded in `output` carries of `photo`,
// opened with its markers kept (see PhotoMetadata).
PhotoMetadata carriedMetadata(const JpegDecoder& photo, ColorSpace output, std::uint32_t width, std::uint32_t height,
                              bool noLocation);

}  // namespace orvandi::formats
