// SPDX-License-Identifier: MIT
#include "formats/jpeg_writer.h"

#include <algorithm>

#include "formats/jpeg_join.h"

namespace orvandi::formats {
namespace {

// Whether libjpeg's encoder keeps a photo's pixels at its sampling: chroma
// at full size, luma at most 2 x 2 (4:4:4, 4:2:2, 4:4:0, 4:2:0). Luma at 1 x 1
// beside chroma at 2 x 2 would have the encoder shrink the luma.
bool usualSampling(const jpeg_decompress_struct& photo) {
  if (photo.num_components < 3) return false;
  const jpeg_component_info* comp = photo.comp_info;
  return comp[0].h_samp_factor <= 2 && comp[0].v_samp_factor <= 2 && comp[1].h_samp_factor == 1 &&
         comp[1].v_samp_factor == 1 && comp[2].h_samp_factor == 1 && comp[2].v_samp_factor == 1;
}

// Whether both photos are grey (then so is the output), as the job's headers say.
bool bothGray(const OutputJob& job) {
  return job.firstHeader.components == 1 && job.secondHeader.components == 1 &&
         job.firstHeader.coding.colorSpace == JCS_GRAYSCALE && job.secondHeader.coding.colorSpace == JCS_GRAYSCALE;
}

// The decoded rows of the composition encoded anew, one after another from
// the top, at the first photo's tables (each step kept within 1 .. 255, so
// that the encoder can divide by it and the output stays baseline) and its
// sampling where the encoder keeps it well (else 4:4:4): grey where both
// photos are, else Y, Cb, Cr (a CMYK photo's decoded colours too).
class JpegReencoder final : public ImageWriter {
 public:
  std::int64_t rowPitch() const override { return width_ * 3; }
  JoinKind kind() const override { return JoinKind::Reencoded; }

  Result<void> putRows(std::int64_t, std::span<std::uint8_t> block, std::int64_t rows) override {
    for (std::int64_t i = 0; i < rows; ++i) {
      std::uint8_t* row = block.data() + i * rowPitch();
      if (gray_) {
        for (std::int64_t x = 0; x < width_; ++x) row[x] = row[3 * x];  // the decoder's three equal values
      }
      if (!guardedWrite(this, row)) return failure("writing JPEG data");
    }
    return {};
  }

  Result<void> finish() override {
    if (!guardedFinish(this)) return failure("writing JPEG data");
    return {};
  }

  // Takes the first photo's tables and markers from its decoder (where the
  // job has none open, from the photo opened here).
  static Result<std::unique_ptr<ImageWriter>> start(platform::AtomicFile& file, const OutputJob& job) {
    std::unique_ptr<JpegPhoto> opened;
    if (!job.firstPhoto) {
      auto first = openJpegPhoto(job.first, true);
      if (!first) return first.error();
      opened = std::move(first).value();
    }
    auto writer = std::unique_ptr<JpegReencoder>(new JpegReencoder(file, job));
    writer->gray_ = bothGray(job);
    writer->first_ = job.firstPhoto ? job.firstPhoto : &opened->cinfo;
    const bool started = writer->jpeg_.create() && guardedStart(writer.get());
    writer->first_ = nullptr;
    if (!started) return writer->failure("starting the JPEG output");
    return std::unique_ptr<ImageWriter>(std::move(writer));
  }

 private:
  JpegReencoder(platform::AtomicFile& file, const OutputJob& job) : file_(file), job_(job), width_(job.width) {}

  Error failure(const char* step) const { return jpegFailure(errors_, dest_.writeError, file_.path(), step); }

  static bool guardedStart(JpegReencoder* w) {
    if (setjmp(w->errors_.jump)) return false;
    w->startCompressor();
    return true;
  }

  static bool guardedWrite(JpegReencoder* w, std::uint8_t* row) {
    if (setjmp(w->errors_.jump)) return false;
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&w->cinfo_, rows, 1);
    return true;
  }

  static bool guardedFinish(JpegReencoder* w) {
    if (setjmp(w->errors_.jump)) return false;
    jpeg_finish_compress(&w->cinfo_);
    return true;
  }

  void startCompressor() {
    const jpeg_decompress_struct& first = *first_;
    dest_.attach(&cinfo_, file_);  // the composition asks for stops between blocks, not libjpeg
    cinfo_.image_width = static_cast<JDIMENSION>(job_.width);
    cinfo_.image_height = static_cast<JDIMENSION>(job_.height);
    cinfo_.input_components = gray_ ? 1 : 3;
    cinfo_.in_color_space = gray_ ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo_);
    cinfo_.optimize_coding = TRUE;
    if (first.saw_JFIF_marker) {
      cinfo_.density_unit = first.density_unit;
      cinfo_.X_density = first.X_density;
      cinfo_.Y_density = first.Y_density;
    }
    // The first photo's sampling where the encoder keeps its pixels so,
    // else full chroma; each component the table of the first photo's like
    // component as its header names it (its scans decide nothing here), or
    // libjpeg's own where the header names none: libjpeg then refuses the
    // photo at its scan, or the component has none and shows flat.
    const bool sampled = usualSampling(first);
    const ComponentTables tables = headerTables(first);
    JQUANT_TBL standard[2];  // libjpeg's for luma and chroma, as jpeg_set_defaults left them
    for (int t = 0; t < 2; ++t) standard[t] = *cinfo_.quant_tbl_ptrs[t];
    for (int c = 0; c < cinfo_.num_components; ++c) {
      jpeg_component_info& comp = cinfo_.comp_info[c];
      comp.h_samp_factor = sampled ? first.comp_info[c].h_samp_factor : 1;
      comp.v_samp_factor = sampled ? first.comp_info[c].v_samp_factor : 1;
      const int like = std::min(c, first.num_components - 1);
      const JQUANT_TBL* table = tables[like] ? tables[like] : &standard[c == 0 ? 0 : 1];
      if (!cinfo_.quant_tbl_ptrs[c]) cinfo_.quant_tbl_ptrs[c] = jpeg_alloc_quant_table(reinterpret_cast<j_common_ptr>(&cinfo_));
      for (int k = 0; k < DCTSIZE2; ++k) {
        // A step of 0 divides nothing and one over 255 makes the output
        // extended (16-bit tables); over 8191 the encoder cannot divide by it.
        cinfo_.quant_tbl_ptrs[c]->quantval[k] = std::clamp<UINT16>(table->quantval[k], 1, 255);
      }
      cinfo_.quant_tbl_ptrs[c]->sent_table = FALSE;
      comp.quant_tbl_no = c;
    }
    jpeg_start_compress(&cinfo_, TRUE);
    writeKeptMarkers(&cinfo_, first, cinfo_.image_width, cinfo_.image_height);
  }

  platform::AtomicFile& file_;
  const OutputJob job_;
  const std::int64_t width_;
  bool gray_ = false;
  const jpeg_decompress_struct* first_ = nullptr;  // while starting
  JpegCompressor jpeg_;
  jpeg_compress_struct& cinfo_ = jpeg_.cinfo;
  JpegErrors& errors_ = jpeg_.errors;
  JpegFileDestination dest_{};
};

class JpegFormat final : public OutputFormat {
 public:
  std::string_view name() const override { return "jpg"; }
  std::string_view label() const override { return "JPEG"; }
  std::string_view extension() const override { return ".jpg"; }
  Limit limit() const override { return {Limit::Of::PixelsASide, kMaxJpegSide}; }
  PixelOrder pixelOrder() const override { return PixelOrder::Rgb; }
  bool acceptsAnyOrder() const override { return false; }

  Result<void> checkSize(std::int64_t width, std::int64_t height, const std::string& path) const override {
    if (width <= 0 || height <= 0) return Error{path, "laying out JPEG", "the picture has no pixels"};
    if (width > kMaxJpegSide || height > kMaxJpegSide) {
      return Error{path, "laying out JPEG",
                   std::to_string(width) + " x " + std::to_string(height) +
                       " pixels: a JPEG file holds at most " + std::to_string(kMaxJpegSide) + " pixels a side"};
    }
    return {};
  }

  Result<std::unique_ptr<ImageWriter>> start(platform::AtomicFile& file, const OutputJob& job) const override {
    if (auto read = withHeaders(job); !read) return read.error();
    else return JpegReencoder::start(file, *read);
  }

  std::int64_t writerMemoryBytes(const OutputJob& job) const override { return reencoderMemoryBytes(job); }

  bool keepsMarkers() const override { return true; }

  Result<std::unique_ptr<DirectJoin>> directJoin(const OutputJob& job) const override {
    auto read = withHeaders(job);
    if (!read) return read.error();
    // A turned photo joins turned in the DCT domain where its blocks turn
    // whole; otherwise its rows are decoded, turned and encoded anew.
    const JoinKind kind = jpegJoinKind(read->firstHeader, read->secondHeader, job.sideBySide, job.firstOrientation,
                                       job.secondOrientation);
    if (kind == JoinKind::Reencoded) return std::unique_ptr<DirectJoin>();
    return makeCoefficientJoin(*read, kind);
  }

 private:
  // The job with both photos' headers, read here where it has none.
  static Result<OutputJob> withHeaders(OutputJob job) {
    for (auto [path, header] : {std::pair{&job.first, &job.firstHeader}, std::pair{&job.second, &job.secondHeader}}) {
      if (header->components > 0) continue;
      auto read = readJpegHeader(*path);
      if (!read) return read.error();
      *header = std::move(read).value();
    }
    return job;
  }

  // What the re-encoder holds: libjpeg's compressor gathers the optimized
  // Huffman tables' statistics over the whole picture, so it keeps every
  // coefficient of the joined picture (each component's blocks, whole MCUs,
  // 128 bytes each, at the output's sampling), beside its strips of rows
  // (the colour-converted rows of an iMCU row, and each component's
  // downsampled ones), its pools and tables, and the writer's own buffer.
  static std::int64_t reencoderMemoryBytes(const OutputJob& job) {
    const JpegCoding& first = job.firstHeader.coding;
    const int components = bothGray(job) ? 1 : 3;
    const JpegCoding::Component& luma = first.component[0];
    const bool sampled = job.firstHeader.components >= 3 && luma.h <= 2 && luma.v <= 2 &&
                         first.component[1] == JpegCoding::Component{1, 1, first.component[1].table} &&
                         first.component[2] == JpegCoding::Component{1, 1, first.component[2].table};
    const int maxH = sampled ? luma.h : 1, maxV = sampled ? luma.v : 1;
    auto divUp = [](std::int64_t n, std::int64_t d) { return (n + d - 1) / d; };
    std::int64_t coefficients = 0, strips = 0;
    for (int c = 0; c < components; ++c) {
      const int h = c == 0 ? maxH : 1, v = c == 0 ? maxV : 1;
      const std::int64_t wide = divUp(job.width * h, std::int64_t{maxH} * DCTSIZE);
      const std::int64_t tall = divUp(job.height * v, std::int64_t{maxV} * DCTSIZE);
      coefficients += divUp(wide, h) * h * divUp(tall, v) * v * std::int64_t{sizeof(JBLOCK)};
      strips += divUp(job.width, std::int64_t{maxH} * DCTSIZE) * maxH * DCTSIZE * maxV * DCTSIZE +  // converted
                wide * DCTSIZE * v * DCTSIZE;                                                        // downsampled
    }
    constexpr std::int64_t kCompressorBytes = 64 << 10;  // its pools, tables and controllers
    return coefficients + strips + kCompressorBytes + std::int64_t{sizeof(JpegReencoder)};
  }
};

}  // namespace

const OutputFormat& jpegFormat() {
  static const JpegFormat format;
  return format;
}

}  // namespace orvandi::formats
