// SPDX-License-Identifier: MIT
#include "platform/console.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>

#include "platform/windows/win32.h"
#endif

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_ops_system.h"

namespace orvandi::platform {
namespace {

// A console or a pipe that keeps what it is given, call by call.
struct FakeStream {
  std::vector<std::u16string> consoleCalls;
  std::vector<std::string> byteCalls;
  std::size_t takes = SIZE_MAX;  // units a console call takes at most
  SystemCode fails = 0;          // what every call tells

  ConsoleOps ops(bool console, bool hasConsoleCall = true) {
    ConsoleOps ops;
    ops.isConsole = console;
    if (hasConsoleCall) {
      ops.writeConsole = [this](std::u16string_view text, std::size_t* written) -> SystemCode {
        *written = fails ? 0 : std::min(takes, text.size());
        consoleCalls.emplace_back(text.substr(0, *written));
        return fails;
      };
    }
    ops.writeBytes = [this](std::string_view bytes) -> SystemCode {
      byteCalls.emplace_back(bytes);
      return fails;
    };
    return ops;
  }
  std::u16string console() const {
    std::u16string all;
    for (const auto& call : consoleCalls) all += call;
    return all;
  }
};

// A console is given UTF-16, never bytes (which it would read in its code
// page: GBK mojibake); a pipe or a file, and a terminal that takes bytes,
// the UTF-8 as it is.
TEST(Console, AConsoleIsGivenUtf16AndAPipeTheBytes) {
  const std::string text = "D:\\家庭 相册\\a.jpg-b.jpg.bmp\t无损\n";
  const std::u16string wide = u"D:\\家庭 相册\\a.jpg-b.jpg.bmp\t无损\n";
  FakeStream console;
  EXPECT_TRUE(TextOutput(console.ops(true), "standard output").write(text));
  EXPECT_EQ(console.consoleCalls, std::vector<std::u16string>{wide});
  EXPECT_TRUE(console.byteCalls.empty());
  for (const bool terminal : {false, true}) {
    FakeStream pipe;
    TextOutput output(pipe.ops(terminal, /*hasConsoleCall=*/!terminal), "standard output");
    EXPECT_EQ(output.isConsole(), terminal);
    EXPECT_TRUE(output.write(text));
    EXPECT_EQ(pipe.byteCalls, std::vector<std::string>{text});
    EXPECT_TRUE(pipe.consoleCalls.empty());
  }
}

// Long texts go in pieces a console takes, never cut inside a surrogate
// pair; a console that takes less than it is given gets the rest.
TEST(Console, LongTextsAndShortWritesArriveWhole) {
  std::string text;
  std::u16string wide;
  for (int i = 0; i < 3000; ++i) {
    text += "相册😀a";  // a character outside the BMP: two UTF-16 units
    wide += u"相册😀a";
  }
  for (const std::size_t takes : {SIZE_MAX, std::size_t{7}}) {
    SCOPED_TRACE(takes);
    FakeStream console;
    console.takes = takes;
    EXPECT_TRUE(TextOutput(console.ops(true), "standard error").write(text));
    EXPECT_EQ(console.console(), wide);
    EXPECT_GT(console.consoleCalls.size(), 1u);
    if (takes == SIZE_MAX) {
      for (const auto& call : console.consoleCalls) {
        EXPECT_LE(call.size(), 8192u);
        EXPECT_FALSE(call.back() >= 0xD800 && call.back() <= 0xDBFF) << "a piece ends in half a pair";
      }
    }
  }
}

TEST(Console, AFailedWriteIsAnErrorNamingTheStream) {
  for (const bool console : {true, false}) {
    FakeStream stream;
    stream.fails = files::kDiskFull;
    const Result<void> written = TextOutput(stream.ops(console), "standard output").write("a\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().file, "standard output");
    EXPECT_EQ(written.error().cause, Cause::DiskFull);
  }
}

// Bytes that are not UTF-8 become U+FFFD, one each; every character else
// is kept, from one byte to four.
TEST(Console, Utf16FromUtf8) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"a\x7f", u"a\x7f"},
      {"é家😀", u"é家😀"},
      {"\xff" "a", u"\uFFFD" "a"},
      {"\xe5\xae", u"\uFFFD\uFFFD"},             // cut short
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},   // a surrogate's bytes
      {"\xc0\xaf", u"\uFFFD\uFFFD"},             // overlong
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf16(c.utf8), c.utf16) << ::testing::PrintToString(c.utf8);
}

#ifdef _WIN32
// The system's own console call, on a console of the test's own whose code
// page is GBK (936), as on Chinese Windows: the text is on its screen as it
// was written, Chinese included (bytes through the C library would show
// mojibake there), and the progress line's carriage returns and spaces
// redraw it in place.
TEST(Console, TheSystemsConsoleShowsTheTextWhateverItsCodePage) {
  ::FreeConsole();
  if (!::AllocConsole()) GTEST_SKIP() << "no console can be made here (" << ::GetLastError() << ")";
  const HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(screen, INVALID_HANDLE_VALUE);
  if (DWORD mode = 0; !::GetConsoleMode(screen, &mode)) {
    ::CloseHandle(screen);
    ::FreeConsole();
    GTEST_SKIP() << "the console made here has no screen (Wine without a display)";
  }
  ::SetConsoleOutputCP(936);
  const HANDLE before = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, screen);
  TextOutput output(ConsoleOps::system(StandardStream::Output), "standard output");
  ::SetStdHandle(STD_OUTPUT_HANDLE, before);
  EXPECT_TRUE(output.isConsole());
  ::SetConsoleCursorPosition(screen, {0, 0});
  EXPECT_TRUE(output.write("D:\\家庭 相册\r1/2\r   \r"));
  wchar_t shown[32] = {};
  DWORD read = 0;
  ::ReadConsoleOutputCharacterW(screen, shown, 16, {0, 0}, &read);
  std::wstring text(shown, read);
  // A Han character may take two cells, read back twice.
  text.erase(std::unique(text.begin(), text.end(), [](wchar_t a, wchar_t b) { return a == b && a > 0x7F; }), text.end());
  EXPECT_TRUE(text.starts_with(L"   家庭 相册")) << win32::narrow(text);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ::GetConsoleScreenBufferInfo(screen, &info);
  EXPECT_EQ(info.dwCursorPosition.X, 0);  // the carriage returns went back to the line's start
  EXPECT_EQ(info.dwCursorPosition.Y, 0);
  ::CloseHandle(screen);
  ::FreeConsole();
}
#endif

#ifndef _WIN32
// Text in a locale's character set: GBK for Chinese (the bytes GBK gives
// them, written out), "?" for what it lacks, and bytes that are no UTF-8 (a
// name already in the set) as they are; UTF-8 (no set) as it is. A stream
// whose locale is GBK gets its messages so, and files' names as they are.
TEST(Console, MessagesInTheLocalesCharacterSet) {
  const struct {
    const char* text;
    const char* charset;
    std::string bytes;
  } cases[] = {
      {"abc 1/2", "GBK", "abc 1/2"},
      {"相册：无损", "GBK", "\xcf\xe0\xb2\xe1\xa3\xba\xce\xde\xcb\xf0"},
      {"照片\xf0\x9f\x93\xb7.jpg", "GBK", "\xd5\xd5\xc6\xac?.jpg"},
      {"\xcf\xe0\xb2\xe1/a.jpg", "GBK", "\xcf\xe0\xb2\xe1/a.jpg"},
      {"相册", "", "相册"},
  };
  for (const auto& c : cases) EXPECT_EQ(inCharset(c.text, c.charset), c.bytes) << c.text;

  FakeStream pipe;
  ConsoleOps ops = pipe.ops(false, false);
  ops.encode = [](std::string_view text) { return inCharset(text, "GBK"); };
  TextOutput out(ops, "standard error");
  EXPECT_TRUE(out.write("相册"));
  EXPECT_TRUE(out.writeName("相册", "\t无损\n"));
  EXPECT_EQ(pipe.byteCalls, (std::vector<std::string>{"\xcf\xe0\xb2\xe1", "相册\t\xce\xde\xcb\xf0\n"}));
}
#endif

}  // namespace
}  // namespace orvandi::platform
