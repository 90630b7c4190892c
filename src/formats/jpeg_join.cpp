// SPDX-License-Identifier: MIT
// Two photos joined in the DCT domain: both photos' coefficients are read
// whole (at once where a spare thread is free); where their quantization
// tables differ, both are multiplied into the tables' greatest common
// divisors (both exact) or, asked for, the second one's rounded to the
// first one's tables (requantized, smaller); and the joined
// picture's blocks, taken from both where they lie, encoded in bands
// (jpeg_bands.h).
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numeric>

#include "formats/jpeg_bands.h"
#include "formats/jpeg_join.h"
#include "formats/orientation.h"

namespace orvandi::formats {

using platform::InputFile;

namespace {

// Each setjmp lives in a function of its own whose only local is a pointer,
// so a longjmp out of libjpeg skips no destructor.

bool guardedReadHeader(JpegPhoto* p, bool keepMarkers) {
  if (setjmp(p->errors.jump)) return false;
  p->errors.watchProgress(reinterpret_cast<j_common_ptr>(&p->cinfo));  // stops are asked while the scans are read
  p->source.attach(&p->cinfo, *p->file);
  jpeg_save_markers(&p->cinfo, JPEG_APP0 + 1, 0xffff);  // for EXIF's orientation
  if (keepMarkers) {
    jpeg_save_markers(&p->cinfo, JPEG_APP0 + 2, 0xffff);
    jpeg_save_markers(&p->cinfo, JPEG_COM, 0xffff);
  }
  jpeg_read_header(&p->cinfo, TRUE);
  return true;
}

// Reads every scan, up to the end marker, where the last warnings of a
// damaged photo come.
bool guardedReadCoefficients(JpegPhoto* p) {
  if (setjmp(p->errors.jump)) return false;
  p->coefficients = jpeg_read_coefficients(&p->cinfo);
  return true;
}

bool sameTable(const JQUANT_TBL* a, const JQUANT_TBL* b) {
  return a && b && std::equal(a->quantval, a->quantval + DCTSIZE2, b->quantval);
}

void transposeTable(JQUANT_TBL& table) {
  for (int v = 0; v < DCTSIZE; ++v) {
    for (int u = v + 1; u < DCTSIZE; ++u) std::swap(table.quantval[v * DCTSIZE + u], table.quantval[u * DCTSIZE + v]);
  }
}

// Block `in` turned as orientation o turns the 8 x 8 pixels it codes:
// mirrored left to right, coefficient (u, v) (u the horizontal frequency)
// takes the sign (-1)^u; top to bottom (-1)^v; across the diagonal from
// the top left the block is transposed, and a quarter turn is a transpose
// and a mirror.
void turnBlock(const JCOEF* in, JCOEF* out, int o) {
  const bool transposed = swapsSides(o);
  // After the transpose (where there is one), which axes are mirrored.
  const bool leftRight = o == 2 || o == 3 || o == 6 || o == 7;
  const bool topBottom = o == 3 || o == 4 || o == 7 || o == 8;
  for (int v = 0; v < DCTSIZE; ++v) {
    for (int u = 0; u < DCTSIZE; ++u) {
      const JCOEF c = in[transposed ? u * DCTSIZE + v : v * DCTSIZE + u];
      const bool negate = (leftRight && (u & 1)) != (topBottom && (v & 1));
      out[v * DCTSIZE + u] = negate ? static_cast<JCOEF>(-c) : c;
    }
  }
}

// Each coefficient of a block multiplied by its factor, held within what a
// JCOEF holds (beyond baseline's range the bands decline the join).
void scale(JCOEF* block, const std::array<int, DCTSIZE2>& factor) {
  for (int k = 0; k < DCTSIZE2; ++k) {
    block[k] = static_cast<JCOEF>(std::clamp(long{block[k]} * factor[k], -32767L, 32767L));
  }
}

// The output's tables, slot by slot of the first photo (the slots its
// components name): each step the greatest common divisor of the steps of
// both photos' tables there, over every component that uses the slot.
std::array<std::array<UINT16, DCTSIZE2>, NUM_QUANT_TBLS> commonSteps(const jpeg_decompress_struct& first,
                                                                     const ComponentTables& above,
                                                                     const ComponentTables& below) {
  std::array<std::array<UINT16, DCTSIZE2>, NUM_QUANT_TBLS> steps{};
  for (int c = 0; c < first.num_components; ++c) {
    std::array<UINT16, DCTSIZE2>& to = steps[static_cast<std::size_t>(first.comp_info[c].quant_tbl_no)];
    for (int k = 0; k < DCTSIZE2; ++k) {
      to[k] = static_cast<UINT16>(std::gcd(std::gcd(int{to[k]}, int{above[c]->quantval[k]}), int{below[c]->quantval[k]}));
    }
  }
  return steps;
}

// The photo's rows of blocks of component c, for reading from any thread
// and for requantizing in place (so asked for as writable).
bool guardedRows(JpegPhoto* p, int c, std::vector<JBLOCKROW>* rows) {
  if (setjmp(p->errors.jump)) return false;
  const jpeg_component_info& comp = p->cinfo.comp_info[c];
  for (JDIMENSION row = 0; row < comp.height_in_blocks; ++row) {
    rows->push_back((*p->cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&p->cinfo), p->coefficients[c],
                                                        row, 1, TRUE)[0]);
  }
  return true;
}

class CoefficientJoin final : public DirectJoin {
 public:
  CoefficientJoin(const OutputJob& job, JoinKind kind) : job_(job), kind_(kind) {}

  // Both photos' coefficients, a turned photo's blocks a second time
  // (turned), the bands being encoded and their bytes (jpeg_bands.h) on
  // the threads the job allows, and the photos' decompressors.
  std::int64_t memoryBytes() const override {
    const JpegHeader& a = jpegSource(job_).first;
    const JpegHeader& b = jpegSource(job_).second;
    const std::int64_t photos = coefficientBytes(a) + coefficientBytes(b);
    const std::int64_t turned = (job_.firstOrientation != 1 ? coefficientBytes(a) : 0) +
                                (job_.secondOrientation != 1 ? coefficientBytes(b) : 0);
    // The bands are laid out as the first photo, turned.
    JpegCoding like = a.coding;
    if (swapsSides(job_.firstOrientation)) {
      std::swap(like.maxH, like.maxV);
      for (auto& comp : like.component) std::swap(comp.h, comp.v);
    }
    const unsigned threads = job_.spare ? job_.spare->cores() : 1;
    const std::int64_t bands = bandsMemoryBytes(job_.width, job_.height, like, a.components, threads, readsInPlace());
    // A laid-out picture's blocks, the background's among them.
    JpegHeader canvas = a;
    canvas.coding = like;
    canvas.size = {static_cast<int>(job_.width), static_cast<int>(job_.height)};
    const std::int64_t laidOut = job_.laidOut() ? coefficientBytes(canvas) : 0;
    return photos + turned + bands + laidOut + 2 * std::int64_t{sizeof(JpegPhoto)} + 2 * kDecompressorBytes;
  }

  JoinKind kind() const override { return kind_; }

  // The photos opened again and found unchanged, their coefficients read
  // and turned, their tables brought to the output's, then the join
  // written: each step takes what the one before gave.
  Result<JoinOutcome> write(platform::AtomicFile& file, const std::function<bool()>& stop,
                            platform::SpareThreads* spare) override {
    auto unchanged = openUnchanged();
    if (!unchanged) return unchanged.error();
    if (!*unchanged) return JoinOutcome::NotJoinable;
    if (!placeSideBySide()) return Error{file.path(), "reading JPEG coefficients", "not enough memory", Cause::OutOfMemory};
    if (auto read = readBoth(stop, spare); !read) return read.error();
    auto rows = turnedRows();
    if (!rows) return rows.error();
    const std::optional<TableChoice> tables = chooseTables();
    if (!tables) return JoinOutcome::NotJoinable;
    auto fitted = fitTables(*tables, *rows, file.path(), stop);
    if (!fitted) return fitted.error();
    if (!*fitted) return JoinOutcome::NotJoinable;
    return writeJoined(file, stop, spare, *rows, first_->cinfo.num_components);
  }

 private:
  using BlockRows = std::array<std::vector<std::vector<JBLOCKROW>>, 2>;  // each photo's, of each component

  // The tables as the scans used them, and whether the photos' are the same.
  struct TableChoice {
    ComponentTables above, below;
    bool same = true;
  };

  // Both photos opened again; false where one changed since its header was
  // read (its size, its coding or the orientation it is turned by): its
  // pixels are composed then, where their decoder tells what changed.
  Result<bool> openUnchanged() {
    auto first = openJpegPhoto(job_.first, true);
    if (!first) return first.error();
    auto second = openJpegPhoto(job_.second, false);
    if (!second) return second.error();
    first_ = std::move(first).value();
    second_ = std::move(second).value();
    const std::pair<const JpegPhoto*, const JpegHeader*> read[] = {{first_.get(), &jpegSource(job_).first},
                                                                    {second_.get(), &jpegSource(job_).second}};
    for (const auto& [photo, header] : read) {
      const jpeg_decompress_struct& cinfo = photo->cinfo;
      if (PixelSize{static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height)} != header->size ||
          cinfo.num_components != header->components || jpegCoding(cinfo) != header->coding ||
          savedOrientation(cinfo) != header->orientation) {
        return false;
      }
    }
    return true;
  }

  // Every component's rows of blocks, turned where the photo is.
  Result<BlockRows> turnedRows() {
    const int components = first_->cinfo.num_components;
    BlockRows rows;
    JpegPhoto* photos[2] = {first_.get(), second_.get()};
    const int orientations[2] = {job_.firstOrientation, job_.secondOrientation};
    for (int i = 0; i < 2; ++i) {
      rows[i].resize(static_cast<std::size_t>(components));
      for (int c = 0; c < components; ++c) {
        if (!guardedRows(photos[i], c, &rows[i][c])) return photos[i]->failure("reading JPEG coefficients");
      }
      if (orientations[i] != 1) turn(*photos[i], orientations[i], rows[i], turned_[i]);
    }
    return rows;
  }

  // The tables as the scans used them (a table defined anew between scans
  // is not the header's), checked before they are trusted; none where the
  // photos cannot be joined so.
  std::optional<TableChoice> chooseTables() const {
    const int components = first_->cinfo.num_components;
    TableChoice choice{scanTables(first_->cinfo), scanTables(second_->cinfo)};
    for (int c = 0; c < components; ++c) {
      // A component without a scan shows flat in djpeg, whatever its
      // coefficients; the output's tables are the first photo's slots, which
      // must still hold what its scans used.
      if (!choice.above[c] || !choice.below[c] || tableRedefined(first_->cinfo, c)) return std::nullopt;
      if (sameTable(choice.above[c], choice.below[c])) continue;
      if (hasUnusableStep(*choice.above[c])) return std::nullopt;  // the second photo's blocks cannot go there
      choice.same = false;
    }
    return choice;
  }

  // The photos' coefficients brought to the output's tables, the kind of
  // join set: the same tables as they are; otherwise both kept exact at
  // the tables' common steps, or the second requantized to the first's
  // where asked. False where the photos cannot be joined so.
  Result<bool> fitTables(const TableChoice& tables, BlockRows& rows, const std::string& path,
                         const std::function<bool()>& stop) {
    if (!tables.same && !job_.options.requantize) {
      auto scaled = scaleToCommonSteps(tables, rows, path, stop);
      if (scaled && *scaled) kind_ = JoinKind::Coefficients;
      return scaled;
    }
    kind_ = tables.same ? JoinKind::Coefficients : JoinKind::Requantized;
    const int components = first_->cinfo.num_components;
    for (int c = 0; c < components; ++c) {
      const jpeg_component_info& b = second_->cinfo.comp_info[c];
      if (sameTable(tables.above[c], tables.below[c])) continue;
      for (JDIMENSION row = 0; row < b.height_in_blocks; ++row) {
        if (row % kRowsBetweenStops == 0 && stop && stop()) {
          return Error{path, "joining JPEG coefficients", "stopped", Cause::Stopped};
        }
        JBLOCKROW blocks = rows[1][c][row];
        for (JDIMENSION x = 0; x < b.width_in_blocks; ++x) {
          requantizeBlock(blocks[x], blocks[x], tables.below[c]->quantval, tables.above[c]->quantval);
        }
      }
    }
    return true;
  }

  // Both photos kept exact: each step of the output's tables the greatest
  // common divisor of the photos' steps there, each photo's coefficients
  // multiplied into it.
  Result<bool> scaleToCommonSteps(const TableChoice& tables, BlockRows& rows, const std::string& path,
                                  const std::function<bool()>& stop) {
    const int components = first_->cinfo.num_components;
    for (int c = 0; c < components; ++c) {
      if (hasUnusableStep(*tables.below[c])) return false;
    }
    const auto steps = commonSteps(first_->cinfo, tables.above, tables.below);
    JpegPhoto* photos[2] = {first_.get(), second_.get()};
    for (int i = 0; i < 2; ++i) {
      const ComponentTables& own = i == 0 ? tables.above : tables.below;
      for (int c = 0; c < components; ++c) {
        const std::array<UINT16, DCTSIZE2>& to = steps[static_cast<std::size_t>(first_->cinfo.comp_info[c].quant_tbl_no)];
        std::array<int, DCTSIZE2> factor{};
        bool unit = true;
        for (int k = 0; k < DCTSIZE2; ++k) {
          factor[k] = own[c]->quantval[k] / to[k];
          unit = unit && factor[k] == 1;
        }
        if (unit) continue;
        for (std::size_t row = 0; row < rows[i][c].size(); ++row) {
          if (row % kRowsBetweenStops == 0 && stop && stop()) {
            return Error{path, "joining JPEG coefficients", "stopped", Cause::Stopped};
          }
          JBLOCKROW blocks = rows[i][c][row];
          const JDIMENSION wide = photos[i]->cinfo.comp_info[c].width_in_blocks;
          for (JDIMENSION x = 0; x < wide; ++x) scale(blocks[x], factor);
        }
      }
    }
    // The first photo's parameters are the output's: its slots, and the
    // tables its components latched, which libjpeg holds to the slots.
    for (int c = 0; c < components; ++c) {
      jpeg_component_info& comp = first_->cinfo.comp_info[c];
      const auto& to = steps[static_cast<std::size_t>(comp.quant_tbl_no)];
      for (JQUANT_TBL* table : {first_->cinfo.quant_tbl_ptrs[comp.quant_tbl_no], comp.quant_table}) {
        if (table) std::copy(to.begin(), to.end(), table->quantval);
      }
    }
    return true;
  }

  static constexpr JDIMENSION kRowsBetweenStops = 16;

  // The photos' blocks laid out as the join places them, encoded.
  Result<JoinOutcome> writeJoined(platform::AtomicFile& file, const std::function<bool()>& stop,
                                  platform::SpareThreads* spare, BlockRows& rows,
                                  int components) {
    BandedPicture picture;
    picture.like = &first_->cinfo;
    picture.width = static_cast<JDIMENSION>(job_.width);
    picture.height = static_cast<JDIMENSION>(job_.height);
    picture.noLocation = job_.options.noLocation;
    picture.components.resize(static_cast<std::size_t>(components));
    if (job_.laidOut()) {
      layOut(picture, rows, components);
      return writeInBands(picture, file, spare, stop);
    }
    for (int c = 0; c < components; ++c) {
      const jpeg_component_info& a = first_->cinfo.comp_info[c];
      BandedPicture::Component& comp = picture.components[c];
      std::vector<JBLOCKROW> above = std::move(rows[0][c]), below = std::move(rows[1][c]);
      if (job_.sideBySide) {
        comp.wide = a.width_in_blocks + second_->cinfo.comp_info[c].width_in_blocks;
        comp.tall = a.height_in_blocks;
        comp.split = a.width_in_blocks;
        comp.left = std::move(above);
        comp.right = std::move(below);
      } else {
        comp.wide = a.width_in_blocks;
        comp.tall = a.height_in_blocks + second_->cinfo.comp_info[c].height_in_blocks;
        comp.split = a.width_in_blocks;
        comp.left = std::move(above);
        comp.left.insert(comp.left.end(), below.begin(), below.end());
      }
    }
    return writeInBands(picture, file, spare, stop);
  }

  // Every component's blocks of the whole picture (canvas_), the
  // background's flat, each photo's copied in where the job places it (on
  // the MCU grid, as jpegLayoutJoinKind made sure).
  void layOut(BandedPicture& picture, std::array<std::vector<std::vector<JBLOCKROW>>, 2>& rows, int components) {
    const jpeg_decompress_struct& like = first_->cinfo;
    const auto& bg = job_.background;
    // The background's levels as libjpeg's colour conversion gives them.
    const double r = bg[0], g = bg[1], b = bg[2];
    const double levels[3] = {0.299 * r + 0.587 * g + 0.114 * b, -0.168735892 * r - 0.331264108 * g + 0.5 * b + 128,
                              0.5 * r - 0.418687589 * g - 0.081312411 * b + 128};
    canvas_.resize(static_cast<std::size_t>(components));
    for (int c = 0; c < components; ++c) {
      const jpeg_component_info& info = like.comp_info[c];
      const auto divUp = [](std::int64_t n, std::int64_t d) { return (n + d - 1) / d; };
      BandedPicture::Component& comp = picture.components[c];
      comp.wide = static_cast<JDIMENSION>(divUp(divUp(job_.width * info.h_samp_factor, like.max_h_samp_factor), DCTSIZE));
      comp.tall = static_cast<JDIMENSION>(divUp(divUp(job_.height * info.v_samp_factor, like.max_v_samp_factor), DCTSIZE));
      comp.split = comp.wide;
      // The flat block: its DC alone, at the output's step for it.
      const JQUANT_TBL* table = info.quant_table ? info.quant_table : like.quant_tbl_ptrs[info.quant_tbl_no];
      const double step = table && table->quantval[0] ? table->quantval[0] : 1;
      const auto dc = static_cast<JCOEF>(std::lround((std::clamp(levels[c], 0.0, 255.0) - 128) * DCTSIZE / step));
      std::vector<JCOEF>& blocks = canvas_[c];
      blocks.assign(static_cast<std::size_t>(comp.wide) * comp.tall * DCTSIZE2, 0);
      for (std::size_t k = 0; k < blocks.size(); k += DCTSIZE2) blocks[k] = dc;
      comp.left.resize(comp.tall);
      for (JDIMENSION y = 0; y < comp.tall; ++y) {
        comp.left[y] = reinterpret_cast<JBLOCKROW>(&blocks[static_cast<std::size_t>(y) * comp.wide * DCTSIZE2]);
      }
      const JpegPhoto* photos[2] = {first_.get(), second_.get()};
      for (int i = 0; i < 2; ++i) {
        const jpeg_component_info& own = photos[i]->cinfo.comp_info[c];
        const OutputJob::Place& place = job_.places[static_cast<std::size_t>(i)];
        const auto x0 = static_cast<JDIMENSION>(place.x * info.h_samp_factor / like.max_h_samp_factor / DCTSIZE);
        const auto y0 = static_cast<JDIMENSION>(place.y * info.v_samp_factor / like.max_v_samp_factor / DCTSIZE);
        const JDIMENSION wide = std::min(own.width_in_blocks, comp.wide - std::min(x0, comp.wide));
        for (JDIMENSION y = 0; y < own.height_in_blocks && y0 + y < comp.tall; ++y) {
          std::memcpy(comp.left[y0 + y] + x0, rows[i][c][y], wide * sizeof(JBLOCK));
        }
      }
      rows[0][c].clear();
      rows[1][c].clear();
    }
  }

  // Whether the picture's rows will each be one stretch of memory, as the
  // headers tell (see placeSideBySide).
  bool readsInPlace() const {
    if (!job_.sideBySide || job_.laidOut()) return true;
    if (job_.firstOrientation != 1 || job_.secondOrientation != 1) return false;
    const JpegHeader& a = jpegSource(job_).first;
    for (int c = 0; c < a.components && c < static_cast<int>(a.coding.component.size()); ++c) {
      const JpegCoding::Component& comp = a.coding.component[c];
      const std::int64_t perMcu = std::int64_t{a.coding.maxH} * DCTSIZE;
      const std::int64_t wide = (std::int64_t{a.size.width} * comp.h + perMcu - 1) / perMcu;
      if (wide % comp.h != 0) return false;
    }
    return true;
  }

  // Photos joined side by side as they are read are read into one
  // picture's rows, the first photo's blocks of each row then the second
  // one's, so that the bands encode them where they lie; the seam is on
  // whole MCUs (the join's rule), so the first photo's rows, padded to
  // whole MCUs as libjpeg pads them, end where the second's begin. False
  // where memory runs out.
  bool placeSideBySide() {
    // The headers tell it (the photos were found as they said).
    if (!job_.sideBySide || job_.laidOut() || !readsInPlace()) return true;
    const int components = first_->cinfo.num_components;
    auto padded = [](JDIMENSION n, int by) { return (n + static_cast<JDIMENSION>(by) - 1) / by * by; };
    for (int c = 0; c < components; ++c) {
      const jpeg_component_info& a = first_->cinfo.comp_info[c];
      const jpeg_component_info& b = second_->cinfo.comp_info[c];
      if (a.height_in_blocks != b.height_in_blocks || a.v_samp_factor != b.v_samp_factor) return true;  // read apart
    }
    try {
      joined_.resize(static_cast<std::size_t>(components));
      for (int c = 0; c < components; ++c) {
        const jpeg_component_info& a = first_->cinfo.comp_info[c];
        const jpeg_component_info& b = second_->cinfo.comp_info[c];
        Joined& j = joined_[c];
        // As libjpeg sizes each photo's array of the component.
        const JDIMENSION rows = padded(a.height_in_blocks, a.v_samp_factor);
        const JDIMENSION first = padded(a.width_in_blocks, a.h_samp_factor);
        const JDIMENSION wide = first + padded(b.width_in_blocks, b.h_samp_factor);
        auto* blocks = static_cast<JBLOCK*>(j.memory.take(std::size_t{rows} * wide * sizeof(JBLOCK), true));
        if (!blocks) return false;
        j.left.resize(rows);
        j.right.resize(rows);
        for (JDIMENSION y = 0; y < rows; ++y) {
          j.left[y] = blocks + std::size_t{y} * wide;
          j.right[y] = j.left[y] + first;
        }
        first_->jpeg.arrays.placeNext(j.left.data(), rows, first);
        second_->jpeg.arrays.placeNext(j.right.data(), rows, wide - first);
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // The second photo is read on a spare thread where one is free as the
  // first one starts, or comes free while the first one is read (another
  // pair ending).
  Result<void> readBoth(const std::function<bool()>& stop, platform::SpareThreads* spare) {
    first_->errors.stop = &stop;
    second_->errors.stop = &stop;
    bool secondRead = false;
    std::optional<platform::SpareThreads::Loan> apart;
    const std::function<void()> lendSecond = [&]() noexcept {
      if (apart || !spare) return;
      try {
        apart = spare->lend([this, &secondRead] { secondRead = guardedReadCoefficients(second_.get()); });
      } catch (...) {  // no room to hand it over: read here after the first
      }
    };
    lendSecond();
    if (!apart && spare) first_->errors.everyRow = &lendSecond;
    const bool firstRead = guardedReadCoefficients(first_.get());
    first_->errors.everyRow = nullptr;
    if (apart) {
      apart->join();  // what the read threw, if anything, is thrown here
    } else {
      secondRead = firstRead && guardedReadCoefficients(second_.get());
    }
    first_->errors.stop = second_->errors.stop = nullptr;
    // Of two damaged photos the first is named.
    if (!firstRead) return first_->failure("reading JPEG coefficients");
    if (!secondRead) return second_->failure("reading JPEG coefficients");
    return {};
  }

  // Turns the photo's blocks (`rows`, component by component) as
  // orientation o says into `store`, `rows` then pointing there, and the
  // photo's parameters with them where the turn swaps the sides: its
  // sizes, its sampling factors and its tables (those in its slots and
  // those its scans latched), transposed. Its own coefficient arrays are
  // not read again.
  static void turn(JpegPhoto& photo, int o, std::vector<std::vector<JBLOCKROW>>& rows,
                   std::vector<std::vector<JCOEF>>& store) {
    jpeg_decompress_struct& cinfo = photo.cinfo;
    store.resize(rows.size());
    for (std::size_t c = 0; c < rows.size(); ++c) {
      jpeg_component_info& comp = cinfo.comp_info[c];
      const PixelSize stored{static_cast<int>(comp.width_in_blocks), static_cast<int>(comp.height_in_blocks)};
      const PixelSize shown = shownSize(stored, o);
      store[c].resize(static_cast<std::size_t>(shown.width) * shown.height * DCTSIZE2);
      std::vector<JBLOCKROW> turnedRows(static_cast<std::size_t>(shown.height));
      for (int y = 0; y < shown.height; ++y) {
        turnedRows[y] = reinterpret_cast<JBLOCKROW>(&store[c][static_cast<std::size_t>(y) * shown.width * DCTSIZE2]);
        for (int x = 0; x < shown.width; ++x) {
          const StoredPoint from = storedPoint(stored, o, x, y);
          turnBlock(rows[c][from.y][from.x], turnedRows[y][x], o);
        }
      }
      rows[c] = std::move(turnedRows);
    }
    if (!swapsSides(o)) return;
    for (JQUANT_TBL* table : cinfo.quant_tbl_ptrs) {
      if (table) transposeTable(*table);
    }
    for (int c = 0; c < cinfo.num_components; ++c) {
      jpeg_component_info& comp = cinfo.comp_info[c];
      if (comp.quant_table) transposeTable(*comp.quant_table);
      std::swap(comp.h_samp_factor, comp.v_samp_factor);
      std::swap(comp.width_in_blocks, comp.height_in_blocks);
      std::swap(comp.downsampled_width, comp.downsampled_height);
    }
    std::swap(cinfo.max_h_samp_factor, cinfo.max_v_samp_factor);
    std::swap(cinfo.image_width, cinfo.image_height);
  }

  // What libjpeg allocates for a decompressor reading coefficients beside
  // them: its pools, the entropy decoder's tables, the input controller.
  static constexpr std::int64_t kDecompressorBytes = 64 << 10;

  const OutputJob job_;
  std::unique_ptr<JpegPhoto> first_, second_;  // once write() opens them
  JoinKind kind_;
  std::array<std::vector<std::vector<JCOEF>>, 2> turned_;  // the turned photos' blocks, 64 coefficients each
  std::vector<std::vector<JCOEF>> canvas_;  // a laid-out picture's blocks, component by component
  // The picture that photos side by side are read into, component by
  // component: its rows, and where the second photo's part of each starts.
  struct Joined {
    ZeroedMemory memory;
    std::vector<JBLOCKROW> left, right;
  };
  std::vector<Joined> joined_;
};

}  // namespace

Result<std::unique_ptr<JpegPhoto>> openJpegPhoto(const std::string& path, bool keepMarkers) {
  auto photo = std::make_unique<JpegPhoto>();
  photo->path = path;
  auto file = InputFile::open(path);
  if (!file) return file.error();
  photo->file.emplace(std::move(file).value());
  if (!photo->jpeg.create() || !guardedReadHeader(photo.get(), keepMarkers)) return photo->failure("reading JPEG header");
  if (auto decodable = checkDecodable(photo->cinfo, path); !decodable) return decodable.error();
  photo->jpeg.arrays.onHugePages();  // its coefficients are read whole, on every core at once in a batch
  return photo;
}

PixelSize mcuPixels(const JpegHeader& photo) {
  if (photo.components == 1) return {DCTSIZE, DCTSIZE};
  return {photo.coding.maxH * DCTSIZE, photo.coding.maxV * DCTSIZE};
}

bool turnsLosslessly(const JpegHeader& photo, int orientation) {
  const PixelSize mcu = mcuPixels(photo);
  const bool wholeAcross = photo.size.width % mcu.width == 0;
  const bool wholeDown = photo.size.height % mcu.height == 0;
  switch (orientation) {
    case 2:  // mirrored left to right: the right edge goes to the left
    case 8:  // a quarter counter-clockwise: the right edge goes to the top
      return wholeAcross;
    case 4:  // mirrored top to bottom: the bottom edge goes to the top
    case 6:  // a quarter clockwise: the bottom edge goes to the left
      return wholeDown;
    case 3:
    case 7:
      return wholeAcross && wholeDown;
    default:  // upright, or mirrored across the diagonal from the top left: every edge stays
      return true;
  }
}

namespace {

// The MCU of the first photo as turned: its width and height in pixels.
PixelSize turnedMcu(const JpegHeader& first, int orientation) {
  return shownSize(mcuPixels(first), swapsSides(orientation) ? 5 : 1);
}

}  // namespace

JoinKind jpegLayoutJoinKind(const OutputJob& job) {
  const JpegHeader& first = jpegSource(job).first;
  // Coded alike (the seam's rule aside: the grid's below covers it).
  JoinKind kind = jpegJoinKind(first, jpegSource(job).second, true, job.firstOrientation, job.secondOrientation, false);
  if (kind == JoinKind::Reencoded) return kind;
  const bool colour = first.components == 3 && first.coding.colorSpace == JCS_YCbCr;
  const bool gray = first.components == 1 && first.coding.colorSpace == JCS_GRAYSCALE &&
                    job.background[0] == job.background[1] && job.background[1] == job.background[2];
  if (!colour && !gray) return JoinKind::Reencoded;
  const PixelSize mcu = turnedMcu(first, job.firstOrientation);
  for (const OutputJob::Place& p : job.places) {
    if (p.x % mcu.width != 0 || p.y % mcu.height != 0) return JoinKind::Reencoded;
    if (p.x + p.width != job.width && p.width % mcu.width != 0) return JoinKind::Reencoded;
    if (p.y + p.height != job.height && p.height % mcu.height != 0) return JoinKind::Reencoded;
  }
  return kind;
}

JoinKind jpegJoinKind(const JpegHeader& first, const JpegHeader& second, bool sideBySide, int firstOrientation,
                      int secondOrientation, bool seam) {
  const JpegCoding& a = first.coding;
  const JpegCoding& b = second.coding;
  if (first.components != second.components || a.colorSpace != b.colorSpace || a.precision != 8 || b.precision != 8 ||
      first.components > static_cast<int>(a.component.size())) {
    return JoinKind::Reencoded;
  }
  if (!turnsLosslessly(first, firstOrientation) || !turnsLosslessly(second, secondOrientation)) {
    return JoinKind::Reencoded;
  }
  // The factors and sizes as the turns leave them.
  const bool ta = swapsSides(firstOrientation), tb = swapsSides(secondOrientation);
  const auto h = [](const JpegCoding::Component& c, bool t) { return t ? c.v : c.h; };
  const auto v = [](const JpegCoding::Component& c, bool t) { return t ? c.h : c.v; };
  for (int c = 0; c < first.components; ++c) {
    const JpegCoding::Component& ca = a.component[c];
    const JpegCoding::Component& cb = b.component[c];
    if (h(ca, ta) != h(cb, tb) || v(ca, ta) != v(cb, tb)) return JoinKind::Reencoded;
    if (!ca.table || !cb.table) return JoinKind::Reencoded;  // libjpeg refuses the photo at the scan
  }
  const int width = ta ? first.size.height : first.size.width;
  const int height = ta ? first.size.width : first.size.height;
  const PixelSize mcu = shownSize(mcuPixels(first), ta ? 5 : 1);
  const bool aligned = sideBySide ? width % mcu.width == 0 : height % mcu.height == 0;
  if (seam && !aligned) return JoinKind::Reencoded;
  return JoinKind::Coefficients;  // or requantized: the scans' tables tell
}

std::unique_ptr<DirectJoin> makeCoefficientJoin(const OutputJob& job, JoinKind kind) {
  return std::make_unique<CoefficientJoin>(job, kind);
}

}  // namespace orvandi::formats
