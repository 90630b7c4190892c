// SPDX-License-Identifier: MIT
// What orvandi-merge shows, seen through streams of the test's own: a
// console (a Windows one, given UTF-16) or a pipe.
#include "cli/terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/image_writer.h"
#include "platform/paths.h"

namespace orvandi::cli {
namespace {

using merge::Language;

// A standard stream that keeps each call: what a console was given in
// UTF-16, or the bytes of a pipe.
struct FakeStream {
  explicit FakeStream(bool console) {
    platform::ConsoleOps ops;
    ops.isConsole = console;
    ops.writeConsole = [this](std::u16string_view text, std::size_t* written) -> platform::SystemCode {
      calls.push_back(std::u16string(text));
      *written = text.size();
      return 0;
    };
    ops.writeBytes = [this](std::string_view bytes) -> platform::SystemCode {
      calls.push_back(u"bytes: " + platform::utf16(bytes));
      return 0;
    };
    output.emplace(std::move(ops), "standard error");
  }
  std::u16string all() const {
    std::u16string text;
    for (const auto& call : calls) text += call;
    return text;
  }
  std::vector<std::u16string> calls;
  std::optional<platform::TextOutput> output;
};

merge::PairWritten written(std::size_t pair, std::size_t pairs, std::string path,
                           formats::JoinKind kind = formats::JoinKind::Pixels) {
  merge::PairWritten event;
  event.pair = pair;
  event.pairs = pairs;
  event.outputPath = std::move(path);
  event.kind = kind;
  return event;
}

// On a console the pairs done are redrawn in place with a carriage return
// and blanked with spaces before any other line: no escape sequence, which
// a console need not take; names are shown escaped, and the last line says
// what was written.
TEST(Terminal, AConsoleIsShownProgressWithoutEscapeSequences) {
  const std::string folder = std::string("家庭 相册") + platform::kPathSeparator + "合并";
  const std::string in = folder + platform::kPathSeparator;
  FakeStream out(true), err(true);
  {
    TerminalEvents events({*out.output, *err.output}, [] { return 0; }, '\n', Language::Chinese, "JPEG");
    events.started(2);
    events.pairWritten(written(0, 2, in + "a.jpg-b.jpg.jpg", formats::JoinKind::Coefficients));
    events.pairWritten(written(1, 2, in + "c\x7f.jpg-d.jpg.jpg", formats::JoinKind::Reencoded));
    events.finished(merge::BatchOutcome::Written);
  }
  EXPECT_EQ(out.calls, (std::vector<std::u16string>{platform::utf16(in + "a.jpg-b.jpg.jpg\t无损\n"),
                                                     platform::utf16(in + "c\\177.jpg-d.jpg.jpg\t重新编码\n")}));
  EXPECT_EQ(err.calls, (std::vector<std::u16string>{u"\r1/2", u"\r   \r", u"\r2/2", u"\r   \r",
                                                     platform::utf16("已写入 2 张 JPEG 图片，保存在“" + folder + "”中\n")}));
  EXPECT_EQ(err.all().find(u'\x1b'), std::u16string::npos);
}

// To a pipe or a file: the names byte for byte, no progress, no last line.
TEST(Terminal, APipeGetsTheNamesAndNoProgress) {
  FakeStream out(false), err(false);
  {
    TerminalEvents events({*out.output, *err.output}, [] { return 0; }, '\0', Language::English, "BMP");
    events.started(1);
    events.pairWritten(written(0, 1, "/p/a\x7f.jpg-b.jpg.bmp"));
    events.finished(merge::BatchOutcome::Written);
  }
  EXPECT_EQ(out.calls, std::vector<std::u16string>{std::u16string(u"bytes: /p/a\x7f.jpg-b.jpg.bmp") + u'\0'});
  EXPECT_TRUE(err.calls.empty());
}

// A usage mistake is the mistake and one line that points to --help, not
// the whole help.
TEST(Terminal, AUsageMistakePointsToTheHelp) {
  for (const auto& [language, expected] :
       {std::pair{Language::Chinese, u"orvandi-merge：--jobs 后面需要一个数字\n运行“orvandi-merge --help”查看用法。\n"},
        std::pair{Language::English, u"orvandi-merge: --jobs needs a number\nRun \"orvandi-merge --help\" for the usage.\n"}}) {
    FakeStream err(true);
    EXPECT_EQ(usageError(*err.output, merge::UsageMistake::JobsWithoutNumber, {}, language), kExitUsage);
    EXPECT_EQ(err.calls, std::vector<std::u16string>{expected});
  }
}

// The help speaks of the system it runs on: on Windows the display
// language and Ctrl+C, no locale variables, signals or ls.
TEST(Terminal, TheHelpSpeaksOfItsSystem) {
  for (const Language language : {Language::Chinese, Language::English}) {
    const std::string windows = merge::commandLineHelp(language, merge::System::Windows);
    const std::string posix = merge::commandLineHelp(language, merge::System::Posix);
    for (const char* word : {"LANG", "LC_MESSAGES", "LC_ALL", " ls ", " ls;", "信号", "signal", "Ctrl-C"}) {
      EXPECT_EQ(windows.find(word), std::string::npos) << word;
    }
    for (const char* word : {"Windows", "Ctrl+C"}) EXPECT_NE(windows.find(word), std::string::npos) << word;
    for (const char* word : {"LANG", "Ctrl-C", "ls"}) EXPECT_NE(posix.find(word), std::string::npos) << word;
    EXPECT_EQ(posix.find("Windows"), std::string::npos);
  }
}

// Each format's line in the help is its own words, by its name, the
// default first; the list of formats is the same everywhere it is told.
TEST(Terminal, TheHelpListsEveryFormatFromItsEntry) {
  const std::string help = merge::commandLineHelp(Language::English, merge::System::Posix);
  std::string names, list;
  for (const formats::OutputFormat* format : formats::outputFormats()) {
    std::string line(17, ' ');
    line.append(format->name()).append("  ").append(format->words().english);
    EXPECT_NE(help.find(line), std::string::npos) << line;
    EXPECT_FALSE(format->words().entry.empty());
    EXPECT_FALSE(format->words().chinese.empty());
    if (!names.empty()) names += '|';
    names.append(format->name());
    list.append(format->name()).append("\t").append(format->label()).append("\n");
  }
  EXPECT_NE(help.find("[--format " + names + "]"), std::string::npos) << names;
  EXPECT_NE(help.find("(the default)\n"), std::string::npos);
  EXPECT_EQ(merge::formatList(), list);
}

}  // namespace
}  // namespace orvandi::cli
