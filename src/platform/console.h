// SPDX-License-Identifier: MIT
// The command line's text on its way to standard output or standard error.
// A Windows console is given UTF-16 through its own call (WriteConsoleW),
// which shows every character whatever the console's code page; a pipe, a
// file and a POSIX terminal are given the text in the locale's character
// set (UTF-8 as it is; GBK where LANG=zh_CN.GBK), and files' names as
// their bytes are.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/result.h"

namespace orvandi::platform {

enum class StandardStream { Output, Error };

// The calls through which text reaches one standard stream; tests put their
// own in their place to see what a console is given. ConsoleOps::system()
// has each system's own; each call tells 0 when it worked, else the
// system's own code (errno, GetLastError()).
struct ConsoleOps {
  // A console or terminal that a user reads: not a pipe, a file or a device.
  bool isConsole = false;
  // Writes up to text.size() UTF-16 units to the console; `*written` is how
  // many it took. Empty where consoles take bytes (POSIX terminals).
  std::function<SystemCode(std::u16string_view text, std::size_t* written)> writeConsole;
  // Writes all of `bytes` as they are.
  std::function<SystemCode(std::string_view bytes)> writeBytes;
  // The UTF-8 text in the bytes that writeBytes is given; empty for UTF-8.
  std::function<std::string(std::string_view text)> encode;

  static ConsoleOps system(StandardStream stream);
};

// One standard stream, written in UTF-8 text; each write goes out at once.
class TextOutput {
 public:
  // `name` names the stream in an error ("standard output").
  TextOutput(ConsoleOps ops, std::string name);

  bool isConsole() const { return ops_.isConsole; }
  Result<void> write(std::string_view text);
  // A file's name (or path) as the system has it, not turned into the
  // locale's character set (a pipe reading names gets them byte for byte),
  // then `text` as write() gives it, in one write.
  Result<void> writeName(std::string_view name, std::string_view text = {});

 private:
  ConsoleOps ops_;
  std::string name_;
};

// Whether the program is the only one in a console window, so that the
// window goes as soon as the program ends: it was started from Explorer (a
// double click) or the Run box, not from a command prompt, which shares its
// console. Its standard input and output are that console. Never on POSIX.
bool aloneInItsConsole();

// Waits until a key is pressed in the program's console; at once where
// there is none to read.
void waitForKeyPress();

// UTF-8 as UTF-16; a byte that is not part of a UTF-8 character becomes
// U+FFFD.
std::u16string utf16(std::string_view utf8);

// The character set of the locale that the environment names (LC_ALL,
// LC_CTYPE, LANG) where its text is not UTF-8: "GBK", "GB18030", ...;
// empty for UTF-8, for a locale the system lacks, for the C locale (whose
// ASCII would lose every Chinese character) and on Windows.
std::string localeCharset();
// `utf8` in `charset` (empty: as it is). A character that the set lacks
// becomes "?"; bytes that are not UTF-8 (a name in the set already) stay
// as they are.
std::string inCharset(std::string_view utf8, const std::string& charset);

}  // namespace orvandi::platform
