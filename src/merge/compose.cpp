#include "merge/compose.h"

#include <algorithm>
#include <cstring>

#include "platform/bmp_layout.h"

namespace orvandi::merge {
namespace {

using platform::AtomicFile;
using platform::BmpLayout;
using platform::JpegDecoder;

// Rows are gathered into blocks of about this size before each write.
constexpr std::int64_t kBlockBytes = 256 * 1024;

std::optional<PairFailure> openPicture(const std::string& path, platform::PixelSize expected,
                                       std::optional<JpegDecoder>& decoder) {
  auto opened = JpegDecoder::open(path);
  if (!opened) return PairFailure{PairFailure::Kind::ReadPicture, opened.error()};
  if (opened->size() != expected) {
    return PairFailure{PairFailure::Kind::SizeChanged, Error{path, "checking the size", "changed"}};
  }
  decoder.emplace(std::move(opened).value());
  return std::nullopt;
}

class PairWriter {
 public:
  PairWriter(const PairJob& job, const ComposeOptions& options, const BmpLayout& layout,
             AtomicFile& file, PairPreview& preview)
      : job_(job), options_(options), layout_(layout), file_(file), preview_(preview) {
    rowsPerBlock_ = std::clamp<std::int64_t>(kBlockBytes / layout.stride, 1, job.size.height);
    block_.assign(static_cast<std::size_t>(rowsPerBlock_ * layout.stride), 0);  // padding stays 0
    rows_.resize(static_cast<std::size_t>(rowsPerBlock_));
    preview_.width = static_cast<int>(std::min<std::int64_t>(options.preview.width, layout.width));
    preview_.height = static_cast<int>(std::min<std::int64_t>(options.preview.height, layout.height));
    preview_.bgr.resize(static_cast<std::size_t>(preview_.width) * 3 * preview_.height);
  }

  // Decodes `pictures` rows of each decoder side by side (several decoders)
  // into the output rows from `top` down; sets `abandoned` and stops early
  // when asked to.
  std::optional<PairFailure> stream(std::span<JpegDecoder* const> pictures, std::int64_t top,
                                    bool& abandoned) {
    const std::int64_t height = job_.size.height;
    const std::size_t pictureBytes = static_cast<std::size_t>(job_.size.width) * 3;
    for (std::int64_t y0 = 0; y0 < height; y0 += rowsPerBlock_) {
      if (options_.abandon && options_.abandon->load(std::memory_order_relaxed)) {
        abandoned = true;
        return std::nullopt;
      }
      const std::int64_t n = std::min(rowsPerBlock_, height - y0);
      // The block holds the rows bottom-up, as the file does.
      for (std::size_t p = 0; p < pictures.size(); ++p) {
        for (std::int64_t j = 0; j < n; ++j) {
          rows_[static_cast<std::size_t>(j)] =
              block_.data() + (n - 1 - j) * layout_.stride + p * pictureBytes;
        }
        auto read = pictures[p]->readRows({rows_.data(), static_cast<std::size_t>(n)});
        if (!read) return PairFailure{PairFailure::Kind::ReadPicture, read.error()};
      }
      keepPreview(top + y0, n);
      auto written = file_.writeAt(layout_.rowOffset(top + y0 + n - 1), block_.data(),
                                   static_cast<std::size_t>(n * layout_.stride));
      if (!written) return PairFailure{PairFailure::Kind::WriteOutput, written.error()};
    }
    return std::nullopt;
  }

 private:
  void keepPreview(std::int64_t top, std::int64_t n) {
    const std::size_t bytes = static_cast<std::size_t>(preview_.width) * 3;
    for (std::int64_t y = top; y < top + n && y < preview_.height; ++y) {
      const std::uint8_t* row = block_.data() + (n - 1 - (y - top)) * layout_.stride;
      std::memcpy(preview_.bgr.data() + y * bytes, row, bytes);
    }
  }

  const PairJob& job_;
  const ComposeOptions& options_;
  const BmpLayout& layout_;
  AtomicFile& file_;
  PairPreview& preview_;
  std::int64_t rowsPerBlock_ = 1;
  std::vector<std::uint8_t> block_;
  std::vector<std::uint8_t*> rows_;
};

}  // namespace

ComposedPair composePair(const PairJob& job, const ComposeOptions& options) {
  ComposedPair result;
  auto fail = [&](PairFailure failure) {
    result.file.reset();
    result.failure = std::move(failure);
    return std::move(result);
  };

  const MergedSize merged = mergedSize(job.size, job.direction);
  auto layout = BmpLayout::forSize(merged.width, merged.height, job.outputPath);
  if (!layout) return fail({PairFailure::Kind::TooLarge, layout.error()});

  const bool horizontal = job.direction == Direction::Horizontal;
  std::optional<JpegDecoder> first, second;
  if (auto failure = openPicture(job.firstPath, job.size, first)) return fail(*failure);
  // Side by side needs both at once; one above the other opens the second
  // when the first is done, so only one decoder's buffers exist at a time.
  if (horizontal) {
    if (auto failure = openPicture(job.secondPath, job.size, second)) return fail(*failure);
  }

  auto created = AtomicFile::create(job.outputPath, *options.fileOps);
  if (!created) return fail({PairFailure::Kind::WriteOutput, created.error()});
  result.file.emplace(std::move(created).value());

  const auto header = layout->header();
  if (auto written = result.file->writeAt(0, header.data(), header.size()); !written) {
    return fail({PairFailure::Kind::WriteOutput, written.error()});
  }

  PairWriter writer(job, options, *layout, *result.file, result.preview);
  bool abandoned = false;
  if (horizontal) {
    JpegDecoder* both[] = {&*first, &*second};
    if (auto failure = writer.stream(both, 0, abandoned)) return fail(*failure);
  } else {
    JpegDecoder* top[] = {&*first};
    if (auto failure = writer.stream(top, 0, abandoned)) return fail(*failure);
    first.reset();
    if (!abandoned) {
      if (auto failure = openPicture(job.secondPath, job.size, second)) return fail(*failure);
      JpegDecoder* bottom[] = {&*second};
      if (auto failure = writer.stream(bottom, job.size.height, abandoned)) return fail(*failure);
    }
  }
  if (abandoned) result.file.reset();
  return result;
}

}  // namespace orvandi::merge
