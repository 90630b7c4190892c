// SPDX-License-Identifier: MIT
#include "formats/jpeg_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <jerror.h>

#include "formats/orientation.h"

namespace orvandi::formats {

// Joins libjpeg's C callbacks to the program's files, memory and error values. Fatal errors,
// refused warnings and stop requests leave the library by longjmp to the setjmp of whoever called
// it, and jpegFailure and jpegFault then turn the state left in the error manager into an Error or
// a fault kind. Sources and destinations move bytes through fixed or growing buffers, while
// JpegBlockArrays replaces some of the memory manager's methods to supply coefficient arrays
// itself. Callbacks recover their own object by casting libjpeg's pointer, so `pub` must stay the
// first member of those structs. The remaining functions read tables, sampling and orientation out
// of a decompressor whose header is read.
bool jpegWarningDamages(int code) {
  // The same verdict as the JPEG reader's.
  switch (code) {
    case JWRN_JFIF_MAJOR:      // unknown JFIF revision: the data is still baseline
    case JWRN_ADOBE_XFORM:     // unknown transform code: taken as libjpeg guesses, as djpeg does
    case JWRN_NOT_SEQUENTIAL:  // odd Ss/Se/Ah/Al in a sequential scan: read as a full scan
    case JWRN_BOGUS_ICC:       // only the ICC profile
      return false;
    default:
      return true;
  }
}

namespace {

[[noreturn]] void bail(j_common_ptr cinfo) {
  // The message has to be formatted before the jump, since jpegFailure reads only the text kept
  // here.
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

void onErrorExit(j_common_ptr cinfo) { bail(cinfo); }

// Replaces libjpeg's own method, so a warning let through is neither printed nor counted in
// num_warnings.
void onMessage(j_common_ptr cinfo, int level) {
  // level < 0 is a warning; higher levels are trace messages.
  if (level < 0 && jpegWarningDamages(cinfo->err->msg_code)) bail(cinfo);
}

void onProgress(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  // Runs before the stop test, so it is also called on the pass that ends in a stop.
  if (errors->everyRow) (*errors->everyRow)();
  if (errors->stop && (*errors->stop)()) {
    // No message is formatted on this way out; the flag alone tells the caller that it was a stop
    // and not a library error.
    errors->stopped = true;
    std::longjmp(errors->jump, 1);
  }
}

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

// Fills the buffer as far as the file allows, as fread does: fewer bytes
// only at the end of the file. Returns the bytes read, or -1 with the error
// kept. No C++ object of its own outlives it, so a longjmp of the caller
// skips no destructor.
long readSome(JpegFileSource* src) {
  std::size_t filled = 0;
  // One read may return less than asked for, so it is repeated until the buffer is full or a read
  // gives 0 bytes.
  while (filled < sizeof src->buffer) {
    auto n = src->file->read(src->buffer + filled, sizeof src->buffer - filled);
    if (!n) {
      // libjpeg's own message would only say that reading failed; the system's error is kept here
      // for jpegFailure. Bytes already read in this call are dropped with it.
      src->readError.emplace(n.error());
      return -1;
    }
    if (*n == 0) break;
    filled += *n;
  }
  return static_cast<long>(filled);
}

boolean fillInputBuffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegFileSource*>(cinfo->src);
  long n = readSome(src);
  if (n < 0) ERREXIT(cinfo, JERR_FILE_READ);
  if (n == 0) {
    // Nothing was ever delivered, so the file is empty rather than cut short; jpegFault tells the
    // two apart by this code.
    if (!src->started) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);  // refused
    src->buffer[0] = 0xFF;         // should a caller go on: a fake end marker
    src->buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = static_cast<std::size_t>(n);
  src->started = true;
  return TRUE;
}

void skipInputData(j_decompress_ptr cinfo, long count) {
  auto* src = cinfo->src;
  if (count <= 0) return;
  // Skips across refills. With 1000 bytes buffered, a skip of 10000 leaves 9000, then 4904 and 808
  // after two full refills of 4096; a third refill holds the rest, and 3288 bytes stay buffered. A
  // skip past the end of the file leaves through the refused warning in fillInputBuffer.
  while (count > static_cast<long>(src->bytes_in_buffer)) {
    count -= static_cast<long>(src->bytes_in_buffer);
    (*src->fill_input_buffer)(cinfo);
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

bool writeSome(JpegFileDestination* dest, std::size_t bytes) {
  if (auto written = dest->file->writeAt(dest->offset, dest->buffer, bytes); !written) {
    dest->writeError.emplace(written.error());
    return false;
  }
  // Moves on only after a successful write, so `offset` is the count of bytes written so far.
  dest->offset += static_cast<std::int64_t>(bytes);
  return true;
}

void initDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegFileDestination*>(cinfo->dest);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = sizeof dest->buffer;
}

boolean emptyOutputBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegFileDestination*>(cinfo->dest);
  // Writes the whole buffer whatever free_in_buffer says: libjpeg calls this only when the buffer
  // is full, and its own counters may not be stored back yet.
  if (!writeSome(dest, sizeof dest->buffer)) ERREXIT(cinfo, JERR_FILE_WRITE);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = sizeof dest->buffer;
  return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegFileDestination*>(cinfo->dest);
  // Only the used part is left to write: with 65036 of 65536 bytes free, that is 500.
  if (!writeSome(dest, sizeof dest->buffer - dest->pub.free_in_buffer)) ERREXIT(cinfo, JERR_FILE_WRITE);
}

}  // namespace

void JpegErrors::attach(j_common_ptr cinfo) {
  // Fills in libjpeg's default methods first; the two lines below must follow it or they would be
  // overwritten. format_message stays the library's, and bail relies on it.
  cinfo->err = jpeg_std_error(&pub);
  pub.error_exit = onErrorExit;
  pub.emit_message = onMessage;
  std::memset(&progress, 0, sizeof progress);
  progress.progress_monitor = onProgress;
}

void JpegErrors::watchProgress(j_common_ptr cinfo) { cinfo->progress = &progress; }

namespace {

// Each setjmp lives in a function of its own whose only local is a pointer,
// so a longjmp out of libjpeg skips no destructor.
bool guardedCreate(JpegDecompressor* d) {
  // setjmp gives 0 on the direct call and non-zero when bail jumps back here, which is how a
  // failed creation becomes false.
  if (setjmp(d->errors.jump)) return false;
  jpeg_create_decompress(&d->cinfo);
  return true;
}

bool guardedCreate(JpegCompressor* c) {
  if (setjmp(c->errors.jump)) return false;
  jpeg_create_compress(&c->cinfo);
  return true;
}

// Grows the buffer to at least `size` bytes; false where memory runs out.
// No C++ object of its own outlives it, so the caller's longjmp skips none.
bool growTo(JpegMemoryDestination* d, std::size_t size) {
  // A C++ exception must not travel through libjpeg's C frames, so it is turned into a result that
  // the caller reports with ERREXIT1.
  try {
    d->bytes.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

void initMemory(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<JpegMemoryDestination*>(cinfo->dest);
  // The floor of 1024 keeps a `firstSize` of 0 from giving an empty buffer, which emptyMemory
  // could never grow by doubling.
  if (!growTo(d, std::max<std::size_t>(d->firstSize, 1024))) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  d->pub.next_output_byte = d->bytes.data();
  d->pub.free_in_buffer = d->bytes.size();
}

// The buffer is full.
boolean emptyMemory(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<JpegMemoryDestination*>(cinfo->dest);
  const std::size_t used = d->bytes.size();
  // Doubles and carries on behind the old bytes: 65536 full bytes become 131072, with the next
  // byte at 65536 and 65536 free. resize may move the buffer, so the pointer is taken anew from
  // data().
  if (!growTo(d, used * 2)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  d->pub.next_output_byte = d->bytes.data() + used;
  d->pub.free_in_buffer = d->bytes.size() - used;
  return TRUE;
}

void termMemory(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<JpegMemoryDestination*>(cinfo->dest);
  // Cuts off the unused tail, so that size() is the length of the output: 131072 bytes with 31072
  // free leave 100000.
  d->bytes.resize(d->bytes.size() - d->pub.free_in_buffer);  // shrinks: cannot fail
}

}  // namespace

bool JpegDecompressor::create() {
  errors.attach(reinterpret_cast<j_common_ptr>(&cinfo));
  if (!guardedCreate(this)) return false;
  // Has to come after the creation, which builds the memory manager whose methods this replaces.
  arrays.attach(reinterpret_cast<j_common_ptr>(&cinfo));
  return true;
}

// libjpeg calls these with its error manager's longjmp as their way out:
// none holds a C++ object with a destructor where it may leave so.

void* ZeroedMemory::take(std::size_t bytes, bool mapped) noexcept {
  release();
  // Where the mapping cannot be had, `pages_` stays empty and the request falls through to calloc.
  if (mapped && bytes >= kMappedFrom) pages_ = platform::MappedPages::map(bytes);
  if (pages_) return pages_->data();
  // calloc may answer a size of 0 with null, which callers take for out of memory, so at least one
  // byte is asked for.
  heap_ = std::calloc(bytes ? bytes : 1, 1);
  return heap_;
}

// May be called again on an empty object: both members end up empty, and free accepts null.
void ZeroedMemory::release() noexcept {
  pages_.reset();
  std::free(heap_);
  heap_ = nullptr;
}

void JpegBlockArrays::attach(j_common_ptr cinfo) {
  // The static callbacks find this object through client_data, so nothing else may use that field
  // of `cinfo`.
  cinfo->client_data = this;
  jpeg_memory_mgr& mem = *cinfo->mem;
  // Copies the original methods before they are replaced; the callbacks pass on to this copy what
  // they do not serve themselves.
  library_ = mem;
  mem.request_virt_barray = request;
  mem.realize_virt_arrays = realize;
  mem.access_virt_barray = access;
  mem.free_pool = freePool;
  mem.self_destruct = selfDestruct;
}

void JpegBlockArrays::placeNext(JBLOCKROW* rows, JDIMENSION rowCount, JDIMENSION blocksPerRow) {
  // Placements pair with arrays by index, so they must be given in request order and before the
  // arrays are realized. One beyond the table's capacity is dropped, and its array then gets
  // memory of its own. releaseAll forgets them, so each picture needs its own.
  if (placementCount_ < placements_.size()) placements_[placementCount_++] = Placement{rows, rowCount, blocksPerRow};
}

jvirt_barray_ptr JpegBlockArrays::request(j_common_ptr cinfo, int pool, boolean preZero, JDIMENSION blocksPerRow,
                                          JDIMENSION rowCount, JDIMENSION maxAccess) {
  auto* self = static_cast<JpegBlockArrays*>(cinfo->client_data);
  // Only arrays of the image pool are served here, as freePool releases them with that pool;
  // others, and those beyond the table's capacity, stay with the library.
  if (pool != JPOOL_IMAGE || self->count_ == self->arrays_.size()) {
    return self->library_.request_virt_barray(cinfo, pool, preZero, blocksPerRow, rowCount, maxAccess);
  }
  Array& array = self->arrays_[self->count_++];
  array.blocksPerRow = blocksPerRow;
  array.rowCount = rowCount;
  array.maxAccess = maxAccess;
  // The handle is the address of the entry in disguise. libjpeg treats it as opaque and only hands
  // it back to `access`, so `arrays_` must not move while handles are out. `preZero` needs no
  // record: memory taken here is zeroed anyway, and placed rows come as the caller prepared them.
  return reinterpret_cast<jvirt_barray_ptr>(&array);
}

void JpegBlockArrays::realize(j_common_ptr cinfo) {
  auto* self = static_cast<JpegBlockArrays*>(cinfo->client_data);
  // Realizes the arrays that were passed on to the library; those in `arrays_` follow below.
  self->library_.realize_virt_arrays(cinfo);
  for (std::size_t i = 0; i < self->count_; ++i) {
    Array& array = self->arrays_[i];
    // Realizing may happen more than once for a picture; arrays that already have rows keep them
    // and their contents.
    if (array.rows) continue;
    if (i < self->placementCount_) {
      const Placement& place = self->placements_[i];
      // Rows longer or more numerous than needed will do, since each row is reached through its
      // own pointer. A placement that is too small is passed over, and the array gets its own
      // memory.
      if (array.rowCount <= place.rowCount && array.blocksPerRow <= place.blocksPerRow) {
        array.rows = place.rows;
        array.placed = true;
        continue;
      }
    }
    // The rows' pointers, then the rows, one after the other.
    constexpr std::uint64_t kAlign = 64;
    // Rounds the pointer table up to 64 bytes so that the blocks start on a multiple of 64 from
    // the base. With 8-byte pointers, 100 rows need 800 bytes, rounded to 832; at 150 blocks of
    // 128 bytes a row, the whole takes 832 + 100 * 19200 = 1920832 bytes.
    const std::uint64_t pointers =
        (std::uint64_t{array.rowCount} * sizeof(JBLOCKROW) + kAlign - 1) / kAlign * kAlign;
    const std::uint64_t row = std::uint64_t{array.blocksPerRow} * sizeof(JBLOCK);
    const std::uint64_t bytes = pointers + row * array.rowCount;
    // Tested in 64 bits before the cast, so that a size too large for size_t is refused instead of
    // cut down.
    if (bytes > SIZE_MAX / 2 || array.rowCount == 0) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 11);
    const auto size = static_cast<std::size_t>(bytes);
    void* base = array.memory.take(size, self->hugePages_);
    if (!base) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 11);
    auto* rows = static_cast<JBLOCKROW*>(base);
    auto* blocks = reinterpret_cast<JBLOCK*>(static_cast<char*>(base) + pointers);
    // The index is widened first, so that the product is not computed in 32 bits.
    for (JDIMENSION r = 0; r < array.rowCount; ++r) rows[r] = blocks + std::size_t{r} * array.blocksPerRow;
    array.rows = rows;
  }
}

JBLOCKARRAY JpegBlockArrays::access(j_common_ptr cinfo, jvirt_barray_ptr ptr, JDIMENSION startRow,
                                    JDIMENSION rowCount, boolean writable) {
  auto* self = static_cast<JpegBlockArrays*>(cinfo->client_data);
  Array* array = self->find(ptr);
  if (!array) return self->library_.access_virt_barray(cinfo, ptr, startRow, rowCount, writable);
  // The sum is made in 64 bits so that it cannot wrap. In an array of 6 rows, 2 rows from row 4
  // pass and 2 from row 5 are refused.
  if (!array->rows || std::uint64_t{startRow} + rowCount > array->rowCount || rowCount > array->maxAccess) {
    ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
  }
  // All rows stay in memory, so access is just an offset into the pointer table; nothing is
  // swapped, and `writable` makes no difference.
  return array->rows + startRow;
}

void JpegBlockArrays::freePool(j_common_ptr cinfo, int pool) {
  auto* self = static_cast<JpegBlockArrays*>(cinfo->client_data);
  // Row pointers obtained from `access` end here, along with the placements; other pools leave the
  // arrays alone.
  if (pool == JPOOL_IMAGE) self->releaseAll();
  self->library_.free_pool(cinfo, pool);
}

void JpegBlockArrays::selfDestruct(j_common_ptr cinfo) {
  auto* self = static_cast<JpegBlockArrays*>(cinfo->client_data);
  self->releaseAll();
  self->library_.self_destruct(cinfo);
}

JpegBlockArrays::Array* JpegBlockArrays::find(jvirt_barray_ptr ptr) {
  for (std::size_t i = 0; i < count_; ++i) {
    // Compares addresses only and never looks behind `ptr`, which may be one of the library's own
    // arrays.
    if (reinterpret_cast<jvirt_barray_ptr>(&arrays_[i]) == ptr) return &arrays_[i];
  }
  return nullptr;
}

void JpegBlockArrays::releaseAll() noexcept {
  for (std::size_t i = 0; i < count_; ++i) {
    Array& array = arrays_[i];
    // Frees only memory taken here. Placed rows belong to the caller, and just the pointer to them
    // is dropped.
    array.memory.release();
    array.blocksPerRow = array.rowCount = array.maxAccess = 0;
    array.rows = nullptr;
    array.placed = false;
  }
  // The next picture's arrays and placements count from 0 again; the choice of huge pages stays.
  count_ = 0;
  placementCount_ = 0;
}

bool JpegCompressor::create() {
  errors.attach(reinterpret_cast<j_common_ptr>(&cinfo));
  if (!guardedCreate(this)) return false;
  arrays.attach(reinterpret_cast<j_common_ptr>(&cinfo));
  return true;
}

void JpegMemoryDestination::attach(j_compress_ptr cinfo) {
  pub.init_destination = initMemory;
  pub.empty_output_buffer = emptyMemory;
  pub.term_destination = termMemory;
  pub.next_output_byte = nullptr;
  pub.free_in_buffer = 0;
  cinfo->dest = &pub;
}

Result<void> checkDecodable(const jpeg_decompress_struct& cinfo, const std::string& path) {
  const char* step = "reading JPEG header";
  const int n = cinfo.num_components;
  if (n != 1 && n != 3 && n != 4) {
    return Error{path, step, std::to_string(n) + " components: neither grey (1), colour (3) nor CMYK (4)",
                 Cause::None, JpegFault::Damaged};
  }
  for (int c = 0; c < n; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    // The largest factor must be a whole multiple of the component's: 2 beside 1 passes, 3 beside
    // 2 leaves 1 and is refused. jpeg_read_header has already refused factors outside 1 to 4, so
    // the divisor is not 0.
    if (cinfo.max_h_samp_factor % comp.h_samp_factor != 0 || cinfo.max_v_samp_factor % comp.v_samp_factor != 0) {
      return Error{path, step,
                   "component " + std::to_string(c + 1) + " sampled " + std::to_string(comp.h_samp_factor) + "x" +
                       std::to_string(comp.v_samp_factor) + " beside " + std::to_string(cinfo.max_h_samp_factor) +
                       "x" + std::to_string(cinfo.max_v_samp_factor) + ": fractional sampling is not decoded",
                   Cause::None, JpegFault::Damaged};
    }
  }
  return {};
}

int savedOrientation(const jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    // The literal's own terminator is the sixth byte, so this matches "Exif" and two zeros. Other
    // APP1 blocks, such as XMP, are passed over.
    if (m->marker != JPEG_APP0 + 1 || m->data_length < 6 || std::memcmp(m->data, "Exif\0", 6) != 0) continue;
    return exifOrientation(m->data, m->data_length);  // the first EXIF block decides
  }
  return 1;
}

JpegCoding jpegCoding(const jpeg_decompress_struct& cinfo) {
  JpegCoding coding;
  coding.colorSpace = static_cast<int>(cinfo.jpeg_color_space);
  coding.precision = cinfo.data_precision;
  coding.maxH = cinfo.max_h_samp_factor;
  coding.maxV = cinfo.max_v_samp_factor;
  const ComponentTables tables = headerTables(cinfo);
  for (int c = 0; c < cinfo.num_components && c < static_cast<int>(coding.component.size()); ++c) {
    coding.component[c] = {cinfo.comp_info[c].h_samp_factor, cinfo.comp_info[c].v_samp_factor, tables[c] != nullptr};
  }
  if (cinfo.num_components > 0 && tables[0]) {
    // A table of all ones sums to 64; even 64 steps of 65535 make 4194240, which fits an int.
    for (int k = 0; k < DCTSIZE2; ++k) coding.lumaSteps += tables[0]->quantval[k];
  }
  return coding;
}

ComponentTables headerTables(const jpeg_decompress_struct& cinfo) {
  ComponentTables tables{};
  for (int c = 0; c < cinfo.num_components && c < MAX_COMPONENTS; ++c) {
    const int no = cinfo.comp_info[c].quant_tbl_no;
    // The number comes from the file unchecked, so it is tested against the slots before it is
    // used as an index.
    tables[c] = no >= 0 && no < NUM_QUANT_TBLS ? cinfo.quant_tbl_ptrs[no] : nullptr;
  }
  return tables;
}

ComponentTables scanTables(const jpeg_decompress_struct& cinfo) {
  ComponentTables tables{};
  for (int c = 0; c < cinfo.num_components && c < MAX_COMPONENTS; ++c) tables[c] = cinfo.comp_info[c].quant_table;
  return tables;
}

bool tableRedefined(const jpeg_decompress_struct& cinfo, int component) {
  const JQUANT_TBL* latched = cinfo.comp_info[component].quant_table;
  // Looks at the slot as it stands now, which may differ from what it held when the header was
  // read.
  const JQUANT_TBL* slot = headerTables(cinfo)[component];
  if (!latched) return false;
  // Compares the steps and not the pointers: the latched table is a copy, so its address differs
  // even when nothing changed. The same table sent again therefore does not count as redefined.
  return !slot || !std::equal(latched->quantval, latched->quantval + DCTSIZE2, slot->quantval);
}

bool hasUnusableStep(const JQUANT_TBL& table) {
  // Eight times 8191 is 65528 and still fits 16 bits; eight times 8192 is 65536 and does not.
  return std::any_of(table.quantval, table.quantval + DCTSIZE2, [](UINT16 q) { return q == 0 || q > 8191; });
}

JpegFault jpegFault(const JpegErrors& errors, const jpeg_decompress_struct& cinfo) {
  // Has a meaning only for message codes that carry a number, so just the cases for those codes
  // look at it.
  const int parameter = errors.pub.msg_parm.i[0];
  switch (errors.pub.msg_code) {
    case JERR_INPUT_EMPTY: return JpegFault::Empty;
    case JERR_NO_SOI: return JpegFault::NotJpeg;
    case JWRN_JPEG_EOF: return JpegFault::Truncated;
    case JERR_BAD_PRECISION:  // 12 bits is JPEG's other precision; any but 8 and 12 is damage
      return parameter == 12 ? JpegFault::TwelveBit : JpegFault::Damaged;
    case JERR_SOF_UNSUPPORTED:
      switch (parameter) {
        case 0xC3:  // SOF3, SOF11: lossless, Huffman or arithmetic
        case 0xCB: return JpegFault::Lossless;
        case 0xC5:  // SOF5-7, SOF13-15: the differential frames of a hierarchical file
        case 0xC6:
        case 0xC7:
        case 0xCD:
        case 0xCE:
        case 0xCF: return JpegFault::Hierarchical;
        default: return JpegFault::Damaged;  // SOF8 (JPG) is reserved
      }
    case JERR_UNKNOWN_MARKER:  // DHP opens a hierarchical file
      return parameter == 0xDE ? JpegFault::Hierarchical : JpegFault::Damaged;
    case JERR_EMPTY_IMAGE:  // height 0 in the frame header: the height comes in a DNL marker
      // A height of 0 with a real width and components points to DNL; an image empty in some other
      // way is damaged.
      return cinfo.image_height == 0 && cinfo.image_width > 0 && cinfo.num_components > 0 ? JpegFault::Dnl
                                                                                          : JpegFault::Damaged;
    case JERR_IMAGE_TOO_BIG: return JpegFault::TooLarge;
    default: return JpegFault::Damaged;
  }
}

void JpegFileSource::attach(j_decompress_ptr cinfo, platform::InputFile& input) {
  // `started` and `readError` are not reset here, so each file wants a fresh source.
  file = &input;
  pub.init_source = initSource;
  pub.fill_input_buffer = fillInputBuffer;
  pub.skip_input_data = skipInputData;
  pub.resync_to_restart = jpeg_resync_to_restart;
  pub.term_source = termSource;
  pub.next_input_byte = nullptr;
  // An empty buffer makes libjpeg's first read call fillInputBuffer.
  pub.bytes_in_buffer = 0;
  cinfo->src = &pub;
}

void JpegFileDestination::attach(j_compress_ptr cinfo, platform::AtomicFile& output) {
  file = &output;
  offset = 0;
  // The buffer pointers are left to initDestination, which libjpeg calls as the compression
  // starts.
  pub.init_destination = initDestination;
  pub.empty_output_buffer = emptyOutputBuffer;
  pub.term_destination = termDestination;
  cinfo->dest = &pub;
}

Error jpegFailure(const JpegErrors& errors, const std::optional<Error>& ioError, const std::string& path,
                  const char* step) {
  // The order matters: a failed read or write also leaves a vaguer libjpeg message, and a stop
  // leaves the message and code of whatever came before it, so both are tested before `msg_code`.
  if (ioError) return *ioError;
  if (errors.stopped) return Error{path, step, "stopped", Cause::Stopped};
  if (errors.pub.msg_code == JERR_OUT_OF_MEMORY) return Error{path, step, errors.message, Cause::OutOfMemory};
  return Error{path, step, errors.message};
}

}  // namespace orvandi::formats
