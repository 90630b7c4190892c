// SPDX-License-Identifier: MIT
#include "platform/console.h"

#include <algorithm>
#include <utility>

#include "platform/file_ops_system.h"
#include "platform/utf8.h"

namespace orvandi::platform {
namespace {

// Older consoles refuse a single write much over 64 KiB; pieces of this many
// units, never cut between the two halves of a surrogate pair.
constexpr std::size_t kConsolePiece = 8192;

// Text takes one of two routes: a console with its own call is given UTF-16 in pieces, anything
// else is given bytes, put through encode where that is set. write() chooses the route, and
// writeName() makes the same choice so that a name's bytes skip encode. A system code other than 0
// comes back as an error that names the stream.
bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

std::u16string utf16(std::string_view utf8) {
  std::u16string text;
  text.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const Utf8Character character = utf8CharacterAt(utf8, i);
    if (character.length == 0) {
      text.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    if (const char32_t code = character.code; code >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D give 0xD83D, its lower ten 0x200 give
      // 0xDE00.
      text.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      text.push_back(static_cast<char16_t>(code));
    }
    i += character.length;
  }
  return text;
}

TextOutput::TextOutput(ConsoleOps ops, std::string name) : ops_(std::move(ops)), name_(std::move(name)) {}

Result<void> TextOutput::writeName(std::string_view name, std::string_view text) {
  std::string bytes(name);
  // A console takes only UTF-16, so here the name is decoded as UTF-8 along with the text.
  if (ops_.isConsole && ops_.writeConsole) return write(bytes.append(text));
  bytes += ops_.encode ? ops_.encode(text) : std::string(text);
  if (bytes.empty()) return {};
  if (const SystemCode code = ops_.writeBytes(bytes)) return files::error(name_, "writing", code);
  return {};
}

Result<void> TextOutput::write(std::string_view text) {
  if (text.empty()) return {};
  if (!ops_.isConsole || !ops_.writeConsole) {
    const std::string encoded = ops_.encode ? ops_.encode(text) : std::string();
    if (const SystemCode code = ops_.writeBytes(ops_.encode ? std::string_view(encoded) : text)) {
      return files::error(name_, "writing", code);
    }
    return {};
  }
  const std::u16string wide = utf16(text);
  for (std::size_t at = 0; at < wide.size();) {
    std::size_t piece = std::min(kConsolePiece, wide.size() - at);
    // Only a full piece with more text behind it can be shortened, so it never shrinks to nothing.
    if (piece < wide.size() - at && isHighSurrogate(wide[at + piece - 1])) --piece;
    std::size_t written = 0;
    const SystemCode code = ops_.writeConsole(std::u16string_view(wide).substr(at, piece), &written);
    if (code != 0) return files::error(name_, "writing to the console", code);
    // Without this, a console that reports success but takes nothing would keep the loop going for
    // ever.
    if (written == 0) return Error{name_, "writing to the console", "the console took nothing", Cause::Other};
    // After a partial write the next piece starts at the first unit not taken.
    at += std::min(written, piece);
  }
  return {};
}

}  // namespace orvandi::platform
