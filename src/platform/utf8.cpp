// SPDX-License-Identifier: MIT
#include "platform/utf8.h"

namespace orvandi::platform {

Utf8Character utf8CharacterAt(std::string_view text, std::size_t at) {
  if (at >= text.size()) return {};
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned lead = byte(at);
  std::size_t length = 0;
  char32_t code = 0;
  // The second byte's range, narrower after some leads: no overlong form,
  // no surrogate (after 0xED), nothing beyond U+10FFFF (after 0xF4).
  unsigned low = 0x80, high = 0xBF;
  if (lead < 0x80) {
    return {lead, 1};
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned next = byte(at + k);
    if (k == 1 ? next < low || next > high : next < 0x80 || next > 0xBF) return {};
    code = (code << 6) | (next & 0x3F);
  }
  return {code, length};
}

}  // namespace orvandi::platform
