// SPDX-License-Identifier: MIT
// What a command-line program gets from its system: its arguments, its
// user's language, and requests from outside to stop (its console is
// console.h's).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvandi::platform {

// The program's arguments in UTF-8, the program's name first (on Windows
// from the system's UTF-16 command line, never through the ANSI code page).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// A Windows command line (in UTF-8) split into its arguments, the program's
// name first, as the system splits it (CommandLineToArgvW) but for quotes:
// no name on Windows can hold a quote, so none is ever part of an argument.
// A quote after backslashes ends or starts a quoted part; the backslashes
// before it are halved, an odd one left over staying a backslash, so that
// the folder typed "C:\dir\" is C:\dir\ (and not C:\dir" run on into
// the arguments after it).
std::vector<std::string> windowsArguments(std::string_view commandLine);

// The user's locale asks for Chinese: the first of LC_ALL, LC_MESSAGES and
// LANG that is set begins with "zh"; where none is set, on Windows, the
// user's language of the system's texts is Chinese.
bool userLanguageIsChinese();

// Requests to stop from outside: Ctrl-C, a closed terminal or console, kill
// (SIGINT, SIGHUP, SIGTERM on POSIX; Ctrl-C, Ctrl-Break, closing the console,
// logging off on Windows). Made once, before any thread starts; while it
// lives, none of them ends the program: they are asked for with first().
class StopRequests {
 public:
  StopRequests();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // 0 while none has come, else the first one's POSIX signal number
  // (SIGINT 2 for Ctrl-C, SIGTERM 15, SIGHUP 1), on every system.
  int first();

 private:
  int first_ = 0;
};

}  // namespace orvandi::platform
