// The uniform size check that precedes every merge.
#pragma once

#include <span>
#include <string>

#include "platform/jpeg_decoder.h"
#include "platform/result.h"

namespace orvandi::merge {

struct SizeCheck {
  std::string differing;           // the first entry whose size differs; empty when all agree
  platform::PixelSize reference;  // the size of entry 0
};

// Compares every entry with entry 0 (not with its pair partner), width and
// height each exactly, reading headers only, and stops at the first
// difference. `iPa` is the folder path with its closing "/". A picture whose
// header cannot be read is an error naming it.
Result<SizeCheck> ISS(const std::string& iPa, std::span<const std::string> entries);

}  // namespace orvandi::merge
