// SPDX-License-Identifier: MIT
#include "platform/process.h"

#include <windows.h>

#include <atomic>
#include <csignal>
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

std::vector<std::string> commandLineArguments(int, char**) {
  return windowsArguments(win32::narrow(::GetCommandLineW()));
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

StopRequests::StopRequests() { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

StopRequests::~StopRequests() { ::SetConsoleCtrlHandler(onConsoleEvent, FALSE); }

int StopRequests::first() {
  if (first_ == 0) first_ = firstRequest.load();
  return first_;
}

}  // namespace orvandi::platform
