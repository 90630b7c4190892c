// SPDX-License-Identifier: MIT
// libjpeg's ends, for the JPEG reader and writer: every decompressor and
// compressor made in one way (its error manager, which jumps back to the
// caller's setjmp with the library's message kept, attached before it is
// created), a source that reads a photo through InputFile with the decoder's
// verdict on warnings, destinations into an AtomicFile and into memory of
// their own, and the checks of what a photo claims before anything trusts it.
#pragma once

#include <array>
#include <csetjmp>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/jpeg_decoder.h"
#include "platform/atomic_file.h"
#include "platform/input_file.h"
#include "platform/mapped_pages.h"
#include "platform/result.h"

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace orvandi::formats {

// Whether a libjpeg warning means the pixels may not be what the encoder
// meant (the JPEG reader refuses those, and so does the writer's reading).
bool jpegWarningDamages(int code);

// A longjmp target for libjpeg's errors, refused warnings and stop requests.
struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  const std::function<bool()>* stop = nullptr;  // asked by the progress monitor
  bool stopped = false;
  // Called by the progress monitor too (as each iMCU row is read): it must
  // not throw.
  const std::function<void()>* everyRow = nullptr;
  jpeg_progress_mgr progress;

  // Makes `cinfo` report through this (before it is created: creating it
  // keeps its error manager).
  void attach(j_common_ptr cinfo);
  // Makes libjpeg ask `stop` as it reads scans (after it is created, which
  // clears the progress monitor).
  void watchProgress(j_common_ptr cinfo);
};

// Zeroed memory for many blocks, given back as this goes: from calloc, or,
// asked for, mapped for itself (platform::MappedPages) from kMappedFrom
// bytes where the system gives such pages.
class ZeroedMemory {
 public:
  static constexpr std::size_t kMappedFrom = std::size_t{4} << 20;

  ZeroedMemory() = default;
  ZeroedMemory(ZeroedMemory&& other) noexcept
      : pages_(std::move(other.pages_)), heap_(std::exchange(other.heap_, nullptr)) {
    other.pages_.reset();
  }
  ZeroedMemory& operator=(ZeroedMemory&&) = delete;
  ~ZeroedMemory() { release(); }

  // `bytes` of it (what was held before goes), on huge pages where
  // `mapped` and they can be had; null where memory runs out.
  void* take(std::size_t bytes, bool mapped) noexcept;
  void release() noexcept;

 private:
  std::optional<platform::MappedPages> pages_;
  void* heap_ = nullptr;
};

// The whole-picture coefficient arrays that a decompressor asks its memory
// manager for (a progressive photo's, and every photo's whose coefficients
// are read), and those of a compressor writing coefficients, each in memory
// of its own, zeroed as libjpeg needs them and given back as libjpeg frees
// the picture's memory: a big one on platform::MappedPages where the system
// gives them, the rest (and a big one where it does not) from calloc; or
// rows the caller places there. libjpeg's own manager takes them from
// malloc and zeroes them row by row as they are first touched; on every
// core at once that cost a lossless join a third of its time, the kernel
// faulting in the pages one by one (see onHugePages). Arrays in memory of
// their own are ZeroedMemory.
class JpegBlockArrays {
 public:
  JpegBlockArrays() = default;
  JpegBlockArrays(const JpegBlockArrays&) = delete;
  JpegBlockArrays& operator=(const JpegBlockArrays&) = delete;
  ~JpegBlockArrays() { releaseAll(); }

  // Serves `cinfo`'s arrays from now on (once it is created); `cinfo`
  // must not outlive this.
  void attach(j_common_ptr cinfo);

  // The big arrays on huge pages (see ZeroedMemory), for a photo whose
  // coefficients many cores read at once: a lossless join's. Not for a
  // progressive photo decoded into pixels: in a virtual machine that hands
  // the memory its guest frees back to the host, fresh huge pages cost the
  // host's faults, and eight 48 MP photos at once took 0.77 to 0.97 s on
  // them against 0.68 s on the allocator's pages.
  void onHugePages() { hugePages_ = true; }

  // The next array asked for (by its order: libjpeg's decoder asks for one
  // a component, in order) is `rows` where it fits them: at most
  // `rowCount` rows of at most `blocksPerRow` blocks, zeroed for a
  // decompressor. The caller keeps them while this serves the array.
  void placeNext(JBLOCKROW* rows, JDIMENSION rowCount, JDIMENSION blocksPerRow);
  // Whether the i-th array asked for was placed so.
  bool placed(std::size_t i) const { return i < count_ && arrays_[i].placed; }

 private:
  struct Array;
  static jvirt_barray_ptr request(j_common_ptr, int pool, boolean preZero, JDIMENSION blocksPerRow,
                                  JDIMENSION rowCount, JDIMENSION maxAccess);
  static void realize(j_common_ptr);
  static JBLOCKARRAY access(j_common_ptr, jvirt_barray_ptr, JDIMENSION startRow, JDIMENSION rowCount,
                            boolean writable);
  static void freePool(j_common_ptr, int pool);
  static void selfDestruct(j_common_ptr);
  Array* find(jvirt_barray_ptr array);
  void releaseAll() noexcept;

  struct Array {
    JDIMENSION blocksPerRow = 0, rowCount = 0, maxAccess = 0;
    JBLOCKARRAY rows = nullptr;  // once realized
    ZeroedMemory memory;         // where it is not placed
    bool placed = false;         // the caller's rows
  };
  struct Placement {
    JBLOCKROW* rows = nullptr;
    JDIMENSION rowCount = 0, blocksPerRow = 0;
  };
  std::array<Array, 2 * MAX_COMPONENTS> arrays_{};
  std::size_t count_ = 0;
  std::array<Placement, 2 * MAX_COMPONENTS> placements_{};
  std::size_t placementCount_ = 0;
  bool hugePages_ = false;
  jpeg_memory_mgr library_{};  // libjpeg's own methods, for everything else
};

// A decompressor and its error manager, attached before the object is
// created as djpeg does, so that a failure inside the creation (memory)
// lands in the handler; destroyed with this, whatever state it is in. Not
// movable: libjpeg holds pointers into it.
struct JpegDecompressor {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  JpegBlockArrays arrays;  // outlives the destructor's jpeg_destroy_decompress

  JpegDecompressor() = default;
  JpegDecompressor(const JpegDecompressor&) = delete;
  JpegDecompressor& operator=(const JpegDecompressor&) = delete;
  ~JpegDecompressor() { jpeg_destroy_decompress(&cinfo); }  // safe on a zeroed object

  // False where libjpeg failed (see `errors`).
  bool create();
};

// The same for a compressor, as cjpeg and jpegtran make theirs.
struct JpegCompressor {
  jpeg_compress_struct cinfo{};
  JpegErrors errors{};
  JpegBlockArrays arrays;  // the coefficients it is given, where they are placed

  JpegCompressor() = default;
  JpegCompressor(const JpegCompressor&) = delete;
  JpegCompressor& operator=(const JpegCompressor&) = delete;
  ~JpegCompressor() { jpeg_destroy_compress(&cinfo); }

  bool create();
};

// Reads `file` for libjpeg as djpeg's stdio source does: 4096 bytes at a
// time, each read as full as the file allows. libjpeg-turbo's Huffman decoder
// takes a faster path, which passes over an invalid code in silence and reads
// the end of a scan differently, whenever more bytes are buffered: only reads
// of exactly this size give a damaged photo djpeg's verdict. A failed read
// is kept apart from the end of the file, which is a refused warning.
struct JpegFileSource {
  jpeg_source_mgr pub;
  platform::InputFile* file = nullptr;
  std::optional<Error> readError;
  bool started = false;
  JOCTET buffer[4096];

  void attach(j_decompress_ptr cinfo, platform::InputFile& input);
};

// Writes libjpeg's output into `file` from its start, in 64 KiB writes.
struct JpegFileDestination {
  jpeg_destination_mgr pub;
  platform::AtomicFile* file = nullptr;
  std::int64_t offset = 0;
  std::optional<Error> writeError;
  JOCTET buffer[64 << 10];

  void attach(j_compress_ptr cinfo, platform::AtomicFile& output);
};

// Collects libjpeg's output in a buffer of its own that grows as it must
// (libjpeg's out-of-memory error where it cannot); `bytes` holds the output
// once the compressor has finished, and outlives the compressor.
struct JpegMemoryDestination {
  jpeg_destination_mgr pub;
  std::vector<JOCTET> bytes;
  std::size_t firstSize = 64 << 10;  // what the buffer starts at

  void attach(j_compress_ptr cinfo);
};

// What a photo claims, checked before anything trusts it. libjpeg checks a
// component's table number only when the component's first scan starts,
// and reads whole some photos that no decoder of its turns into pixels.

// Refuses, naming `path`, a photo that djpeg refuses whatever its scans: a
// number of components that is neither grey (1), colour (3) nor CMYK (4),
// or a component sampled at a ratio to the largest factors that is not
// whole (3 beside 2). Call right after jpeg_read_header.
Result<void> checkDecodable(const jpeg_decompress_struct& cinfo, const std::string& path);

// The EXIF orientation (1 to 8) of the first EXIF block among the saved
// markers, as exifOrientation reads it; 1 where none was saved.
int savedOrientation(const jpeg_decompress_struct& cinfo);

// How the photo is coded, as its header (read) tells; see JpegCoding.
JpegCoding jpegCoding(const jpeg_decompress_struct& cinfo);

using ComponentTables = std::array<const JQUANT_TBL*, MAX_COMPONENTS>;

// Each component's quantization table as the header names it; null where
// the number is out of range or names no table (libjpeg refuses the photo
// once a scan of that component starts).
ComponentTables headerTables(const jpeg_decompress_struct& cinfo);

// Each component's table as its first scan latched it, once the
// coefficients are read; null where the component had no scan (djpeg shows
// it flat, whatever its coefficients).
ComponentTables scanTables(const jpeg_decompress_struct& cinfo);

// Whether a component's latched table is no longer the one in its slot:
// the photo defined the slot anew after the component's first scan.
bool tableRedefined(const jpeg_decompress_struct& cinfo, int component);

// Whether a table has a step that nothing can be brought to: 0, or one that
// libjpeg's encoder cannot divide by (it keeps 16 bits of eight times a
// step: 8192 and over), which is beyond any 8-bit photo's coefficients anyway.
bool hasUnusableStep(const JQUANT_TBL& table);

// The kind of fault behind a decompressor's last message.
JpegFault jpegFault(const JpegErrors& errors, const jpeg_decompress_struct& cinfo);

// The error of a libjpeg call that jumped back: a failed read or write as
// the system told it, a stop as Cause::Stopped, out of memory as Cause::OutOfMemory, and
// anything else in the library's words, naming `path`.
Error jpegFailure(const JpegErrors& errors, const std::optional<Error>& ioError, const std::string& path,
                  const char* step);

}  // namespace orvandi::formats
