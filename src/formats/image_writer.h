// SPDX-License-Identifier: MIT
// Output formats: a writer per format that takes the composition's rows top
// down, in blocks, and alone knows the file's layout, header, padding, row
// order and size limit; and the list of formats a batch can write.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "formats/picture.h"
#include "platform/atomic_file.h"
#include "platform/result.h"
#include "platform/spare_threads.h"

namespace orvandi::formats {

// The JPEG format's own view of an output's photos (jpeg_source.h).
struct JpegSource;

// How an output was made from its two photos.
enum class JoinKind {
  Pixels,       // the decoded pixels, exactly (BMP, PNG)
  Coefficients, // the photos' own DCT coefficients, without loss (JPEG)
  Requantized,  // the second photo's coefficients brought to the first one's tables (JPEG)
  Reencoded,    // the decoded pixels encoded anew (JPEG)
};

// What the user chose of an output's coding and metadata.
struct OutputOptions {
  // JPEG: photos whose quantization tables differ joined at the first one's
  // tables, the second one's coefficients rounded to them (smaller, the
  // second photo's pixels change), rather than at the tables' greatest
  // common divisors, both photos exact.
  bool requantize = false;
  // No place in the output: the EXIF's GPS IFD, its pointer and any GPS tag
  // elsewhere left out (JPEG, PNG).
  bool noLocation = false;
  // JPEG: encoded anew at libjpeg's quality 1 to 100; 0 for the photos' own
  // tables (joined where they can be).
  int quality = 0;
  // JPEG: the output at most this many bytes, at the highest quality that
  // fits (encoded anew); 0 for no limit.
  std::int64_t maxBytes = 0;
};

// What a writer knows of a photo, whatever read it.
struct PhotoSpec {
  PixelSize size;       // as merged: shown, or as stored
  int components = 0;   // 1 grey, 3 colour, 4 CMYK
  ColorSpace space = ColorSpace::Unknown;  // as the photo is coded
  bool gray = false;    // one grey component
};

// What an output is made of.
struct OutputJob {
  std::string first;         // the photos' paths
  std::string second;
  bool sideBySide = true;    // or one above the other
  std::int64_t width = 0;    // of the composition
  std::int64_t height = 0;
  // The photos as the writers see them, and whether the picture is grey:
  // both photos are, and whatever else of it (a gap, a border, a pad) is.
  std::array<PhotoSpec, 2> photos{};
  bool gray = false;
  // Where each photo lies on the composition, at its size as shown (x, y,
  // width, height); none (all zero) for the two photos side by side or one
  // above the other and nothing else. The rest is `background` (R, G, B).
  struct Place {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
  };
  std::array<Place, 2> places{};
  std::array<std::uint8_t, 3> background{255, 255, 255};
  bool laidOut() const { return places[0].width > 0; }
  // The batch's spare threads, which the writer may borrow from beside the
  // decoders; null for none.
  platform::SpareThreads* spare = nullptr;
  // Asked now and then by a writer's own passes over the picture (those
  // that finish() runs after the last rows, above all); once it holds, the
  // writer gives up with a Stopped error. Empty: never.
  std::function<bool()> stop{};
  // The EXIF orientations (1 to 8) the photos' rows are turned by; 1 where
  // a photo is upright or merged as stored.
  int firstOrientation = 1;
  int secondOrientation = 1;
  // What the JPEG format alone reads of the photos (their headers, the
  // first one's open decoder), behind its join; null where the job carries
  // none, which the format then reads itself. Every other writer goes by
  // `photos`, `gray` and `metadata`.
  std::shared_ptr<const JpegSource> jpeg{};
  OutputOptions options{};
  // What the output carries of the first photo beside its pixels, made fit
  // for this picture as the pixel writers code it (grey where `gray`, else
  // RGB), where the format keeps it (keepsMarkers()); empty otherwise.
  // The PNG and BMP writers take it from here.
  PhotoMetadata metadata{};
};

// A picture being written into its file.
class ImageWriter {
 public:
  virtual ~ImageWriter() = default;

  // Bytes from one row of a block to the next (padding included); the
  // bytes beyond a row's pixels are zero and stay so.
  virtual std::int64_t rowPitch() const = 0;

  // Where the j-th row (from the top) of a block of `rows` rows lies in the
  // block: rows top-down by default; a format that stores its rows
  // otherwise (BMP, bottom-up) has them filled in its own order, so that a
  // block goes into the file as it is.
  virtual std::int64_t rowOffset(std::int64_t j, std::int64_t /*rows*/) const { return j * rowPitch(); }

  // Writes the rows top .. top + rows - 1 of the picture, placed in `block`
  // as rowOffset() says, rowPitch() apart.
  virtual Result<void> putRows(std::int64_t top, std::span<std::uint8_t> block, std::int64_t rows) = 0;

  // Every row has been put: whatever the format keeps until its end goes
  // into the file.
  virtual Result<void> finish() = 0;

  virtual JoinKind kind() const { return JoinKind::Pixels; }
  // Once finished: the libjpeg quality the output was encoded at where one
  // was chosen or searched for (--quality, --max-size), else 0.
  virtual int quality() const { return 0; }
};

// What a direct join came to: written, or declined because the photos
// cannot be joined as they are coded (a table, a coefficient, a scan or a
// sampling it cannot keep), whatever of the output was written then being
// worthless; the caller then composes their pixels into a file started anew.
enum class JoinOutcome { Written, NotJoinable };

// A join of the two photos that needs none of their pixels (JPEG's, in the
// DCT domain).
class DirectJoin {
 public:
  virtual ~DirectJoin() = default;

  // What write() holds in memory at most, on the threads that the job's
  // spare threads allow (both photos' coefficients, their turned copies, the
  // bands being encoded and their bytes); it goes through the batch's budget.
  virtual std::int64_t memoryBytes() const = 0;
  // Writes the whole output into `file` on this thread and those it can
  // borrow from `spare` (if any); `stop` is asked now and then, and once it
  // holds the write gives up with a Stopped error. A photo that cannot be
  // read fails it, named; one that reads but cannot be joined declines it.
  virtual Result<JoinOutcome> write(platform::AtomicFile& file, const std::function<bool()>& stop,
                                    platform::SpareThreads* spare) = 0;
  // Once written: how (the tables that the photos' scans used decide it).
  virtual JoinKind kind() const = 0;
};

// What users read of a format, in its line of the list of formats
// (output_formats.cpp), so that a new format brings its words with it; the
// first format of the list is the default, which the front ends add.
struct FormatWords {
  std::string_view entry;    // in the window's menu and tooltip: "JPEG 图片（能无损拼接时……）"
  std::string_view chinese;  // in --help after its name: "JPEG 图片，能无损拼接时不重新编码"
  std::string_view english;  // "JPEG, joined without re-encoding where the photos allow it"
};

class OutputFormat {
 public:
  virtual ~OutputFormat() = default;

  // Its words, from its line in the list of formats.
  const FormatWords& words() const;

  // What the command line calls it ("bmp").
  virtual std::string_view name() const = 0;
  // What users call it ("BMP").
  virtual std::string_view label() const = 0;
  // What an output's name ends in (".bmp").
  virtual std::string_view extension() const = 0;
  // The order of the colours in a pixel that the writer takes.
  virtual PixelOrder pixelOrder() const = 0;
  // Whether putRows() takes blocks in any order (each row has its own place
  // in the file) or only one after another from the top.
  virtual bool acceptsAnyOrder() const = 0;

  // The largest picture the format holds: a file size in bytes, or pixels
  // on a side.
  struct Limit {
    enum class Of { FileBytes, PixelsASide } of;
    std::int64_t value;
  };
  virtual Limit limit() const = 0;

  // Refuses a picture of width x height pixels that the format cannot hold,
  // before anything is opened; `path` names the output in the error.
  virtual Result<void> checkSize(std::int64_t width, std::int64_t height, const std::string& path) const = 0;

  // Starts the picture in `file` (its header, the disk space it needs); the
  // writer writes through `file`, which outlives it.
  virtual Result<std::unique_ptr<ImageWriter>> start(platform::AtomicFile& file, const OutputJob& job) const = 0;

  // Whether the output carries the first photo's metadata (job.metadata,
  // or JPEG's markers), so that its decoder is to keep them.
  virtual bool keepsMarkers() const { return false; }

  // Whether the format joins photos in their own coding (directJoin()),
  // holding their coefficients whole rather than blocks of rows.
  virtual bool joinsCoding() const { return false; }

  // What start()'s writer holds in memory at most for `job`, on the threads
  // its spare threads allow (the rows it keeps, its buffers, its encoder's
  // state), beside the blocks of rows the composition hands it; it goes
  // through the batch's budget.
  virtual std::int64_t writerMemoryBytes(const OutputJob& job) const = 0;


  // How an output of `job` would be made, as far as the photos' headers
  // (which the job carries for the format that reads them) tell, before
  // anything is opened or written.
  virtual JoinKind plannedKind(const OutputJob&) const { return JoinKind::Pixels; }

  // The format's own way of joining these two photos without their pixels,
  // where it has one for them; null where the rows are to be decoded and
  // handed to start()'s writer. Decides by the job's headers (reads them
  // where it has none); the join opens the photos for their data when it
  // writes.
  virtual Result<std::unique_ptr<DirectJoin>> directJoin(const OutputJob&) const {
    return std::unique_ptr<DirectJoin>();
  }
};

// Every format a batch can write, the default first.
std::span<const OutputFormat* const> outputFormats();

// The format called `name` (its name or its label, in any letter case:
// "jpg", "JPEG", "Png"), or null.
const OutputFormat* findOutputFormat(std::string_view name);

}  // namespace orvandi::formats
