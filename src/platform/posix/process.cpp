// SPDX-License-Identifier: MIT
#include "platform/process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace orvandi::platform {
namespace {

// Ctrl-C, kill and a closed terminal: each a stop request.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

bool userLanguageIsChinese() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return std::string_view(value).starts_with("zh");
  }
  return false;
}

// The signals are blocked in every thread (threads inherit the mask of the
// one that starts them) and polled, so a stop lands between two blocks of
// rows instead of in the middle of a write.
StopRequests::StopRequests() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int sig : kStopSignals) sigaddset(&stopSignals, sig);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

StopRequests::~StopRequests() = default;

int StopRequests::first() {
  if (first_ == 0) {
    sigset_t pending;
    sigpending(&pending);
    for (int sig : kStopSignals) {
      if (first_ == 0 && sigismember(&pending, sig) == 1) first_ = sig;
    }
  }
  return first_;
}

}  // namespace orvandi::platform
