// SPDX-License-Identifier: MIT
#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvandi::platform {
namespace {

using Arguments = std::vector<std::string>;

// Windows' command lines as cmd and PowerShell pass them: as the system
// reads them, but that a quote is never part of an argument.
TEST(CommandLine, WindowsArguments) {
  const struct {
    const char* line;
    Arguments arguments;
  } cases[] = {
      {R"(orvandi-merge.exe --vertical D:\photos)", {"orvandi-merge.exe", "--vertical", R"(D:\photos)"}},
      {R"("C:\Program Files\Orvandi\orvandi-merge.exe"  "D:\家庭 相册")",
       {R"(C:\Program Files\Orvandi\orvandi-merge.exe)", R"(D:\家庭 相册)"}},
      // A folder with its closing backslash in quotes, as cmd users type it:
      // the system would read D:\家庭 相册" and run on into what follows.
      {R"(orvandi-merge "D:\家庭 相册\")", {"orvandi-merge", R"(D:\家庭 相册\)"}},
      {R"(orvandi-merge "D:\家庭 相册\" --format jpg)", {"orvandi-merge", R"(D:\家庭 相册\)", "--format", "jpg"}},
      {R"(orvandi-merge --output="E:\out\" "C:\")", {"orvandi-merge", R"(--output=E:\out\)", R"(C:\)"}},
      // PowerShell 7 doubles the backslashes before a closing quote.
      {R"(orvandi-merge "D:\家庭 相册\\")", {"orvandi-merge", R"(D:\家庭 相册\)"}},
      // Backslashes elsewhere are as typed: a network share, a long path.
      {R"(orvandi-merge \\server\share\照片 \\?\D:\a)", {"orvandi-merge", R"(\\server\share\照片)", R"(\\?\D:\a)"}},
      // Quotes around a part, and an empty argument.
      {R"(orvandi-merge D:\"my photos"\2024 "" x)", {"orvandi-merge", R"(D:\my photos\2024)", "", "x"}},
      {"orvandi-merge\t-0 \t D:\\a  ", {"orvandi-merge", "-0", "D:\\a"}},
      {R"("C:\Orvandi\orvandi-merge.exe)", {R"(C:\Orvandi\orvandi-merge.exe)"}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsArguments(c.line), c.arguments) << c.line;
}

}  // namespace
}  // namespace orvandi::platform
