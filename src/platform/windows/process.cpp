// SPDX-License-Identifier: MIT
#include "platform/process.h"

#include <windows.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iterator>

#include "platform/windows/win32.h"

namespace orvandi::platform {
namespace {

// The console calls its handler on a thread of its own and gives it no
// context: the first request is kept here, the program's one piece of
// global state, written only by the handler and read by StopRequests.
std::atomic<int> firstRequest{0};

constexpr int kSigHup = 1;  // POSIX's number for a closed terminal

BOOL WINAPI onConsoleEvent(DWORD event) {
  int number = 0;
  switch (event) {
    case CTRL_C_EVENT: number = SIGINT; break;
    case CTRL_BREAK_EVENT: number = SIGTERM; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: number = kSigHup; break;
    default: return FALSE;
  }
  int none = 0;
  firstRequest.compare_exchange_strong(none, number);
  if (number == kSigHup) {
    // The system ends the process as soon as this returns: wait here, so
    // that the pair under way is removed and main returns first (the
    // system allows a few seconds).
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(win32::narrow(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

Utf8Output::Utf8Output() {
  codePage_ = ::GetConsoleOutputCP();  // 0 without a console
  if (codePage_ != 0 && codePage_ != CP_UTF8) ::SetConsoleOutputCP(CP_UTF8);
  // Whole lines reach the console, never half of a character's bytes.
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 14);
  std::setvbuf(stderr, nullptr, _IOFBF, 1 << 12);
}

Utf8Output::~Utf8Output() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (codePage_ != 0 && codePage_ != CP_UTF8) ::SetConsoleOutputCP(codePage_);
}

bool userLanguageIsChinese() {
  // As on POSIX where a shell (MSYS, Cygwin) sets the locale; else the system's.
  for (const wchar_t* name : {L"LC_ALL", L"LC_MESSAGES", L"LANG"}) {
    wchar_t value[64];
    const DWORD n = ::GetEnvironmentVariableW(name, value, static_cast<DWORD>(std::size(value)));
    if (n > 0 && n < std::size(value)) return n >= 2 && value[0] == L'z' && value[1] == L'h';
  }
  return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_CHINESE;
}

bool standardOutputIsTerminal() { return ::_isatty(::_fileno(stdout)) != 0; }
bool standardErrorIsTerminal() { return ::_isatty(::_fileno(stderr)) != 0; }

StopRequests::StopRequests() { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

StopRequests::~StopRequests() { ::SetConsoleCtrlHandler(onConsoleEvent, FALSE); }

int StopRequests::first() {
  if (first_ == 0) first_ = firstRequest.load();
  return first_;
}

}  // namespace orvandi::platform
