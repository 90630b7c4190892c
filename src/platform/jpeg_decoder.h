// JPEG decoding with libjpeg: the size from the header alone, and rows decoded
// straight into BMP byte order (B, G, R) wherever the caller wants them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/result.h"

namespace orvandi::platform {

struct PixelSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// Reads the markers up to the first scan; decodes no pixels.
Result<PixelSize> readJpegSize(const std::string& path);

// One picture being decoded, top row first. Warnings that leave the pixels
// as the encoder meant them (an unknown JFIF revision or Adobe transform
// code, odd SOS parameters in a sequential file) are let through; every other
// warning, such as "Premature end of JPEG file" or "Corrupt JPEG data: ...",
// fails the decode: a picture padded with grey is never passed off as whole.
class JpegDecoder {
 public:
  static Result<JpegDecoder> open(const std::string& path);

  JpegDecoder(JpegDecoder&&) noexcept;
  JpegDecoder& operator=(JpegDecoder&&) noexcept;
  ~JpegDecoder();

  PixelSize size() const;

  // Decodes the next rows.size() rows; row i receives width * 3 bytes.
  Result<void> readRows(std::span<std::uint8_t* const> rows);

  struct State;

 private:
  explicit JpegDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvandi::platform
