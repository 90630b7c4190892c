// SPDX-License-Identifier: MIT
#include "formats/png_chunks.h"

#include <libdeflate.h>

#include <cstring>
#include <memory>

namespace orvandi::formats {
namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The profile as a zlib stream, at libdeflate's strongest level (a profile
// is a few KiB); empty where no compressor can be had.
std::vector<std::uint8_t> zlibCompressed(std::span<const std::uint8_t> data) {
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(12));
  if (!compressor) return {};
  std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(compressor.get(), data.size()));
  const std::size_t n = libdeflate_zlib_compress(compressor.get(), data.data(), data.size(), out.data(), out.size());
  out.resize(n);
  return out;
}

}  // namespace

std::vector<std::uint8_t> pngChunk(std::string_view type, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> chunk;
  chunk.reserve(12 + data.size());
  put32(chunk, static_cast<std::uint32_t>(data.size()));
  chunk.insert(chunk.end(), type.begin(), type.end());
  chunk.insert(chunk.end(), data.begin(), data.end());
  put32(chunk, static_cast<std::uint32_t>(libdeflate_crc32(0, chunk.data() + 4, chunk.size() - 4)));
  return chunk;
}

std::vector<std::uint8_t> metadataChunks(const PhotoMetadata& metadata) {
  std::vector<std::uint8_t> chunks;
  // A chunk's data holds at most 2^31 - 1 bytes; a JPEG's markers are far smaller.
  if (!metadata.icc.empty()) {
    const auto compressed = zlibCompressed(metadata.icc);
    if (!compressed.empty()) {
      // The profile's name (Latin-1, 1 to 79 bytes), its end, the compression method (zlib).
      static constexpr char kName[] = "ICC profile";
      std::vector<std::uint8_t> data(kName, kName + sizeof kName);  // the zero included
      data.push_back(0);
      data.insert(data.end(), compressed.begin(), compressed.end());
      const auto chunk = pngChunk("iCCP", data);
      chunks.insert(chunks.end(), chunk.begin(), chunk.end());
    }
  }
  if (metadata.density) {
    std::vector<std::uint8_t> data;
    put32(data, metadata.density->x);
    put32(data, metadata.density->y);
    data.push_back(1);  // the metre
    const auto chunk = pngChunk("pHYs", data);
    chunks.insert(chunks.end(), chunk.begin(), chunk.end());
  }
  if (!metadata.exif.empty()) {
    const auto chunk = pngChunk("eXIf", metadata.exif);
    chunks.insert(chunks.end(), chunk.begin(), chunk.end());
  }
  return chunks;
}

}  // namespace orvandi::formats
