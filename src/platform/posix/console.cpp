// SPDX-License-Identifier: MIT
#include "platform/console.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/utf8.h"

namespace orvandi::platform {
namespace {

// A conversion from UTF-8, closed with its scope.
class Converter {
 public:
  explicit Converter(const std::string& charset) : cd_(::iconv_open((charset + "//TRANSLIT").c_str(), "UTF-8")) {}
  ~Converter() {
    if (ok()) ::iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // One character; false where the set has no way to write it.
  bool append(std::string_view character, std::string& out) {
    char buffer[32];
    char* in = const_cast<char*>(character.data());
    std::size_t inLeft = character.size();
    char* to = buffer;
    std::size_t toLeft = sizeof buffer;
    const std::size_t done = ::iconv(cd_, &in, &inLeft, &to, &toLeft);
    if (done == static_cast<std::size_t>(-1) || inLeft != 0) {
      ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(to - buffer));
    return true;
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::string localeCharset() {
  const locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return {};  // not on this system: UTF-8, as before
  std::string charset = ::nl_langinfo_l(CODESET, locale);
  ::freelocale(locale);
  if (charset == "UTF-8" || charset == "utf8" || charset == "ANSI_X3.4-1968" || charset == "ASCII") return {};
  return charset;
}

std::string inCharset(std::string_view utf8, const std::string& charset) {
  if (charset.empty()) return std::string(utf8);
  Converter converter(charset);
  if (!converter.ok()) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const std::size_t length = utf8CharacterAt(utf8).length;
    if (length == 0) {
      out.push_back(utf8.front());  // not UTF-8: a name's own bytes
      utf8.remove_prefix(1);
      continue;
    }
    if (length == 1 || !converter.append(utf8.substr(0, length), out)) {
      if (length == 1) {
        out.push_back(utf8.front());
      } else {
        out.push_back('?');
      }
    }
    utf8.remove_prefix(length);
  }
  return out;
}

// A terminal and a pipe take the locale's character set.
ConsoleOps ConsoleOps::system(StandardStream stream) {
  const int fd = stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
  ConsoleOps ops;
  ops.isConsole = ::isatty(fd) == 1;
  ops.writeBytes = [fd](std::string_view bytes) -> SystemCode {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return static_cast<SystemCode>(errno);
      if (n == 0) return EIO;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  };
  if (std::string charset = localeCharset(); !charset.empty()) {
    ops.encode = [charset = std::move(charset)](std::string_view text) { return inCharset(text, charset); };
  }
  return ops;
}

// A terminal program is always started from a shell, which stays.
bool aloneInItsConsole() { return false; }

void waitForKeyPress() {}

}  // namespace orvandi::platform
