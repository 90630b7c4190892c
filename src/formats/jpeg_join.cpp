// SPDX-License-Identifier: MIT
// Two photos joined in the DCT domain: both photos' coefficients are read
// whole (a thread for each), copied into the output's arrays at their
// places, the second one's brought to the first one's quantization tables
// where they differ, and encoded once with optimized Huffman tables.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "formats/jpeg_join.h"

namespace orvandi::formats {

using platform::InputFile;

namespace {

// Each setjmp lives in a function of its own whose only local is a pointer,
// so a longjmp out of libjpeg skips no destructor.

bool guardedReadHeader(JpegPhoto* p, bool keepMarkers) {
  if (setjmp(p->errors.jump)) return false;
  p->created = true;  // a zeroed struct is safe to destroy even if creation fails
  jpeg_create_decompress(&p->cinfo);
  p->errors.attach(reinterpret_cast<j_common_ptr>(&p->cinfo));
  p->source.attach(&p->cinfo, *p->file);
  if (keepMarkers) {
    jpeg_save_markers(&p->cinfo, JPEG_APP0 + 1, 0xffff);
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

const JQUANT_TBL* headerTable(const jpeg_decompress_struct& cinfo, int c) {
  const int no = cinfo.comp_info[c].quant_tbl_no;
  return no >= 0 && no < NUM_QUANT_TBLS ? cinfo.quant_tbl_ptrs[no] : nullptr;
}

bool sameTable(const JQUANT_TBL* a, const JQUANT_TBL* b) {
  return a && b && std::equal(a->quantval, a->quantval + DCTSIZE2, b->quantval);
}

std::int64_t coefficientBytes(const jpeg_decompress_struct& cinfo) {
  auto roundUp = [](std::int64_t n, std::int64_t m) { return (n + m - 1) / m * m; };
  std::int64_t bytes = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    bytes += roundUp(comp.width_in_blocks, comp.h_samp_factor) * roundUp(comp.height_in_blocks, comp.v_samp_factor) *
             std::int64_t{sizeof(JBLOCK)};
  }
  return bytes;
}

// The second photo's block at its own table `from`, brought to the
// output's `to`, rounded to the nearest step and kept within what baseline
// coding can hold.
void requantize(const JCOEF* in, JCOEF* out, const JQUANT_TBL& from, const JQUANT_TBL& to) {
  for (int k = 0; k < DCTSIZE2; ++k) {
    const long v = long{in[k]} * from.quantval[k];
    const long q = to.quantval[k];
    const long r = v >= 0 ? (v + q / 2) / q : -((-v + q / 2) / q);
    out[k] = static_cast<JCOEF>(std::clamp(r, -1023L, 1023L));  // so that DC differences fit in 11 bits
  }
}

struct JoinOutput {
  jpeg_compress_struct cinfo{};
  JpegErrors errors{};
  JpegFileDestination dest{};
  bool created = false;
  jvirt_barray_ptr arrays[MAX_COMPONENTS]{};

  JoinOutput() = default;
  JoinOutput(const JoinOutput&) = delete;
  JoinOutput& operator=(const JoinOutput&) = delete;
  ~JoinOutput() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
};

class CoefficientJoin final : public DirectJoin {
 public:
  CoefficientJoin(std::unique_ptr<JpegPhoto> first, std::unique_ptr<JpegPhoto> second, const OutputJob& job,
                  JoinKind kind)
      : first_(std::move(first)), second_(std::move(second)), job_(job), kind_(kind) {}

  // Both photos' coefficients and the output's.
  std::int64_t memoryBytes() const override {
    const std::int64_t photos = coefficientBytes(first_->cinfo) + coefficientBytes(second_->cinfo);
    return 2 * photos + std::int64_t{sizeof(JoinOutput)} + 2 * std::int64_t{sizeof(JpegPhoto)};
  }

  JoinKind kind() const override { return kind_; }

  Result<void> write(platform::AtomicFile& file, const std::function<bool()>& stop) override {
    if (auto read = readBoth(stop); !read) return read;
    // The second photo's tables as its scans had them: they may have been
    // redefined after the header.
    for (int c = 0; c < first_->cinfo.num_components; ++c) {
      if (!sameTable(first_->cinfo.comp_info[c].quant_table, second_->cinfo.comp_info[c].quant_table)) {
        kind_ = JoinKind::Requantized;
      }
    }
    out_ = std::make_unique<JoinOutput>();
    out_->errors.stop = &stop;
    out_->dest.attach(&out_->cinfo, file);
    if (!guardedStart(this)) return outputFailure(file, "starting the JPEG output");
    for (int c = 0; c < first_->cinfo.num_components; ++c) {
      const jpeg_component_info& comp = out_->cinfo.comp_info[c];
      const JDIMENSION rows = (comp.height_in_blocks + comp.v_samp_factor - 1) / comp.v_samp_factor * comp.v_samp_factor;
      for (JDIMENSION row = 0; row < rows; row += kRowsBetweenStops) {
        if (stop && stop()) return Error{file.path(), "joining JPEG coefficients", "stopped", ECANCELED};
        if (!guardedCopy(this, c, row, std::min<JDIMENSION>(rows, row + kRowsBetweenStops))) {
          return outputFailure(file, "joining JPEG coefficients");
        }
      }
    }
    if (!guardedFinish(this)) return outputFailure(file, "writing JPEG data");
    return {};
  }

 private:
  static constexpr JDIMENSION kRowsBetweenStops = 16;

  Result<void> readBoth(const std::function<bool()>& stop) {
    first_->errors.stop = &stop;
    second_->errors.stop = &stop;
    bool secondRead = false;
    std::thread apart;
    try {
      apart = std::thread([this, &secondRead] { secondRead = guardedReadCoefficients(second_.get()); });
    } catch (const std::system_error&) {
    }
    const bool firstRead = guardedReadCoefficients(first_.get());
    if (apart.joinable()) {
      apart.join();
    } else {
      secondRead = firstRead && guardedReadCoefficients(second_.get());
    }
    // Of two damaged photos the first is named.
    if (!firstRead) return first_->failure("reading JPEG coefficients");
    if (!secondRead) return second_->failure("reading JPEG coefficients");
    return {};
  }

  Error outputFailure(const platform::AtomicFile& file, const char* step) const {
    return jpegFailure(out_->errors, out_->dest.writeError, file.path(), step);
  }

  static bool guardedStart(CoefficientJoin* j) {
    if (setjmp(j->out_->errors.jump)) return false;
    j->startOutput();
    return true;
  }

  static bool guardedCopy(CoefficientJoin* j, int c, JDIMENSION from, JDIMENSION to) {
    if (setjmp(j->out_->errors.jump)) return false;
    j->copyRows(c, from, to);
    return true;
  }

  static bool guardedFinish(CoefficientJoin* j) {
    if (setjmp(j->out_->errors.jump)) return false;
    jpeg_finish_compress(&j->out_->cinfo);
    return true;
  }

  // The output takes the first photo's components, sampling, tables and
  // colour space (its Adobe marker with them), at the joined size; its
  // arrays are the photos' side by side.
  void startOutput() {
    j_compress_ptr out = &out_->cinfo;
    out_->created = true;
    jpeg_create_compress(out);
    out_->errors.attach(reinterpret_cast<j_common_ptr>(out));
    out->dest = &out_->dest.pub;
    jpeg_copy_critical_parameters(&first_->cinfo, out);
    out->image_width = static_cast<JDIMENSION>(job_.width);
    out->image_height = static_cast<JDIMENSION>(job_.height);
    out->optimize_coding = TRUE;
    out->arith_code = FALSE;
    // The compressor works out its MCU only once it starts; the first photo's is the same.
    const int mcuWide = first_->cinfo.max_h_samp_factor * DCTSIZE, mcuTall = first_->cinfo.max_v_samp_factor * DCTSIZE;
    for (int c = 0; c < out->num_components; ++c) {
      const jpeg_component_info& comp = out->comp_info[c];
      const int h = comp.h_samp_factor, v = comp.v_samp_factor;
      // The blocks of the component at the joined size, in whole MCUs: the
      // compressor asks for the rows past the edge as well (copyRows zeroes them).
      const auto wide = static_cast<JDIMENSION>((job_.width * h + mcuWide - 1) / mcuWide);
      const auto tall = static_cast<JDIMENSION>((job_.height * v + mcuTall - 1) / mcuTall);
      out_->arrays[c] = (*out->mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(out), JPOOL_IMAGE, FALSE,
                                                         (wide + h - 1) / h * h, (tall + v - 1) / v * v,
                                                         static_cast<JDIMENSION>(v));
    }
    jpeg_write_coefficients(out, out_->arrays);
    writeKeptMarkers(out, first_->cinfo);
  }

  // Rows from .. to - 1 of component c's blocks.
  void copyRows(int c, JDIMENSION from, JDIMENSION to) {
    j_common_ptr out = reinterpret_cast<j_common_ptr>(&out_->cinfo);
    auto access = out_->cinfo.mem->access_virt_barray;
    const jpeg_component_info& a = first_->cinfo.comp_info[c];
    const jpeg_component_info& b = second_->cinfo.comp_info[c];
    const bool requantized = !sameTable(a.quant_table, b.quant_table);
    const JDIMENSION tall = out_->cinfo.comp_info[c].height_in_blocks;
    for (JDIMENSION row = from; row < to; ++row) {
      JBLOCKROW target = (*access)(out, out_->arrays[c], row, 1, TRUE)[0];
      if (row >= tall) {
        std::memset(target, 0, out_->cinfo.comp_info[c].width_in_blocks * sizeof(JBLOCK));
      } else if (job_.sideBySide) {
        JBLOCKROW left = (*access)(out, first_->coefficients[c], row, 1, FALSE)[0];
        JBLOCKROW right = (*access)(out, second_->coefficients[c], row, 1, FALSE)[0];
        std::memcpy(target, left, a.width_in_blocks * sizeof(JBLOCK));
        putSecond(right, target + a.width_in_blocks, b, a, requantized);
      } else if (row < a.height_in_blocks) {
        JBLOCKROW above = (*access)(out, first_->coefficients[c], row, 1, FALSE)[0];
        std::memcpy(target, above, a.width_in_blocks * sizeof(JBLOCK));
      } else {
        JBLOCKROW below = (*access)(out, second_->coefficients[c], row - a.height_in_blocks, 1, FALSE)[0];
        putSecond(below, target, b, a, requantized);
      }
    }
  }

  static void putSecond(JBLOCKROW in, JBLOCKROW out, const jpeg_component_info& from, const jpeg_component_info& to,
                        bool requantized) {
    if (!requantized) {
      std::memcpy(out, in, from.width_in_blocks * sizeof(JBLOCK));
      return;
    }
    for (JDIMENSION x = 0; x < from.width_in_blocks; ++x) {
      requantize(in[x], out[x], *from.quant_table, *to.quant_table);
    }
  }

  std::unique_ptr<JpegPhoto> first_, second_;
  const OutputJob job_;
  JoinKind kind_;
  std::unique_ptr<JoinOutput> out_;  // last: its compressor goes before the photos' arrays
};

}  // namespace

Result<std::unique_ptr<JpegPhoto>> openJpegPhoto(const std::string& path, bool keepMarkers) {
  auto photo = std::make_unique<JpegPhoto>();
  photo->path = path;
  auto file = InputFile::open(path);
  if (!file) return file.error();
  photo->file.emplace(std::move(file).value());
  if (!guardedReadHeader(photo.get(), keepMarkers)) return photo->failure("reading JPEG header");
  return photo;
}

JoinKind jpegJoinKind(const jpeg_decompress_struct& first, const jpeg_decompress_struct& second, bool sideBySide) {
  if (first.num_components != second.num_components || first.jpeg_color_space != second.jpeg_color_space ||
      first.data_precision != 8 || second.data_precision != 8) {
    return JoinKind::Reencoded;
  }
  bool sameTables = true;
  for (int c = 0; c < first.num_components; ++c) {
    const jpeg_component_info& a = first.comp_info[c];
    const jpeg_component_info& b = second.comp_info[c];
    if (a.h_samp_factor != b.h_samp_factor || a.v_samp_factor != b.v_samp_factor) return JoinKind::Reencoded;
    if (!headerTable(first, c) || !headerTable(second, c)) return JoinKind::Reencoded;
    sameTables = sameTables && sameTable(headerTable(first, c), headerTable(second, c));
  }
  const bool aligned = sideBySide ? first.image_width % (first.max_h_samp_factor * DCTSIZE) == 0
                                  : first.image_height % (first.max_v_samp_factor * DCTSIZE) == 0;
  if (!aligned) return JoinKind::Reencoded;
  return sameTables ? JoinKind::Coefficients : JoinKind::Requantized;
}

std::unique_ptr<DirectJoin> makeCoefficientJoin(std::unique_ptr<JpegPhoto> first, std::unique_ptr<JpegPhoto> second,
                                                const OutputJob& job, JoinKind kind) {
  return std::make_unique<CoefficientJoin>(std::move(first), std::move(second), job, kind);
}

}  // namespace orvandi::formats
