// SPDX-License-Identifier: MIT
#include "formats/jpeg_bands.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "formats/block_mask.h"
#include "formats/jpeg_join.h"
#include "platform/in_order.h"

namespace orvandi::formats {
namespace {

static_assert(std::is_same_v<JCOEF, std::int16_t> && DCTSIZE2 == kBlockSize);

// How the compressor walks the picture: MCUs of each component's h x v
// blocks where the scan interleaves several components, single blocks
// otherwise; a restart marker after every MCU row.
struct Layout {
  JDIMENSION imcuRows = 0;         // rows of maxV x 8 pixels
  JDIMENSION mcusPerRow = 0;
  JDIMENSION mcuRows = 0;
  JDIMENSION mcuRowsPerImcu = 1;
  std::array<int, MAX_COMPONENTS> h{}, v{};      // the blocks of an MCU
  std::array<int, MAX_COMPONENTS> rowsPerImcu{};  // block rows of an iMCU row
  std::array<int, MAX_COMPONENTS> dcTable{}, acTable{};
  int pixelsPerImcu = 0;
};

struct Counts {
  std::array<SymbolCounts, NUM_HUFF_TBLS> dc{}, ac{};
  void add(const Counts& o) {
    for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
      for (int i = 0; i < 257; ++i) dc[t][i] += o.dc[t][i], ac[t][i] += o.ac[t][i];
    }
  }
};

// The symbols that the MCU rows m0 .. m1 - 1 code, block by block as the
// compressor codes them: a block past the picture's right or bottom edge is
// a dummy with no AC and the DC of the block before it in the MCU. False
// where a coefficient is beyond what baseline coding holds.
// `countAc(block, ac)` counts a block's AC symbols (see block_mask.h).
// Always inlined: into a caller built for wider instructions it is built so too.
template <class CountAc>
[[gnu::always_inline]] inline bool countRowsWith(const BandedPicture& p, const Layout& l, JDIMENSION m0, JDIMENSION m1,
                                                 Counts& counts, CountAc countAc) {
  const auto n = p.components.size();
  // Each component's rows of blocks in the MCU row; none below the picture.
  struct Row {
    JBLOCKROW left = nullptr, right = nullptr;
  };
  std::array<std::array<Row, MAX_SAMP_FACTOR>, MAX_COMPONENTS> rows{};
  for (JDIMENSION m = m0; m < m1; ++m) {
    for (std::size_t c = 0; c < n; ++c) {
      const BandedPicture::Component& comp = p.components[c];
      for (int yy = 0; yy < l.v[c]; ++yy) {
        const JDIMENSION y = m * l.v[c] + yy;
        rows[c][yy] = y < comp.tall ? Row{comp.left[y], y < comp.right.size() ? comp.right[y] : nullptr} : Row{};
      }
    }
    std::array<int, MAX_COMPONENTS> lastDc{};  // every MCU row starts after a restart
    for (JDIMENSION col = 0; col < l.mcusPerRow; ++col) {
      int previousDc = 0;
      for (std::size_t c = 0; c < n; ++c) {
        const BandedPicture::Component& comp = p.components[c];
        auto& dc = counts.dc[l.dcTable[c]];
        auto& ac = counts.ac[l.acTable[c]];
        for (int yy = 0; yy < l.v[c]; ++yy) {
          const Row& row = rows[c][yy];
          for (int xx = 0; xx < l.h[c]; ++xx) {
            const JDIMENSION x = col * l.h[c] + xx;
            const JCOEF* b = nullptr;
            if (row.left && x < comp.wide) b = x < comp.split ? row.left[x] : row.right[x - comp.split];
            const int value = b ? b[0] : previousDc;
            const int dcBits = magnitudeBits(value - lastDc[c]);
            if (dcBits > 11) return false;
            ++dc[dcBits];
            lastDc[c] = previousDc = value;
            if (!b) {
              ++ac[0];  // end of block
              continue;
            }
            if (!countAc(b, ac)) return false;
          }
        }
      }
    }
  }
  return true;
}

struct MaskedAc {
  bool operator()(const JCOEF* block, SymbolCounts& ac) const { return countAc(block, zigzagMask(block), ac); }
};

#if ORVANDI_BLOCK_MASK_AVX512
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw")
struct PermutedAc {
  bool operator()(const JCOEF* block, SymbolCounts& ac) const { return countAcAvx512(block, ac); }
};
bool countRowsAvx512(const BandedPicture& p, const Layout& l, JDIMENSION m0, JDIMENSION m1, Counts& counts) {
  return countRowsWith(p, l, m0, m1, counts, PermutedAc{});
}
#pragma GCC pop_options
#endif

bool countRows(const BandedPicture& p, const Layout& l, JDIMENSION m0, JDIMENSION m1, Counts& counts) {
#if ORVANDI_BLOCK_MASK_AVX512
  static const bool wide = hasAvx512();  // the processor's, asked once
  if (wide) return countRowsAvx512(p, l, m0, m1, counts);
#endif
  return countRowsWith(p, l, m0, m1, counts, MaskedAc{});
}

// The optimal code lengths for `freq`, limited to 16 bits, one code point
// kept back so that no code is all ones (the procedure of the JPEG
// standard's Annex K.2, as libjpeg follows it).
void optimalTable(const std::array<long, 257>& counts, JHUFF_TBL& table) {
  constexpr int kMaxLength = 32;
  std::array<long, 257> freq = counts;
  freq[256] = 1;
  std::array<int, 257> codeSize{}, others;
  others.fill(-1);
  for (;;) {
    int c1 = -1, c2 = -1;
    long v = 1000000000L;
    for (int i = 0; i <= 256; ++i) {
      if (freq[i] && freq[i] <= v) v = freq[i], c1 = i;
    }
    v = 1000000000L;
    for (int i = 0; i <= 256; ++i) {
      if (freq[i] && freq[i] <= v && i != c1) v = freq[i], c2 = i;
    }
    if (c2 < 0) break;
    freq[c1] += freq[c2];
    freq[c2] = 0;
    ++codeSize[c1];
    while (others[c1] >= 0) c1 = others[c1], ++codeSize[c1];
    others[c1] = c2;
    ++codeSize[c2];
    while (others[c2] >= 0) c2 = others[c2], ++codeSize[c2];
  }
  std::array<int, kMaxLength + 1> bits{};
  for (int i = 0; i <= 256; ++i) {
    if (codeSize[i]) ++bits[std::min(codeSize[i], kMaxLength)];
  }
  for (int i = kMaxLength; i > 16; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1]++;
      bits[j + 1] += 2;
      bits[j]--;
    }
  }
  int i = 16;
  while (bits[i] == 0) --i;
  bits[i]--;  // the code point kept back
  for (int k = 0; k <= 16; ++k) table.bits[k] = static_cast<UINT8>(bits[k]);
  int p = 0;
  for (int length = 1; length <= kMaxLength; ++length) {
    for (int symbol = 0; symbol <= 255; ++symbol) {
      if (codeSize[symbol] == length) table.huffval[p++] = static_cast<UINT8>(symbol);
    }
  }
  table.sent_table = FALSE;
}

struct Tables {
  std::array<JHUFF_TBL, NUM_HUFF_TBLS> dc{}, ac{};
  std::array<bool, NUM_HUFF_TBLS> dcUsed{}, acUsed{};
};

// What the coefficient arrays of the bands being encoded at once hold
// together, at most (but a row of iMCUs each): a wide picture's bands are
// cut thinner.
constexpr std::int64_t kBandArrayBytes = 32 << 20;

// The iMCU rows a band holds, on `threads` threads, for iMCU rows of
// `imcuRowBytes` of blocks: a few bands for each thread, so that they end
// about together, and within kBandArrayBytes together. The cut changes no
// byte of the output: every MCU row ends in a restart marker.
// Where it holds 8 rows or more, a multiple of 8: the restart markers that
// each band numbers from 0 are then those of the whole scan already.
JDIMENSION rowsPerBand(JDIMENSION imcuRows, unsigned threads, std::int64_t imcuRowBytes) {
  const JDIMENSION byThreads = std::clamp<JDIMENSION>(imcuRows / (3 * threads), 4, 32);
  const std::int64_t bySize = kBandArrayBytes / (std::int64_t{threads} * std::max<std::int64_t>(1, imcuRowBytes));
  const auto rows = static_cast<JDIMENSION>(std::clamp<std::int64_t>(bySize, 1, byThreads));
  return rows >= 8 ? rows / 8 * 8 : rows;
}

// The blocks' bytes of one iMCU row of a picture laid out as `layout`.
std::int64_t imcuRowBytes(const Layout& layout, std::size_t components) {
  std::int64_t blocks = 0;
  for (std::size_t c = 0; c < components; ++c) {
    blocks += std::int64_t{layout.rowsPerImcu[c]} * layout.mcusPerRow * layout.h[c];
  }
  return blocks * std::int64_t{sizeof(JBLOCK)};
}

// How many bands may be encoded or wait to be written beyond the one being
// written.
std::size_t bandsAhead(unsigned threads) { return 2 * std::size_t{threads}; }

// What a band's bytes start at: about its share of the photos' (a byte or
// so a coefficient block).
std::size_t firstBandBytes(JDIMENSION imcuRows, JDIMENSION mcusPerRow) {
  return std::size_t{imcuRows} * mcusPerRow * 64 + 4096;
}

// One band of iMCU rows encoded on its own, into memory.
struct Band {
  JDIMENSION first = 0, end = 0;  // iMCU rows
  std::optional<JpegCompressor> jpeg;  // while it is encoded
  JpegMemoryDestination dest{};        // its bytes, which outlive the compressor
  Error error;                         // where it failed: what libjpeg said
  jvirt_barray_ptr arrays[MAX_COMPONENTS]{};
  std::array<std::vector<JBLOCKROW>, MAX_COMPONENTS> rows;  // the picture's own, where they are read there
  std::vector<JCOEF> blank;  // a row for those below the picture
  bool ok = false;
};

// Whether the rows y0 .. y0 + count - 1 of `comp` are each one stretch of
// memory (one photo above the other, or side by side where both were read
// into one): the band's compressor can then read them where they are.
bool wholeRows(const BandedPicture::Component& comp, JDIMENSION y0, JDIMENSION count) {
  if (comp.split >= comp.wide) return true;
  for (JDIMENSION y = y0; y < std::min(y0 + count, comp.tall); ++y) {
    if (comp.right[y] != comp.left[y] + comp.split) return false;
  }
  return true;
}

struct Job {
  const BandedPicture* picture;
  const Layout* layout;
  const Tables* tables;
  Band* band;
  // Where the band's blocks are: `blocks`, from its iMCU row `blocksTop`
  // (the whole picture, or the band alone), at the parameters of its `like`.
  const BandedPicture* blocks;
  JDIMENSION blocksTop;
  const jpeg_decompress_struct* markers;  // whose kept markers the first band writes
};

void encodeBand(const Job& job) {
  Band& b = *job.band;
  const BandedPicture& p = *job.picture;
  const Layout& l = *job.layout;
  j_compress_ptr out = &b.jpeg->cinfo;
  b.dest.attach(out);
  jpeg_copy_critical_parameters(const_cast<j_decompress_ptr>(job.blocks->like), out);  // only read
  out->image_width = p.width;
  const JDIMENSION top = b.first * static_cast<JDIMENSION>(l.pixelsPerImcu);
  out->image_height = std::min<JDIMENSION>(p.height, b.end * static_cast<JDIMENSION>(l.pixelsPerImcu)) - top;
  out->optimize_coding = FALSE;
  out->arith_code = FALSE;
  out->restart_in_rows = 1;
  for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
    if (job.tables->dcUsed[t]) {
      if (!out->dc_huff_tbl_ptrs[t]) out->dc_huff_tbl_ptrs[t] = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(out));
      *out->dc_huff_tbl_ptrs[t] = job.tables->dc[t];
    }
    if (job.tables->acUsed[t]) {
      if (!out->ac_huff_tbl_ptrs[t]) out->ac_huff_tbl_ptrs[t] = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(out));
      *out->ac_huff_tbl_ptrs[t] = job.tables->ac[t];
    }
  }
  const auto n = p.components.size();
  // The compressor reads only the picture's blocks of each row (a dummy
  // block stands for each beyond them), so the rows of the picture serve
  // as its arrays where each is whole.
  bool inPlace = true;
  bool belowPicture = false;  // the last band's rows may reach below it
  for (std::size_t c = 0; c < n; ++c) {
    const JDIMENSION rows = (b.end - b.first) * static_cast<JDIMENSION>(l.rowsPerImcu[c]);
    const JDIMENSION y0 = (b.first - job.blocksTop) * static_cast<JDIMENSION>(l.rowsPerImcu[c]);
    inPlace = inPlace && wholeRows(job.blocks->components[c], y0, rows);
    belowPicture = belowPicture || y0 + rows > job.blocks->components[c].tall;
  }
  if (inPlace && belowPicture) {
    JDIMENSION widest = 0;
    for (std::size_t c = 0; c < n; ++c) widest = std::max(widest, p.components[c].wide + MAX_SAMP_FACTOR);
    b.blank.assign(std::size_t{widest} * DCTSIZE2, 0);
  }
  for (std::size_t c = 0; c < n; ++c) {
    const int h = out->comp_info[c].h_samp_factor;
    const JDIMENSION rows = (b.end - b.first) * static_cast<JDIMENSION>(l.rowsPerImcu[c]);
    const JDIMENSION blocksPerRow = (p.components[c].wide + h - 1) / h * h;
    if (inPlace) {
      const BandedPicture::Component& comp = job.blocks->components[c];
      const JDIMENSION y0 = (b.first - job.blocksTop) * static_cast<JDIMENSION>(l.rowsPerImcu[c]);
      std::vector<JBLOCKROW>& own = b.rows[c];
      own.resize(rows);
      for (JDIMENSION r = 0; r < rows; ++r) {
        own[r] = y0 + r < comp.tall ? comp.left[y0 + r] : reinterpret_cast<JBLOCKROW>(b.blank.data());
      }
      b.jpeg->arrays.placeNext(own.data(), rows, blocksPerRow);
    }
    b.arrays[c] = (*out->mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(out), JPOOL_IMAGE, FALSE,
                                                   blocksPerRow, rows, static_cast<JDIMENSION>(l.rowsPerImcu[c]));
  }
  jpeg_write_coefficients(out, b.arrays);
  if (b.first == 0 && job.markers) writeKeptMarkers(out, *job.markers, p.width, p.height, p.noLocation);
  for (std::size_t c = 0; c < n; ++c) {
    if (b.jpeg->arrays.placed(c)) continue;
    const BandedPicture::Component& comp = job.blocks->components[c];
    const JDIMENSION rows = (b.end - b.first) * static_cast<JDIMENSION>(l.rowsPerImcu[c]);
    const JDIMENSION y0 = (b.first - job.blocksTop) * static_cast<JDIMENSION>(l.rowsPerImcu[c]);
    for (JDIMENSION r = 0; r < rows; ++r) {
      JBLOCKROW target = (*out->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(out), b.arrays[c], r, 1,
                                                         TRUE)[0];
      const JDIMENSION y = y0 + r;
      if (y >= comp.tall) {
        std::memset(target, 0, comp.wide * sizeof(JBLOCK));
        continue;
      }
      const JDIMENSION left = std::min(comp.split, comp.wide);
      std::memcpy(target, comp.left[y], left * sizeof(JBLOCK));
      if (left < comp.wide) std::memcpy(target + left, comp.right[y], (comp.wide - left) * sizeof(JBLOCK));
    }
  }
  jpeg_finish_compress(out);
}

bool guardedEncode(const Job* job) {
  if (setjmp(job->band->jpeg->errors.jump)) return false;
  encodeBand(*job);
  return true;
}

// Encodes the band into its bytes; its compressor goes, whatever came of it.
void encodeInto(const Job& job, const std::string& path) {
  Band& b = *job.band;
  b.jpeg.emplace();
  // The band's bytes start at about its share of the photos' and grow as they must.
  b.dest.firstSize = firstBandBytes(b.end - b.first, job.layout->mcusPerRow);
  b.ok = b.jpeg->create() && guardedEncode(&job);
  if (!b.ok) b.error = jpegFailure(b.jpeg->errors, std::nullopt, path, "writing JPEG data");
  b.jpeg.reset();
  // What it read its rows through goes with it: a picture has many bands.
  for (auto& rows : b.rows) std::vector<JBLOCKROW>().swap(rows);
  std::vector<JCOEF>().swap(b.blank);
}

// Where the scan's data starts in a band's file (after its SOS segment), and
// where its start of frame is; 0 where the file is not as libjpeg writes it.
std::size_t scanStart(const unsigned char* b, std::size_t size, std::size_t* frame) {
  for (std::size_t i = 2; i + 4 <= size && b[i] == 0xFF;) {
    const std::size_t length = std::size_t{b[i + 2]} << 8 | b[i + 3];
    if (b[i + 1] == 0xC0 || b[i + 1] == 0xC1) *frame = i;
    if (b[i + 1] == 0xDA) return i + 2 + length;
    i += 2 + length;
  }
  return 0;
}

// Numbers the band's restart markers on from `next`, as in one scan.
void renumberRestarts(unsigned char* data, std::size_t size, JDIMENSION next) {
  for (std::size_t i = 0; i + 1 < size; ++i) {
    if (data[i] != 0xFF) continue;
    if (data[i + 1] >= 0xD0 && data[i + 1] <= 0xD7) data[i + 1] = static_cast<unsigned char>(0xD0 + next++ % 8);
    ++i;  // a stuffed zero or the marker's code
  }
}

Layout layoutOf(const BandedPicture& p) {
  const jpeg_decompress_struct& like = *p.like;
  Layout l;
  const int maxH = like.max_h_samp_factor, maxV = like.max_v_samp_factor;
  l.pixelsPerImcu = maxV * DCTSIZE;
  l.imcuRows = (p.height + l.pixelsPerImcu - 1) / l.pixelsPerImcu;
  const bool interleaved = p.components.size() > 1;
  for (std::size_t c = 0; c < p.components.size(); ++c) {
    l.rowsPerImcu[c] = like.comp_info[c].v_samp_factor;
    l.h[c] = interleaved ? like.comp_info[c].h_samp_factor : 1;
    l.v[c] = interleaved ? like.comp_info[c].v_samp_factor : 1;
  }
  if (interleaved) {
    l.mcusPerRow = (p.width + maxH * DCTSIZE - 1) / (maxH * DCTSIZE);
    l.mcuRows = l.imcuRows;
  } else {
    l.mcusPerRow = p.components[0].wide;
    l.mcuRows = p.components[0].tall;
    l.mcuRowsPerImcu = static_cast<JDIMENSION>(like.comp_info[0].v_samp_factor);
  }
  return l;
}

// The tables the compressor gives each component (by its colour space).
bool guardedTableNumbers(JpegCompressor* probe, const jpeg_decompress_struct* like, Layout* l) {
  if (setjmp(probe->errors.jump)) return false;
  jpeg_copy_critical_parameters(const_cast<j_decompress_ptr>(like), &probe->cinfo);
  for (int c = 0; c < probe->cinfo.num_components; ++c) {
    l->dcTable[c] = probe->cinfo.comp_info[c].dc_tbl_no;
    l->acTable[c] = probe->cinfo.comp_info[c].ac_tbl_no;
  }
  return true;
}

// A band kept as a JPEG file, read back: its header, and where
// `coefficients` its blocks too.
struct StoredBand {
  JpegDecompressor jpeg;
  BandedPicture blocks;
};

bool guardedReadBand(StoredBand* band, const std::vector<JOCTET>* bytes, bool coefficients) {
  if (setjmp(band->jpeg.errors.jump)) return false;
  j_decompress_ptr cinfo = &band->jpeg.cinfo;
  jpeg_mem_src(cinfo, bytes->data(), static_cast<unsigned long>(bytes->size()));
  jpeg_read_header(cinfo, TRUE);
  if (!coefficients) return true;
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(cinfo);
  band->blocks.like = cinfo;
  band->blocks.width = cinfo->image_width;
  band->blocks.height = cinfo->image_height;
  band->blocks.components.resize(static_cast<std::size_t>(cinfo->num_components));
  for (int c = 0; c < cinfo->num_components; ++c) {
    const jpeg_component_info& info = cinfo->comp_info[c];
    BandedPicture::Component& comp = band->blocks.components[static_cast<std::size_t>(c)];
    comp.wide = comp.split = info.width_in_blocks;
    comp.tall = info.height_in_blocks;
    for (JDIMENSION row = 0; row < info.height_in_blocks; ++row) {
      comp.left.push_back(
          (*cinfo->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(cinfo), arrays[c], row, 1, FALSE)[0]);
    }
  }
  return true;
}

// What a band's or the probe's failure means: out of memory stays an
// error; anything else libjpeg refuses in the photos' parameters or blocks
// (a sampling too large for one interleaved scan, a table it cannot keep)
// declines the join.
Result<JoinOutcome> declined(const Error& error) {
  if (error.cause == Cause::OutOfMemory) return error;
  return JoinOutcome::NotJoinable;
}

// The optimized tables for the symbols counted, for the tables that the
// components use.
std::unique_ptr<Tables> tablesOf(const Counts& counts, const Layout& layout, std::size_t components) {
  auto tables = std::make_unique<Tables>();
  for (std::size_t c = 0; c < components; ++c) {
    tables->dcUsed[layout.dcTable[c]] = tables->acUsed[layout.acTable[c]] = true;
  }
  for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
    if (tables->dcUsed[t]) optimalTable(counts.dc[t], tables->dc[t]);
    if (tables->acUsed[t]) optimalTable(counts.ac[t], tables->ac[t]);
  }
  return tables;
}

// The bands of `perBand` iMCU rows each (the last what is left) of a
// picture of `imcuRows`.
std::vector<std::unique_ptr<Band>> bandsOf(JDIMENSION imcuRows, JDIMENSION perBand) {
  const std::size_t bandCount = (imcuRows + perBand - 1) / perBand;
  std::vector<std::unique_ptr<Band>> bands(bandCount);
  for (std::size_t i = 0; i < bandCount; ++i) {
    bands[i] = std::make_unique<Band>();
    bands[i]->first = static_cast<JDIMENSION>(i * perBand);
    bands[i]->end = std::min<JDIMENSION>(imcuRows, static_cast<JDIMENSION>((i + 1) * perBand));
  }
  return bands;
}

// Where the output's bytes go: at an offset, or an error.
using WriteAt = std::function<Result<void>(std::int64_t offset, const unsigned char* data, std::size_t size)>;

WriteAt intoFile(platform::AtomicFile& file) {
  return [&file](std::int64_t offset, const unsigned char* data, std::size_t size) {
    return file.writeAt(offset, data, size);
  };
}

// Encodes each of `bands` (iMCU rows of `picture`, laid out as `layout`)
// through `encodeOne`, on up to `threads` threads, and writes them through
// `writeAt` in order as one scan (errors name `path`); `stop` is asked
// before each band. Where `declines`, a band that libjpeg refuses declines
// the join (out of memory stays an error); otherwise its error is the answer.
Result<JoinOutcome> writeBands(const BandedPicture& picture, const Layout& layout,
                               std::vector<std::unique_ptr<Band>>& bands, const std::function<void(Band&)>& encodeOne,
                               const std::string& path, const WriteAt& writeAt, platform::SpareThreads* spare,
                               const std::function<bool()>& stop, bool declines);

}  // namespace

std::int64_t bandsMemoryBytes(std::int64_t width, std::int64_t height, const JpegCoding& like, int components,
                              unsigned threads, bool inPlace) {
  threads = std::clamp(threads, 1u, 16u);
  auto divUp = [](std::int64_t n, std::int64_t d) { return (n + d - 1) / d; };
  const std::int64_t pixelsPerImcu = std::int64_t{like.maxV} * DCTSIZE;
  const auto imcuRows = static_cast<JDIMENSION>(divUp(height, pixelsPerImcu));
  // A band's coefficient arrays: its iMCU rows of every component, whole MCUs wide.
  std::int64_t rowArrays = 0;
  for (int c = 0; c < components && c < static_cast<int>(like.component.size()); ++c) {
    const JpegCoding::Component& comp = like.component[c];
    const std::int64_t wide = divUp(width * comp.h, std::int64_t{like.maxH} * DCTSIZE);
    rowArrays += comp.v * divUp(wide, comp.h) * comp.h * std::int64_t{sizeof(JBLOCK)};
  }
  const JDIMENSION perBand = rowsPerBand(imcuRows, threads, rowArrays);
  const std::int64_t bands = divUp(imcuRows, perBand);
  // In place, a band's row pointers alone (at most MAX_SAMP_FACTOR rows of
  // each component an iMCU row) and a blank row, at most an iMCU row's blocks.
  const std::int64_t pointers =
      std::int64_t{perBand} * MAX_SAMP_FACTOR * std::int64_t{sizeof(JBLOCKROW)} * components;
  const std::int64_t arrays = inPlace ? pointers + rowArrays : std::int64_t{perBand} * rowArrays;
  const std::int64_t mcusPerRow = components > 1 ? divUp(width, std::int64_t{like.maxH} * DCTSIZE) : divUp(width, DCTSIZE);
  // Its bytes, which double as they outgrow their start: up to four times
  // that for photos of up to about 8 bits a pixel; the bands done wait for
  // those above them, but start only so many ahead.
  const auto bytes = static_cast<std::int64_t>(
      4 * firstBandBytes(perBand, static_cast<JDIMENSION>(mcusPerRow)));
  const std::int64_t encoding = std::min<std::int64_t>(threads, bands);
  const std::int64_t held = std::min<std::int64_t>(static_cast<std::int64_t>(bandsAhead(threads)) + 1, bands);
  constexpr std::int64_t kCompressorBytes = 64 << 10;  // its pools, tables and controllers
  return encoding * (arrays + kCompressorBytes + std::int64_t{sizeof(Band)}) + held * bytes +
         std::int64_t{threads} * std::int64_t{sizeof(Counts)} + std::int64_t{sizeof(Tables)};
}

Result<JoinOutcome> writeInBands(const BandedPicture& picture, platform::AtomicFile& file,
                                 platform::SpareThreads* spare, const std::function<bool()>& stop) {
  const std::string& path = file.path();
  // The most threads that may take part (the cut, whatever it is, gives the same bytes).
  const unsigned threads = std::clamp(spare ? spare->cores() : 1u, 1u, 16u);
  Layout layout = layoutOf(picture);
  {
    auto probe = std::make_unique<JpegCompressor>();
    if (!probe->create() || !guardedTableNumbers(probe.get(), picture.like, &layout)) {
      return declined(jpegFailure(probe->errors, std::nullopt, path, "starting the JPEG output"));
    }
  }

  // The Huffman statistics, a share of the MCU rows on each thread.
  const std::size_t shares = std::min<std::size_t>(threads, layout.mcuRows);
  std::vector<Counts> counts(shares);
  std::atomic<bool> inRange{true};
  const bool counted = platform::runTasks(
      spare, shares,
      [&](std::size_t s) {
        const JDIMENSION m0 = static_cast<JDIMENSION>(layout.mcuRows * s / shares);
        const JDIMENSION m1 = static_cast<JDIMENSION>(layout.mcuRows * (s + 1) / shares);
        if (!countRows(picture, layout, m0, m1, counts[s])) inRange = false;
      },
      stop);
  if (!counted) return Error{path, "writing JPEG data", "stopped", Cause::Stopped};
  if (!inRange) return JoinOutcome::NotJoinable;  // a coefficient baseline Huffman codes cannot hold
  for (std::size_t s = 1; s < shares; ++s) counts[0].add(counts[s]);
  const auto tables = tablesOf(counts[0], layout, picture.components.size());

  // The bands: a few for each thread, so that they end about together; each
  // written out in order as soon as it and those above it are done.
  const JDIMENSION perBand = rowsPerBand(layout.imcuRows, threads, imcuRowBytes(layout, picture.components.size()));
  auto bands = bandsOf(layout.imcuRows, perBand);
  auto encodeOne = [&](Band& band) {
    const Job job{&picture, &layout, tables.get(), &band, &picture, 0, picture.like};
    encodeInto(job, path);  // its coefficients go; its bytes stay
  };
  return writeBands(picture, layout, bands, encodeOne, path, intoFile(file), spare, stop, true);
}

namespace {

Result<JoinOutcome> writeBands(const BandedPicture& picture, const Layout& layout,
                               std::vector<std::unique_ptr<Band>>& bands, const std::function<void(Band&)>& encodeOne,
                               const std::string& path, const WriteAt& writeAt, platform::SpareThreads* spare,
                               const std::function<bool()>& stop, bool declines) {
  const unsigned threads = std::clamp(spare ? spare->cores() : 1u, 1u, 16u);
  const std::size_t bandCount = bands.size();
  std::atomic<bool> stopped{false};
  std::atomic<bool> starved{false};  // out of memory on a worker
  std::optional<Error> failure;
  bool notJoinable = false;
  std::int64_t offset = 0;

  auto encode = [&](std::size_t i) {
    if (!stopped && stop && stop()) stopped = true;
    if (stopped) return;
    try {
      encodeOne(*bands[i]);
    } catch (const std::bad_alloc&) {  // even for its error: told on this thread at the end
      bands[i]->ok = false;
      starved = true;
    }
  };
  // Band i into the file, after those above it; none once one has failed.
  auto write = [&](std::size_t i) {
    Band& band = *bands[i];
    if (failure) {
      std::vector<JOCTET>().swap(band.dest.bytes);
      return;
    }
    std::optional<Error> wrong;
    if (stopped) {
      wrong = Error{path, "writing JPEG data", "stopped", Cause::Stopped};
    } else if (!band.ok) {
      wrong = band.error;
      notJoinable = declines && band.error.cause != Cause::OutOfMemory;
    } else {
      std::size_t frame = 0;
      unsigned char* bytes = band.dest.bytes.data();
      const std::size_t size = band.dest.bytes.size();
      const std::size_t start = scanStart(bytes, size, &frame);
      if (start == 0 || size < start + 2 || (i == 0 && frame == 0)) {
        wrong = Error{path, "writing JPEG data", "a band came out malformed"};
        notJoinable = declines;
      } else {
        const JDIMENSION restartBase = band.first * layout.mcuRowsPerImcu;
        if (restartBase % 8 != 0) renumberRestarts(bytes + start, size - start - 2, restartBase);
        // The first band's header is the output's; each later band is led
        // in by its restart marker, from no memory taken here.
        const unsigned char restart[2] = {0xFF, static_cast<unsigned char>(0xD0 + (restartBase - 1) % 8)};
        const unsigned char* head = restart;
        std::size_t headBytes = sizeof restart;
        if (i == 0) {
          bytes[frame + 5] = static_cast<unsigned char>(picture.height >> 8);  // the whole height
          bytes[frame + 6] = static_cast<unsigned char>(picture.height);
          head = bytes;
          headBytes = start;
        }
        const bool last = i + 1 == bandCount;
        const std::size_t tail = last ? 2 : 0;  // the end marker once
        auto put = writeAt(offset, head, headBytes);
        if (put) put = writeAt(offset + static_cast<std::int64_t>(headBytes), bytes + start, size - start - 2 + tail);
        if (!put) wrong = put.error();
        offset += static_cast<std::int64_t>(headBytes + size - start - 2 + tail);
      }
    }
    std::vector<JOCTET>().swap(band.dest.bytes);
    if (wrong) {
      failure = std::move(wrong);
      stopped = true;
    }
  };

  // The bands encoded on the lent threads and this one, each written here
  // as soon as it and those above it are done; a band starts only within
  // bandsAhead() of the one to be written next, so that few bands' bytes
  // wait for those above them.
  platform::runInOrder(spare, bandCount, bandsAhead(threads), encode, write);
  if (starved) return Error{path, "writing JPEG data", "not enough memory", Cause::OutOfMemory};
  if (notJoinable) return JoinOutcome::NotJoinable;
  if (failure) return *failure;
  return JoinOutcome::Written;
}

}  // namespace

namespace {

// `c` set up as cjpeg sets up a colour picture, then at `quality` for
// baseline coding.
bool guardedQuality(JpegCompressor* c, int quality) {
  if (setjmp(c->errors.jump)) return false;
  c->cinfo.in_color_space = JCS_RGB;
  c->cinfo.input_components = 3;
  jpeg_set_defaults(&c->cinfo);
  jpeg_set_quality(&c->cinfo, quality, TRUE);
  return true;
}

}  // namespace

Result<QuantSteps> qualitySteps(int quality, const std::string& path) {
  JpegCompressor scratch;
  if (!scratch.create() || !guardedQuality(&scratch, quality)) {
    return jpegFailure(scratch.errors, std::nullopt, path, "writing JPEG data");
  }
  QuantSteps steps{};
  for (std::size_t t = 0; t < steps.size(); ++t) {
    const JQUANT_TBL* table = scratch.cinfo.quant_tbl_ptrs[t];
    std::copy(table->quantval, table->quantval + DCTSIZE2, steps[t].begin());
  }
  return steps;
}

void requantizeBlock(const JCOEF* in, JCOEF* out, std::span<const UINT16, DCTSIZE2> from,
                     std::span<const UINT16, DCTSIZE2> to) {
  for (std::size_t k = 0; k < DCTSIZE2; ++k) {
    const long v = long{in[k]} * from[k], q = to[k];
    const long r = v >= 0 ? (v + q / 2) / q : -((-v + q / 2) / q);
    out[k] = static_cast<JCOEF>(std::clamp(r, -32767L, 32767L));
  }
}

namespace {

Error malformedBands(const std::string& path) { return Error{path, "writing JPEG data", "a band came out malformed"}; }

// The picture that stored bands make, as their first band's header says:
// its parameters and layout, and its bands.
struct StoredPlan {
  std::unique_ptr<StoredBand> head;  // whose parameters the picture takes
  BandedPicture picture;
  Layout layout;
  std::vector<std::unique_ptr<Band>> bands;
};

Result<StoredPlan> planStored(const StoredBands& stored, const std::string& path) {
  const std::size_t bandCount = stored.bands.size();
  if (bandCount == 0 || stored.imcuRowsPerBand == 0) return malformedBands(path);
  StoredPlan plan;
  plan.head = std::make_unique<StoredBand>();
  if (!plan.head->jpeg.create() || !guardedReadBand(plan.head.get(), &stored.bands[0], false)) {
    return jpegFailure(plan.head->jpeg.errors, std::nullopt, path, "writing JPEG data");
  }
  const jpeg_decompress_struct& like = plan.head->jpeg.cinfo;
  BandedPicture& picture = plan.picture;
  picture.like = &like;
  picture.width = stored.width;
  picture.height = stored.height;
  picture.noLocation = stored.noLocation;
  for (int c = 0; c < like.num_components; ++c) {
    const jpeg_component_info& comp = like.comp_info[c];
    BandedPicture::Component whole;
    whole.wide = whole.split = comp.width_in_blocks;
    const JDIMENSION rows = (stored.height * comp.v_samp_factor + like.max_v_samp_factor - 1) / like.max_v_samp_factor;
    whole.tall = (rows + DCTSIZE - 1) / DCTSIZE;
    picture.components.push_back(std::move(whole));
  }
  plan.layout = layoutOf(picture);
  {
    auto probe = std::make_unique<JpegCompressor>();
    if (!probe->create() || !guardedTableNumbers(probe.get(), &like, &plan.layout)) {
      return jpegFailure(probe->errors, std::nullopt, path, "starting the JPEG output");
    }
  }
  plan.bands = bandsOf(plan.layout.imcuRows, stored.imcuRowsPerBand);
  if (plan.bands.size() != bandCount || stored.width != like.image_width) return malformedBands(path);
  return plan;
}

// The band's blocks brought from its own tables to `steps` (luma's for the
// first component, chroma's for the others; see requantizeBlock), and its
// tables, as its components latched them and in the slots they now name,
// made those.
void requantizeBand(StoredBand& band, const QuantSteps& steps) {
  jpeg_decompress_struct& cinfo = band.jpeg.cinfo;
  for (int c = 0; c < cinfo.num_components; ++c) {
    jpeg_component_info& comp = cinfo.comp_info[c];
    const int t = c == 0 ? 0 : 1;
    const auto& to = steps[static_cast<std::size_t>(t)];
    if (comp.quant_table) {
      const JQUANT_TBL from = *comp.quant_table;
      for (JBLOCKROW row : band.blocks.components[static_cast<std::size_t>(c)].left) {
        for (JDIMENSION x = 0; x < comp.width_in_blocks; ++x) requantizeBlock(row[x], row[x], from.quantval, to);
      }
      std::copy(to.begin(), to.end(), comp.quant_table->quantval);
    }
    // Luma's slot and chroma's, as libjpeg's tables at a quality are.
    // (Each band's components have slots of their own: the slot is there.)
    comp.quant_tbl_no = t;
    if (JQUANT_TBL* slot = cinfo.quant_tbl_ptrs[t]) std::copy(to.begin(), to.end(), slot->quantval);
  }
}

// Band i of `stored` read back into `band`, its size checked against the
// plan's picture, and brought to `steps` where given.
std::optional<Error> readBack(const StoredPlan& plan, const StoredBands& stored, std::size_t i, StoredBand& band,
                              const std::string& path, const QuantSteps* steps) {
  if (!band.jpeg.create() || !guardedReadBand(&band, &stored.bands[i], true)) {
    return jpegFailure(band.jpeg.errors, std::nullopt, path, "writing JPEG data");
  }
  const jpeg_decompress_struct& like = *plan.picture.like;
  const auto pixelsPerImcu = static_cast<JDIMENSION>(plan.layout.pixelsPerImcu);
  const JDIMENSION top = plan.bands[i]->first * pixelsPerImcu;
  const JDIMENSION end = std::min<JDIMENSION>(stored.height, plan.bands[i]->end * pixelsPerImcu);
  const jpeg_decompress_struct& cinfo = band.jpeg.cinfo;
  bool same = cinfo.image_width == like.image_width && cinfo.image_height == end - top &&
              cinfo.num_components == like.num_components;
  for (int c = 0; same && c < like.num_components; ++c) {
    same = cinfo.comp_info[c].h_samp_factor == like.comp_info[c].h_samp_factor &&
           cinfo.comp_info[c].v_samp_factor == like.comp_info[c].v_samp_factor;
  }
  if (!same) return malformedBands(path);
  if (steps) requantizeBand(band, *steps);
  return std::nullopt;
}

// The Huffman tables for the planned picture (at `steps` where given): the
// statistics gathered over every band, a share of the bands on each
// thread, each band read back on its own; `stop` is asked before each band.
Result<std::unique_ptr<Tables>> tablesOfStored(const StoredPlan& plan, const StoredBands& stored,
                                               platform::SpareThreads* spare, const std::function<bool()>& stop,
                                               const std::string& path, const QuantSteps* steps) {
  const unsigned threads = std::clamp(spare ? spare->cores() : 1u, 1u, 16u);
  const std::size_t bandCount = stored.bands.size();
  const std::size_t shares = std::min<std::size_t>(threads, bandCount);
  std::vector<Counts> counts(shares);
  std::vector<std::optional<Error>> errors(shares);
  std::atomic<bool> inRange{true}, starved{false}, stopped{false};
  platform::runTasks(spare, shares, [&](std::size_t s) {
    try {
      for (std::size_t i = bandCount * s / shares; i < bandCount * (s + 1) / shares && !errors[s]; ++i) {
        if (stopped || (stop && stop())) {  // asked before each band, as the encoding pass does
          stopped = true;
          break;
        }
        auto band = std::make_unique<StoredBand>();
        errors[s] = readBack(plan, stored, i, *band, path, steps);
        if (errors[s]) break;
        Layout rows = layoutOf(band->blocks);
        rows.dcTable = plan.layout.dcTable;
        rows.acTable = plan.layout.acTable;
        if (!countRows(band->blocks, rows, 0, rows.mcuRows, counts[s])) inRange = false;
      }
    } catch (const std::bad_alloc&) {  // even for its error: told on this thread
      starved = true;
    }
  });
  if (stopped) return Error{path, "writing JPEG data", "stopped", Cause::Stopped};
  if (starved) return Error{path, "writing JPEG data", "not enough memory", Cause::OutOfMemory};
  for (auto& error : errors) {
    if (error) return *error;
  }
  if (!inRange) return Error{path, "writing JPEG data", "a coefficient beyond what baseline coding holds"};
  for (std::size_t s = 1; s < shares; ++s) counts[0].add(counts[s]);
  return tablesOf(counts[0], plan.layout, plan.picture.components.size());
}

// The bits that the symbols counted take, coded with `table`: each its
// code's length and its extra bits (a DC symbol's value, an AC symbol's low
// four bits).
std::int64_t codedBits(const SymbolCounts& counts, const JHUFF_TBL& table) {
  std::array<int, 256> length{};
  for (int len = 1, k = 0; len <= 16; ++len) {
    for (int n = 0; n < table.bits[len]; ++n, ++k) length[table.huffval[k]] = len;
  }
  std::int64_t bits = 0;
  for (int sym = 0; sym < 256; ++sym) bits += std::int64_t{counts[sym]} * (length[sym] + (sym & 15));
  return bits;
}

}  // namespace

namespace {

// The plan of the picture, its tables, then its bands written through
// `writeAt` (brought to `steps` where given): each step takes what the one
// before gave. The bands' files go as they are read, unless `keep`.
Result<void> storedBandsInto(StoredBands& stored, const std::string& path, const WriteAt& writeAt, bool keep,
                             const QuantSteps* steps, platform::SpareThreads* spare,
                             const std::function<bool()>& stop) {
  auto plan = planStored(stored, path);
  if (!plan) return plan.error();
  auto tables = tablesOfStored(*plan, stored, spare, stop, path, steps);
  if (!tables) return tables.error();

  // Each band read back once more and encoded with those tables; its file
  // goes once its blocks are read.
  const JDIMENSION perBand = stored.imcuRowsPerBand;
  auto encodeOne = [&](Band& band) {
    const std::size_t i = band.first / perBand;
    auto read = std::make_unique<StoredBand>();  // out of memory is told by writeBands
    if (auto error = readBack(*plan, stored, i, *read, path, steps)) {
      band.error = std::move(*error);
      return;
    }
    if (!keep) std::vector<JOCTET>().swap(stored.bands[i]);
    const Job job{&plan->picture, &plan->layout, tables->get(), &band, &read->blocks, band.first, stored.markers};
    encodeInto(job, path);
  };
  auto written = writeBands(plan->picture, plan->layout, plan->bands, encodeOne, path, writeAt, spare, stop, false);
  if (!written) return written.error();
  if (*written != JoinOutcome::Written) return malformedBands(path);
  return {};
}

}  // namespace

Result<void> writeStoredBands(StoredBands& stored, platform::AtomicFile& file, platform::SpareThreads* spare,
                              const std::function<bool()>& stop, const QuantSteps* steps) {
  return storedBandsInto(stored, file.path(), intoFile(file), false, steps, spare, stop);
}

struct StoredSample::Held {
  StoredPlan plan;               // the picture's parameters (its head band's decoder) and layout
  JDIMENSION every = 1;          // every n-th MCU row is held
  JDIMENSION rows = 0;           // the MCU rows held
  struct Component {
    JDIMENSION wide = 0;              // blocks a row
    int rowsPerMcu = 1;               // block rows an MCU row
    std::vector<JCOEF> blocks;        // the rows held, top down, 64 coefficients a block
    std::array<UINT16, DCTSIZE2> steps{};  // the bands' own table
  };
  std::vector<Component> components;
};

StoredSample::StoredSample() = default;
StoredSample::~StoredSample() = default;
StoredSample::StoredSample(StoredSample&&) noexcept = default;
StoredSample& StoredSample::operator=(StoredSample&&) noexcept = default;

Result<StoredSample> sampleStoredBands(const StoredBands& stored, const std::string& path, std::size_t every,
                                       platform::SpareThreads* spare) {
  auto plan = planStored(stored, path);
  if (!plan) return plan.error();
  StoredSample sample;
  try {
    sample.held_ = std::make_unique<StoredSample::Held>();
  } catch (const std::bad_alloc&) {
    return Error{path, "writing JPEG data", "not enough memory", Cause::OutOfMemory};
  }
  StoredSample::Held& held = *sample.held_;
  held.plan = std::move(*plan);
  const Layout& layout = held.plan.layout;
  const bool interleaved = held.plan.picture.components.size() > 1;
  // At least four rows held where the picture has them.
  held.every = static_cast<JDIMENSION>(std::clamp<std::size_t>(every, 1, std::max<std::size_t>(layout.mcuRows / 4, 1)));
  // The MCU rows m = 0, n, 2n, ... short of the last (which may be cut by the picture's edge).
  const JDIMENSION last = layout.mcuRows - 1;
  held.rows = last == 0 ? 1 : (last + held.every - 1) / held.every;
  const std::size_t n = held.plan.picture.components.size();
  held.components.resize(n);
  const jpeg_decompress_struct& like = *held.plan.picture.like;
  try {
    for (std::size_t c = 0; c < n; ++c) {
      auto& comp = held.components[c];
      comp.wide = held.plan.picture.components[c].wide;
      comp.rowsPerMcu = interleaved ? like.comp_info[c].v_samp_factor : 1;
      comp.blocks.resize(std::size_t{held.rows} * comp.rowsPerMcu * comp.wide * DCTSIZE2);
    }
  } catch (const std::bad_alloc&) {
    return Error{path, "writing JPEG data", "not enough memory", Cause::OutOfMemory};
  }
  // Each band read back once, its MCU rows of the sample copied out.
  const unsigned threads = std::clamp(spare ? spare->cores() : 1u, 1u, 16u);
  const std::size_t bandCount = stored.bands.size();
  const std::size_t shares = std::min<std::size_t>(threads, bandCount);
  std::vector<std::optional<Error>> errors(shares);
  std::atomic<bool> starved{false};
  platform::runTasks(spare, shares, [&](std::size_t sh) {
    try {
      for (std::size_t i = bandCount * sh / shares; i < bandCount * (sh + 1) / shares && !errors[sh]; ++i) {
        auto band = std::make_unique<StoredBand>();
        errors[sh] = readBack(held.plan, stored, i, *band, path, nullptr);
        if (errors[sh]) break;
        const jpeg_decompress_struct& cinfo = band->jpeg.cinfo;
        // The band's MCU rows, from the picture's MCU row `first`.
        const JDIMENSION perImcu = layout.mcuRowsPerImcu;
        const JDIMENSION first = held.plan.bands[i]->first * perImcu;
        const JDIMENSION end = std::min<JDIMENSION>(held.plan.bands[i]->end * perImcu, layout.mcuRows);
        for (JDIMENSION m = first; m < end; ++m) {
          if (m % held.every != 0 || (m == last && last != 0)) continue;
          const JDIMENSION slot = m / held.every;
          for (std::size_t c = 0; c < n; ++c) {
            auto& comp = held.components[c];
            const BandedPicture::Component& from = band->blocks.components[c];
            if (i == 0 && m == first && cinfo.comp_info[c].quant_table) {
              std::copy(cinfo.comp_info[c].quant_table->quantval, cinfo.comp_info[c].quant_table->quantval + DCTSIZE2,
                        comp.steps.begin());
            }
            for (int yy = 0; yy < comp.rowsPerMcu; ++yy) {
              const JDIMENSION y = (m - first) * static_cast<JDIMENSION>(comp.rowsPerMcu) + static_cast<JDIMENSION>(yy);
              if (y >= from.tall) continue;
              JCOEF* to = comp.blocks.data() +
                          (std::size_t{slot} * comp.rowsPerMcu + static_cast<std::size_t>(yy)) * comp.wide * DCTSIZE2;
              std::memcpy(to, from.left[y][0], std::size_t{comp.wide} * DCTSIZE2 * sizeof(JCOEF));
            }
          }
        }
      }
    } catch (const std::bad_alloc&) {
      starved = true;
    }
  });
  if (starved) return Error{path, "writing JPEG data", "not enough memory", Cause::OutOfMemory};
  for (auto& error : errors) {
    if (error) return *error;
  }
  return sample;
}

Result<std::int64_t> sampleScanBytes(const StoredSample& sample, const QuantSteps& steps, const std::string& path) {
  const StoredSample::Held& held = *sample.held_;
  const std::size_t n = held.components.size();
  std::vector<std::vector<JCOEF>> scratch(n);
  BandedPicture picture;
  picture.like = held.plan.picture.like;
  picture.width = held.plan.picture.width;
  picture.components.resize(n);
  try {
    for (std::size_t c = 0; c < n; ++c) {
      const auto& comp = held.components[c];
      const auto& to = steps[c == 0 ? 0 : 1];
      scratch[c] = comp.blocks;
      for (std::size_t b = 0; b < scratch[c].size(); b += DCTSIZE2) {
        JCOEF* block = scratch[c].data() + b;
        requantizeBlock(block, block, comp.steps, to);
      }
      BandedPicture::Component& out = picture.components[c];
      out.wide = out.split = comp.wide;
      out.tall = held.rows * static_cast<JDIMENSION>(comp.rowsPerMcu);
      for (JDIMENSION y = 0; y < out.tall; ++y) {
        out.left.push_back(reinterpret_cast<JBLOCKROW>(scratch[c].data() + std::size_t{y} * comp.wide * DCTSIZE2));
      }
    }
  } catch (const std::bad_alloc&) {
    return Error{path, "writing JPEG data", "not enough memory", Cause::OutOfMemory};
  }
  picture.height = held.rows * static_cast<JDIMENSION>(held.plan.layout.pixelsPerImcu);
  Layout layout = layoutOf(picture);
  layout.dcTable = held.plan.layout.dcTable;
  layout.acTable = held.plan.layout.acTable;
  Counts counts;
  if (!countRows(picture, layout, 0, layout.mcuRows, counts)) {
    return Error{path, "writing JPEG data", "a coefficient beyond what baseline coding holds"};
  }
  const auto tables = tablesOf(counts, layout, n);
  std::int64_t bits = 0;
  for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
    if (tables->dcUsed[t]) bits += codedBits(counts.dc[t], tables->dc[t]);
    if (tables->acUsed[t]) bits += codedBits(counts.ac[t], tables->ac[t]);
  }
  const std::int64_t mcuRows = held.plan.layout.mcuRows;
  return bits / 8 * mcuRows / std::max<std::int64_t>(layout.mcuRows, 1) + 2 * (mcuRows - 1);
}

Result<std::optional<std::vector<JOCTET>>> encodeStoredBands(StoredBands& stored, const std::string& path,
                                                              std::int64_t most, const QuantSteps& steps,
                                                              platform::SpareThreads* spare,
                                                              const std::function<bool()>& stop) {
  std::vector<JOCTET> out;
  bool over = false;
  const WriteAt intoMemory = [&](std::int64_t offset, const unsigned char* data, std::size_t size) -> Result<void> {
    const std::int64_t end = offset + static_cast<std::int64_t>(size);
    if (end > most) {
      over = true;
      return Error{path, "writing JPEG data", "larger than allowed"};
    }
    try {
      if (out.size() < static_cast<std::size_t>(end)) out.resize(static_cast<std::size_t>(end));
    } catch (const std::bad_alloc&) {
      return Error{path, "writing JPEG data", "not enough memory", Cause::OutOfMemory};
    }
    std::memcpy(out.data() + offset, data, size);
    return {};
  };
  auto written = storedBandsInto(stored, path, intoMemory, true, &steps, spare, stop);
  if (over) return std::optional<std::vector<JOCTET>>();
  if (!written) return written.error();
  return std::optional<std::vector<JOCTET>>(std::move(out));
}

}  // namespace orvandi::formats
