// SPDX-License-Identifier: MIT
// Two photos joined in the DCT domain: both photos' coefficients are read
// whole (a thread for each), the second one's brought to the first one's
// quantization tables where they differ, and the joined picture's blocks,
// taken from both where they lie, encoded in bands (jpeg_bands.h).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "formats/jpeg_bands.h"
#include "formats/jpeg_join.h"

namespace orvandi::formats {

using platform::InputFile;

namespace {

// Each setjmp lives in a function of its own whose only local is a pointer,
// so a longjmp out of libjpeg skips no destructor.

bool guardedReadHeader(JpegPhoto* p, bool keepMarkers) {
  if (setjmp(p->errors.jump)) return false;
  p->errors.watchProgress(reinterpret_cast<j_common_ptr>(&p->cinfo));  // stops are asked while the scans are read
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
// output's `to`, rounded to the nearest step.
void requantize(const JCOEF* in, JCOEF* out, const JQUANT_TBL& from, const JQUANT_TBL& to) {
  for (int k = 0; k < DCTSIZE2; ++k) {
    const long v = long{in[k]} * from.quantval[k];
    const long q = to.quantval[k];
    const long r = v >= 0 ? (v + q / 2) / q : -((-v + q / 2) / q);
    // What baseline coding cannot hold the bands decline (see countRows).
    out[k] = static_cast<JCOEF>(std::clamp(r, -32767L, 32767L));
  }
}

// The second photo's blocks brought to the first one's tables, in place,
// rows from .. to - 1 of component c.
bool guardedRequantize(JpegPhoto* second, const JpegPhoto* first, int c, JDIMENSION from, JDIMENSION to) {
  if (setjmp(second->errors.jump)) return false;
  const jpeg_component_info& b = second->cinfo.comp_info[c];
  const jpeg_component_info& a = first->cinfo.comp_info[c];
  for (JDIMENSION row = from; row < to; ++row) {
    JBLOCKROW blocks = (*second->cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&second->cinfo),
                                                                second->coefficients[c], row, 1, TRUE)[0];
    for (JDIMENSION x = 0; x < b.width_in_blocks; ++x) requantize(blocks[x], blocks[x], *b.quant_table, *a.quant_table);
  }
  return true;
}

// The photo's rows of blocks of component c, for reading from any thread.
bool guardedRows(JpegPhoto* p, int c, std::vector<JBLOCKROW>* rows) {
  if (setjmp(p->errors.jump)) return false;
  const jpeg_component_info& comp = p->cinfo.comp_info[c];
  for (JDIMENSION row = 0; row < comp.height_in_blocks; ++row) {
    rows->push_back((*p->cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&p->cinfo), p->coefficients[c],
                                                        row, 1, FALSE)[0]);
  }
  return true;
}

class CoefficientJoin final : public DirectJoin {
 public:
  CoefficientJoin(std::unique_ptr<JpegPhoto> first, std::unique_ptr<JpegPhoto> second, const OutputJob& job,
                  JoinKind kind)
      : first_(std::move(first)), second_(std::move(second)), job_(job), kind_(kind) {}

  // Both photos' coefficients, and the bands being encoded: at most about
  // a third of the picture's rows at once (see writeInBands), and their
  // compressed bytes.
  std::int64_t memoryBytes() const override {
    const std::int64_t photos = coefficientBytes(first_->cinfo) + coefficientBytes(second_->cinfo);
    return photos + photos / 3 + photos / 8 + 2 * std::int64_t{sizeof(JpegPhoto)};
  }

  JoinKind kind() const override { return kind_; }

  Result<JoinOutcome> write(platform::AtomicFile& file, const std::function<bool()>& stop, unsigned threads) override {
    if (auto read = readBoth(stop); !read) return read.error();
    const int components = first_->cinfo.num_components;
    // The tables as the scans used them (a table defined anew between scans
    // is not the header's), checked before they are trusted.
    const ComponentTables above = scanTables(first_->cinfo), below = scanTables(second_->cinfo);
    bool same = true;
    for (int c = 0; c < components; ++c) {
      // A component without a scan shows flat in djpeg, whatever its
      // coefficients; the output's tables are the first photo's slots, which
      // must still hold what its scans used.
      if (!above[c] || !below[c] || tableRedefined(first_->cinfo, c)) return JoinOutcome::NotJoinable;
      if (sameTable(above[c], below[c])) continue;
      if (hasUnusableStep(*above[c])) return JoinOutcome::NotJoinable;  // the second photo's blocks cannot go there
      same = false;
    }
    kind_ = same ? JoinKind::Coefficients : JoinKind::Requantized;
    for (int c = 0; c < components; ++c) {
      const jpeg_component_info& b = second_->cinfo.comp_info[c];
      if (sameTable(above[c], below[c])) continue;
      for (JDIMENSION row = 0; row < b.height_in_blocks; row += kRowsBetweenStops) {
        if (stop && stop()) return Error{file.path(), "joining JPEG coefficients", "stopped", Cause::Stopped};
        if (!guardedRequantize(second_.get(), first_.get(), c, row,
                               std::min<JDIMENSION>(b.height_in_blocks, row + kRowsBetweenStops))) {
          return second_->failure("requantizing JPEG coefficients");
        }
      }
    }
    BandedPicture picture;
    picture.like = &first_->cinfo;
    picture.width = static_cast<JDIMENSION>(job_.width);
    picture.height = static_cast<JDIMENSION>(job_.height);
    picture.components.resize(static_cast<std::size_t>(components));
    for (int c = 0; c < components; ++c) {
      const jpeg_component_info& a = first_->cinfo.comp_info[c];
      BandedPicture::Component& comp = picture.components[c];
      std::vector<JBLOCKROW> above, below;
      if (!guardedRows(first_.get(), c, &above)) return first_->failure("reading JPEG coefficients");
      if (!guardedRows(second_.get(), c, &below)) return second_->failure("reading JPEG coefficients");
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
    return writeInBands(picture, file, threads, stop);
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
    first_->errors.stop = second_->errors.stop = nullptr;
    // Of two damaged photos the first is named.
    if (!firstRead) return first_->failure("reading JPEG coefficients");
    if (!secondRead) return second_->failure("reading JPEG coefficients");
    return {};
  }

  std::unique_ptr<JpegPhoto> first_, second_;
  const OutputJob job_;
  JoinKind kind_;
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
  return photo;
}

JoinKind jpegJoinKind(const jpeg_decompress_struct& first, const jpeg_decompress_struct& second, bool sideBySide) {
  if (first.num_components != second.num_components || first.jpeg_color_space != second.jpeg_color_space ||
      first.data_precision != 8 || second.data_precision != 8) {
    return JoinKind::Reencoded;
  }
  bool sameTables = true;
  const ComponentTables above = headerTables(first), below = headerTables(second);
  for (int c = 0; c < first.num_components; ++c) {
    const jpeg_component_info& a = first.comp_info[c];
    const jpeg_component_info& b = second.comp_info[c];
    if (a.h_samp_factor != b.h_samp_factor || a.v_samp_factor != b.v_samp_factor) return JoinKind::Reencoded;
    if (!above[c] || !below[c]) return JoinKind::Reencoded;  // libjpeg refuses the photo at the scan
    sameTables = sameTables && sameTable(above[c], below[c]);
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
