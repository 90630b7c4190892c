// SPDX-License-Identifier: MIT
// The uniform size check that precedes every merge.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "formats/jpeg_decoder.h"
#include "platform/result.h"

namespace orvandi::merge {

struct SizeCheck {
  std::string differing;           // the first entry whose size differs; empty when all agree
  formats::PixelSize reference;  // the size of entry 0
  bool stopped = false;           // `stop` asked for the end before every entry was read
};

// Compares every entry with entry 0 (not with its pair partner), width and
// height each exactly, reading headers only, and stops at the first
// difference. `iPa` is the folder path with its closing "/". A picture whose
// header cannot be read is an error naming it. `stop`, where given, is asked
// now and then whether to give up.
Result<SizeCheck> ISS(const std::string& iPa, std::span<const std::string> entries,
                      const std::function<bool()>& stop = {});

}  // namespace orvandi::merge
