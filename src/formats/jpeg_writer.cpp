// SPDX-License-Identifier: MIT
#include "formats/jpeg_writer.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>

#include "formats/jpeg_bands.h"
#include "formats/jpeg_join.h"
#include "formats/orientation.h"
#include "platform/paths.h"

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

// The output's sampling: the first photo's where the encoder keeps its
// pixels so, else full chroma (grey: one component).
struct Sampling {
  std::array<int, 3> h{1, 1, 1}, v{1, 1, 1};
  int components = 3;
};

// Whether both photos are grey (then so is the output), as the job's headers say.
bool bothGray(const OutputJob& job) {
  const JpegSource& photos = jpegSource(job);
  return job.gray && photos.first.components == 1 && photos.second.components == 1 &&
         photos.first.coding.colorSpace == JCS_GRAYSCALE && photos.second.coding.colorSpace == JCS_GRAYSCALE;
}

// A sampling as a turn by `orientation` shows it: across where the turn
// swaps the sides (a 4:2:2 photo turned a quarter is 4:4:0).
Sampling turned(Sampling s, int orientation) {
  if (swapsSides(orientation)) std::swap(s.h, s.v);
  return s;
}

// The same, from the first photo's header.
Sampling outputSampling(const JpegHeader& first, bool gray) {
  Sampling s;
  s.components = gray ? 1 : 3;
  const auto& comp = first.coding.component;
  const bool usual = first.components >= 3 && comp[0].h <= 2 && comp[0].v <= 2 && comp[1].h == 1 &&
                     comp[1].v == 1 && comp[2].h == 1 && comp[2].v == 1;
  if (!usual) return s;
  for (int c = 0; c < s.components; ++c) {
    s.h[c] = comp[c].h;
    s.v[c] = comp[c].v;
  }
  return s;
}

Sampling outputSampling(const jpeg_decompress_struct& first, bool gray) {
  Sampling s;
  s.components = gray ? 1 : 3;
  if (!usualSampling(first)) return s;
  for (int c = 0; c < s.components; ++c) {
    s.h[c] = first.comp_info[c].h_samp_factor;
    s.v[c] = first.comp_info[c].v_samp_factor;
  }
  return s;
}

// Whether the user chose the output's quality, or a size it must fit.
bool chosenQuality(const OutputOptions& options) { return options.quality > 0 || options.maxBytes > 0; }

// The least quality a size is searched down to.
constexpr int kLeastQuality = 10;

// About what the bands being encoded at the end hold at once, on every
// thread together (see JpegReencoder): each band's blocks twice, as read
// back and as encoded. Bands are this over twice the threads, or one iMCU
// row where that is more.
constexpr std::int64_t kFinishingBytes = 16 << 20;

// The most threads the bands are encoded on (see writeStoredBands).
constexpr unsigned kMostThreads = 16;

// The pixel rows of an iMCU row.
int imcuHeight(const Sampling& s) { return *std::max_element(s.v.begin(), s.v.begin() + s.components) * DCTSIZE; }

// The bytes of the blocks of one iMCU row of the output (maxV x 8 pixel rows).
std::int64_t imcuRowBytes(std::int64_t width, const Sampling& s) {
  const int maxH = *std::max_element(s.h.begin(), s.h.begin() + s.components);
  std::int64_t blocks = 0;
  for (int c = 0; c < s.components; ++c) {
    const std::int64_t samples = (width * s.h[c] + maxH - 1) / maxH;
    const std::int64_t wide = (samples + DCTSIZE - 1) / DCTSIZE;
    blocks += (wide + s.h[c] - 1) / s.h[c] * s.h[c] * s.v[c];
  }
  return blocks * std::int64_t{sizeof(JBLOCK)};
}

// The output's iMCU rows in each band: within kFinishingBytes on `threads`
// threads, and a few bands for each, so that they end about together.
JDIMENSION imcuRowsPerBand(const OutputJob& job, const Sampling& s, unsigned threads) {
  threads = std::clamp(threads, 1u, kMostThreads);
  const std::int64_t imcuRows = (job.height + imcuHeight(s) - 1) / imcuHeight(s);
  const std::int64_t bySize = kFinishingBytes / (2 * std::int64_t{threads}) / imcuRowBytes(job.width, s);
  const std::int64_t byThreads = imcuRows / (3 * std::int64_t{threads});
  return static_cast<JDIMENSION>(std::clamp<std::int64_t>(std::min(bySize, byThreads), 1, imcuRows));
}

// The most threads the bands are encoded on at the end: this one and those
// it may borrow.
unsigned finishingThreads(const OutputJob& job) { return job.spare ? job.spare->cores() : 1; }

// The bytes of a file; 0 where it cannot be told.
std::int64_t fileBytes(const std::string& path) {
  std::error_code error;
  const auto bytes = std::filesystem::file_size(platform::pathFromUtf8(path), error);
  return error ? 0 : static_cast<std::int64_t>(bytes);
}

// How much coarser the second photo's luma steps are than the output's, on
// average: its pixels take about that many times their own bytes at the
// output's finer steps (at most 4; 1 where they are finer or not known).
double coarserBy(const JpegHeader& first, const JpegHeader& second) {
  const int ours = first.coding.lumaSteps, theirs = second.coding.lumaSteps;
  if (ours <= 0 || theirs <= 0) return 1;
  return std::clamp(static_cast<double>(theirs) / ours, 1.0, 4.0);
}

// The decoded rows of the composition encoded anew, at the first photo's
// tables (each step kept within 1 .. 255, so that the encoder can divide by
// it and the output stays baseline) and its sampling where the encoder
// keeps it well (else 4:4:4), both as the photo is shown: grey where both photos are, else Y, Cb, Cr (a
// CMYK photo's decoded colours too). The picture is never held whole: each
// band of whole iMCU rows is encoded by libjpeg as its rows come, into a
// small JPEG of its own in memory (standard Huffman tables: about its share
// of the output's bytes), and libjpeg's blocks of a band are the whole
// picture's, its colour conversion, downsampling and DCT working on each
// iMCU row alone (the bottom edge padded from the picture's last row
// either way). At the end the bands are read back, once for the statistics
// of the optimized tables and once to be encoded with them into the
// output's one scan (see writeStoredBands).
// The first photo's markers, copied: a decoder's own go with its image once
// its last row is read, and the output's header is written at the end.
// writeKeptMarkers reads a photo's marker list and colour space only, which
// a bare decompress struct carries here.
class MarkerCopy {
 public:
  explicit MarkerCopy(const jpeg_decompress_struct& photo) {
    shell_.jpeg_color_space = photo.jpeg_color_space;
    std::size_t count = 0;
    for (jpeg_saved_marker_ptr m = photo.marker_list; m; m = m->next) ++count;
    data_.reserve(count);
    nodes_.reserve(count);
    for (jpeg_saved_marker_ptr m = photo.marker_list; m; m = m->next) {
      data_.emplace_back(m->data, m->data + m->data_length);
      nodes_.push_back({nullptr, m->marker, m->original_length, m->data_length, data_.back().data()});
    }
    for (std::size_t i = 0; i + 1 < nodes_.size(); ++i) nodes_[i].next = &nodes_[i + 1];
    shell_.marker_list = nodes_.empty() ? nullptr : nodes_.data();
  }
  MarkerCopy(const MarkerCopy&) = delete;
  MarkerCopy& operator=(const MarkerCopy&) = delete;

  const jpeg_decompress_struct& photo() const { return shell_; }

 private:
  jpeg_decompress_struct shell_{};
  std::vector<std::vector<JOCTET>> data_;
  std::vector<jpeg_marker_struct> nodes_;
};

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
      if (!band_) {
        if (rowsDone_ == job_.height) return Error{file_.path(), "writing JPEG data", "more rows than the picture has"};
        try {
          band_ = std::make_unique<Band>();
        } catch (const std::bad_alloc&) {
          return Error{file_.path(), "starting the JPEG output", "not enough memory", Cause::OutOfMemory};
        }
        const std::int64_t bandRows = std::min<std::int64_t>(rowsPerBand_, job_.height - rowsDone_);
        // About the band before's bytes (at first a quarter byte a pixel); it grows as it must.
        band_->dest.firstSize = stored_.bands.empty() ? static_cast<std::size_t>(bandRows * width_ / 4) + 4096
                                                      : stored_.bands.back().size() / 8 * 9 + 4096;
        if (!band_->jpeg.create() || !guardedStart(this, static_cast<JDIMENSION>(bandRows))) {
          return failure("starting the JPEG output");
        }
      }
      if (!guardedWrite(this, row)) return failure("writing JPEG data");
      ++rowsDone_;
      if (band_->jpeg.cinfo.next_scanline == band_->jpeg.cinfo.image_height) {
        if (!guardedFinish(this)) return failure("writing JPEG data");
        std::vector<JOCTET>& bytes = band_->dest.bytes;
        if (bytes.capacity() > bytes.size() / 4 * 5) {
          try {
            bytes.shrink_to_fit();
          } catch (const std::bad_alloc&) {
          }  // then kept as it is
        }
        stored_.bands.push_back(std::move(bytes));  // within the capacity reserved
        band_.reset();
      }
    }
    return {};
  }

  Result<void> finish() override {
    if (band_ || rowsDone_ != job_.height) {
      return Error{file_.path(), "writing JPEG data", "the picture's last rows never came"};
    }
    if (!chosenQuality(job_.options)) return writeStoredBands(stored_, file_, job_.spare, job_.stop);
    const int top = job_.options.quality > 0 ? job_.options.quality : 100;
    if (job_.options.maxBytes <= 0) {
      quality_ = top;
      auto steps = qualitySteps(top, file_.path());
      if (!steps) return steps.error();
      return writeStoredBands(stored_, file_, job_.spare, job_.stop, &*steps);
    }
    return writeWithin(top);
  }

  int quality() const override { return quality_; }

  // Takes what the bands are encoded by from the first photo's decoder
  // (where the job has none open, from the photo opened here): its tables,
  // sampling and density, and a copy of its markers, which the output's
  // header takes at the end, when the decoder has long let go of its own.
  static Result<std::unique_ptr<ImageWriter>> start(platform::AtomicFile& file, const OutputJob& job) {
    std::unique_ptr<JpegPhoto> opened;
    const jpeg_decompress_struct* open = jpegSource(job).firstPhoto;
    if (!open) {
      auto first = openJpegPhoto(job.first, true);
      if (!first) return first.error();
      opened = std::move(first).value();
    }
    const jpeg_decompress_struct& first = open ? *open : opened->cinfo;
    std::unique_ptr<JpegReencoder> writer;
    try {
      writer.reset(new JpegReencoder(file, job, first));
    } catch (const std::bad_alloc&) {
      return Error{file.path(), "starting the JPEG output", "not enough memory", Cause::OutOfMemory};
    }
    const JDIMENSION perBand = imcuRowsPerBand(job, writer->sampling_, finishingThreads(job));
    writer->rowsPerBand_ = std::int64_t{perBand} * imcuHeight(writer->sampling_);
    writer->stored_.markers = &writer->markers_.photo();
    writer->stored_.width = static_cast<JDIMENSION>(job.width);
    writer->stored_.height = static_cast<JDIMENSION>(job.height);
    writer->stored_.imcuRowsPerBand = perBand;
    writer->stored_.noLocation = job.options.noLocation;
    writer->stored_.bands.reserve(static_cast<std::size_t>((job.height + writer->rowsPerBand_ - 1) / writer->rowsPerBand_));
    return std::unique_ptr<ImageWriter>(std::move(writer));
  }

 private:
  // The band being encoded as its rows come.
  struct Band {
    JpegCompressor jpeg;
    JpegMemoryDestination dest{};
  };

  JpegReencoder(platform::AtomicFile& file, const OutputJob& job, const jpeg_decompress_struct& first)
      : file_(file),
        job_(job),
        width_(job.width),
        gray_(bothGray(job)),
        sampling_(turned(outputSampling(first, gray_), job.firstOrientation)),
        markers_(first) {
    if (first.saw_JFIF_marker) density_ = Density{first.density_unit, first.X_density, first.Y_density};
    // Each component the table of the first photo's like component as its
    // header names it (its scans decide nothing here), or libjpeg's own
    // where the header names none (left empty here): libjpeg then refuses
    // the photo at its scan, or the component has none and shows flat. A
    // step of 0 divides nothing and one over 255 makes the output extended
    // (16-bit tables); over 8191 the encoder cannot divide by it. A photo
    // shown turned across its diagonal has its tables so too (the step of
    // horizontal frequency u and vertical v is the photo's of v and u), as
    // its sampling.
    const ComponentTables tables = headerTables(first);
    const bool across = swapsSides(job.firstOrientation);
    for (int c = 0; c < sampling_.components; ++c) {
      const JQUANT_TBL* table = tables[std::min(c, first.num_components - 1)];
      if (!table) continue;
      std::array<UINT16, DCTSIZE2>& steps = steps_[c].emplace();
      for (int k = 0; k < DCTSIZE2; ++k) {
        const int from = across ? k % DCTSIZE * DCTSIZE + k / DCTSIZE : k;
        steps[k] = std::clamp<UINT16>(table->quantval[from], 1, 255);
      }
    }
  }

  Error failure(const char* step) const { return jpegFailure(band_->jpeg.errors, std::nullopt, file_.path(), step); }

  // The output at the highest quality from kLeastQuality to `top` whose
  // bytes fit job_.options.maxBytes (within a step: the estimates decide
  // between two qualities whose sizes lie closer than the sample tells).
  // The quality is first estimated from the Huffman statistics of a sample
  // of the picture's MCU rows, held in memory (halving the range between the highest that fits and the
  // lowest that does not), then settled by encoding the bands in memory,
  // each trial stopped once it passes the size: down from the estimate
  // while it does not fit, up while the next quality may (its estimate,
  // scaled as the guess's came out, fits). The one found is written; a
  // picture that does not fit even at the least quality is refused with its
  // size there.
  Result<void> writeWithin(int top) {
    top = std::max(top, kLeastQuality);
    const std::int64_t most = job_.options.maxBytes;
    const std::string& path = file_.path();
    const std::int64_t header = headerBytes();
    auto sample = sampleStoredBands(stored_, path, kSampledEvery, job_.spare);
    if (!sample) return sample.error();
    const auto estimate = [&](int q) -> Result<std::int64_t> {
      auto steps = qualitySteps(q, path);
      if (!steps) return steps.error();
      auto scan = sampleScanBytes(*sample, *steps, path);
      if (!scan) return scan.error();
      return *scan + header;
    };
    int guess = kLeastQuality;
    std::int64_t guessed = 0;  // the estimate at the guess
    {
      auto atTop = estimate(top);
      if (!atTop) return atTop.error();
      if (*atTop <= most) {
        guess = top;
        guessed = *atTop;
      } else {
        int low = kLeastQuality, high = top;  // low is taken to fit, high does not
        while (high - low > 1) {
          const int mid = (low + high) / 2;
          auto atMid = estimate(mid);
          if (!atMid) return atMid.error();
          if (*atMid <= most) {
            low = mid;
            guessed = *atMid;
          } else {
            high = mid;
          }
        }
        guess = low;
      }
    }
    std::vector<JOCTET> best;
    const auto fits = [&](int q, std::int64_t limit) -> Result<bool> {
      auto steps = qualitySteps(q, path);
      if (!steps) return steps.error();
      auto encoded = encodeStoredBands(stored_, path, limit, *steps, job_.spare, job_.stop);
      if (!encoded) return encoded.error();
      if (!*encoded) return false;
      best = std::move(**encoded);
      quality_ = q;
      return true;
    };
    int q = guess;
    auto first = fits(q, most);
    if (!first) return first.error();
    if (*first) {
      // The sample's estimates, scaled by what the output at the guess
      // came to beside its estimate: the next quality is tried where it
      // may fit so.
      const double scale = guessed > 0 ? static_cast<double>(best.size()) / static_cast<double>(guessed) : 1;
      while (q < top) {
        auto next = estimate(q + 1);
        if (!next) return next.error();
        if (static_cast<double>(*next) * scale > static_cast<double>(most)) break;
        std::vector<JOCTET> kept = std::move(best);
        auto tried = fits(q + 1, most);
        if (!tried) return tried.error();
        if (!*tried) {
          best = std::move(kept);
          quality_ = q;
          break;
        }
        ++q;
      }
    } else {
      bool found = false;
      while (!found && q > kLeastQuality) {
        auto lower = fits(--q, most);
        if (!lower) return lower.error();
        found = *lower;
      }
      if (!found) {
        // Its size at the least quality, for the refusal.
        auto whole = fits(kLeastQuality, std::numeric_limits<std::int64_t>::max());
        if (!whole) return whole.error();
        Error error{path, "fitting the JPEG output",
                    std::to_string(best.size()) + " bytes at quality " + std::to_string(kLeastQuality) +
                        ", more than " + std::to_string(most),
                    Cause::TooBig};
        error.bytesNeeded = static_cast<std::int64_t>(best.size());
        error.bytesAllowed = most;
        quality_ = 0;
        return error;
      }
    }
    return file_.writeAt(0, best.data(), best.size());
  }

  // About the bytes of the output beside its scan: the markers kept of the
  // first photo, and the tables and frame libjpeg writes.
  std::int64_t headerBytes() const {
    std::int64_t bytes = 700;
    for (jpeg_saved_marker_ptr m = markers_.photo().marker_list; m; m = m->next) bytes += 4 + m->data_length;
    return bytes;
  }

  // The estimates count every n-th MCU row of the picture.
  static constexpr std::size_t kSampledEvery = 8;

  static bool guardedStart(JpegReencoder* w, JDIMENSION rows) {
    if (setjmp(w->band_->jpeg.errors.jump)) return false;
    w->startBand(rows);
    return true;
  }

  static bool guardedWrite(JpegReencoder* w, std::uint8_t* row) {
    if (setjmp(w->band_->jpeg.errors.jump)) return false;
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&w->band_->jpeg.cinfo, rows, 1);
    return true;
  }

  static bool guardedFinish(JpegReencoder* w) {
    if (setjmp(w->band_->jpeg.errors.jump)) return false;
    jpeg_finish_compress(&w->band_->jpeg.cinfo);
    return true;
  }

  // Starts the band of the next `rows` rows, its parameters the output's.
  void startBand(JDIMENSION rows) {
    jpeg_compress_struct& cinfo = band_->jpeg.cinfo;
    band_->dest.attach(&cinfo);
    cinfo.image_width = static_cast<JDIMENSION>(job_.width);
    cinfo.image_height = rows;
    cinfo.input_components = gray_ ? 1 : 3;
    cinfo.in_color_space = gray_ ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    if (density_) {
      cinfo.density_unit = density_->unit;
      cinfo.X_density = density_->x;
      cinfo.Y_density = density_->y;
    }
    JQUANT_TBL standard[2];  // libjpeg's for luma and chroma, as jpeg_set_defaults left them
    for (int t = 0; t < 2; ++t) standard[t] = *cinfo.quant_tbl_ptrs[t];
    for (int c = 0; c < cinfo.num_components; ++c) {
      jpeg_component_info& comp = cinfo.comp_info[c];
      comp.h_samp_factor = sampling_.h[c];
      comp.v_samp_factor = sampling_.v[c];
      if (!cinfo.quant_tbl_ptrs[c]) cinfo.quant_tbl_ptrs[c] = jpeg_alloc_quant_table(reinterpret_cast<j_common_ptr>(&cinfo));
      for (int k = 0; k < DCTSIZE2; ++k) {
        cinfo.quant_tbl_ptrs[c]->quantval[k] = steps_[c] ? (*steps_[c])[k] : standard[c == 0 ? 0 : 1].quantval[k];
      }
      cinfo.quant_tbl_ptrs[c]->sent_table = FALSE;
      comp.quant_tbl_no = c;
    }
    jpeg_start_compress(&cinfo, TRUE);
  }

  platform::AtomicFile& file_;
  const OutputJob job_;
  const std::int64_t width_;
  const bool gray_;
  const Sampling sampling_;
  struct Density {
    UINT8 unit;
    UINT16 x, y;
  };
  std::optional<Density> density_;                          // the first photo's JFIF density
  std::array<std::optional<std::array<UINT16, DCTSIZE2>>, 3> steps_;  // a component's, else libjpeg's
  const MarkerCopy markers_;
  std::int64_t rowsPerBand_ = 0;      // pixel rows
  std::int64_t rowsDone_ = 0;
  std::unique_ptr<Band> band_;
  StoredBands stored_;
  int quality_ = 0;  // once finished at a quality of the user's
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

  std::int64_t writerMemoryBytes(const OutputJob& job) const override {
    auto read = withHeaders(job);
    return reencodeMemoryBytes(read ? *read : job);
  }

  bool keepsMarkers() const override { return true; }
  bool joinsCoding() const override { return true; }

  JoinKind plannedKind(const OutputJob& job) const override {
    if (chosenQuality(job.options)) return JoinKind::Reencoded;
    const JoinKind kind = joinKindOf(job);
    // The headers tell the first table's steps: where they differ, the
    // tables do, and the join requantizes where asked to (else it keeps
    // both exact at their common steps).
    const JpegSource& photos = jpegSource(job);
    if (kind == JoinKind::Coefficients && job.options.requantize &&
        photos.first.coding.lumaSteps != photos.second.coding.lumaSteps) {
      return JoinKind::Requantized;
    }
    return kind;
  }

  Result<std::unique_ptr<DirectJoin>> directJoin(const OutputJob& job) const override {
    // A quality or a size asked for is always encoded anew.
    if (chosenQuality(job.options)) return std::unique_ptr<DirectJoin>();
    auto read = withHeaders(job);
    if (!read) return read.error();
    const JoinKind kind = joinKindOf(*read);
    if (kind == JoinKind::Reencoded) return std::unique_ptr<DirectJoin>();
    return makeCoefficientJoin(*read, kind);
  }

 private:
  // How the photos' coding joins as the job lays them out, by their
  // headers: a turned photo joins turned in the DCT domain where its blocks
  // turn whole; otherwise its rows are decoded, turned and encoded anew.
  static JoinKind joinKindOf(const OutputJob& job) {
    const JpegSource& photos = jpegSource(job);
    return job.laidOut() ? jpegLayoutJoinKind(job)
                         : jpegJoinKind(photos.first, photos.second, job.sideBySide, job.firstOrientation,
                                        job.secondOrientation);
  }

  // The job with both photos' headers, read here where it has none.
  static Result<OutputJob> withHeaders(OutputJob job) {
    JpegSource photos = jpegSource(job);
    if (photos.first.components > 0 && photos.second.components > 0) return job;
    for (auto [path, header] : {std::pair{&job.first, &photos.first}, std::pair{&job.second, &photos.second}}) {
      if (header->components > 0) continue;
      auto read = readJpegHeader(*path);
      if (!read) return read.error();
      *header = std::move(read).value();
    }
    job.jpeg = std::make_shared<const JpegSource>(std::move(photos));
    return job;
  }
};

}  // namespace

std::int64_t reencodeMemoryBytes(const OutputJob& job) {
  // Full chroma where the headers are not known: the most blocks.
  const JpegSource& headers = jpegSource(job);
  const bool known = headers.first.components > 0 && headers.second.components > 0;
  const Sampling sampling =
      known ? turned(outputSampling(headers.first, bothGray(job)), job.firstOrientation) : Sampling{};
  const double coarser = known ? coarserBy(headers.first, headers.second) : 1;
  // The first photo's markers, copied (its EXIF and ICC profile, as a rule
  // well under its own bytes).
  const std::int64_t markers = std::min<std::int64_t>(fileBytes(job.first), 1 << 20);
  const std::int64_t rowBytes = imcuRowBytes(job.width, sampling);
  const std::int64_t imcuRows = (job.height + imcuHeight(sampling) - 1) / imcuHeight(sampling);
  // The bands' files: about the photos' own bytes at the output's steps,
  // a fifth more for the standard tables and restarts (or, where the
  // photos' sizes are not known, a byte a pixel), and a header each.
  const std::int64_t photos = fileBytes(job.first) + static_cast<std::int64_t>(fileBytes(job.second) * coarser);
  std::int64_t store = (photos > 0 ? photos / 5 * 6 : job.width * job.height) + imcuRows * 1024;
  // A size searched for keeps the best trial, the one that fits and the
  // one being encoded, and the sample of the picture's MCU rows that its
  // estimates count (with a copy brought to the trial's steps).
  if (job.options.maxBytes > 0) {
    store += 3 * job.options.maxBytes + 2 * (imcuRows / 8 + 1) * imcuRowBytes(job.width, sampling);
  }
  // The bands being encoded at the end with their bytes; the band being
  // encoded as its rows come (libjpeg's rows of samples); the copy of the
  // first photo's markers.
  const unsigned threads = std::clamp(finishingThreads(job), 1u, kMostThreads);
  const std::int64_t perBand = imcuRowsPerBand(job, sampling, threads);
  const std::int64_t atOnce = std::min<std::int64_t>(threads, (imcuRows + perBand - 1) / perBand);
  const std::int64_t finishing = atOnce * perBand * rowBytes * 2 / 4 * 5;
  const std::int64_t encoding = job.width * 3 * imcuHeight(sampling) * 2 + (256 << 10);
  return store + finishing + encoding + markers + std::int64_t{sizeof(JpegReencoder)} + (64 << 10);
}

const OutputFormat& jpegFormat() {
  static const JpegFormat format;
  return format;
}

}  // namespace orvandi::formats
