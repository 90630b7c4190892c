// SPDX-License-Identifier: MIT
// What a command-line program gets from its system: its arguments, a console
// or terminal to write to, and requests from outside to stop.
#pragma once

#include <string>
#include <vector>

namespace orvandi::platform {

// The program's arguments in UTF-8, the program's name first (on Windows
// from the system's UTF-16 command line, never through the ANSI code page).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// While it lives, standard output and standard error take UTF-8 text as it
// is: on Windows the console's output code page is UTF-8 until it goes, and
// then what it was before (nothing to do elsewhere).
class Utf8Output {
 public:
  Utf8Output();
  ~Utf8Output();
  Utf8Output(const Utf8Output&) = delete;
  Utf8Output& operator=(const Utf8Output&) = delete;

 private:
  [[maybe_unused]] unsigned codePage_ = 0;  // the console's own, to give back (Windows)
};

// The user's locale asks for Chinese: the first of LC_ALL, LC_MESSAGES and
// LANG that is set begins with "zh"; where none is set, on Windows, the
// user's language of the system's texts is Chinese.
bool userLanguageIsChinese();

// Standard output, standard error go to a terminal or console, not a file
// or a pipe.
bool standardOutputIsTerminal();
bool standardErrorIsTerminal();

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
