// SPDX-License-Identifier: MIT
// `gather-probe PHOTO QUIET_MS LIMIT_MS`: gathers as the window does at its
// start and prints, one a line in UTF-8, the photos this instance would
// open (PHOTO alone where none came); an instance that handed its photo
// over prints nothing. Ends with 0 either way.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gathered_arguments.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = orvandi::platform::commandLineArguments(argc, argv);
  if (args.size() != 4) {
    std::fputs("usage: gather-probe PHOTO QUIET_MS LIMIT_MS\n", stderr);
    return 2;
  }
  orvandi::platform::GatherTimes times;
  times.quiet = std::chrono::milliseconds(std::atoi(args[2].c_str()));
  times.limit = std::chrono::milliseconds(std::atoi(args[3].c_str()));
  const orvandi::platform::Gathered gathered = orvandi::platform::gatherPhotos(args[1], times);
  if (gathered.handedOver) return 0;
  if (gathered.photos.empty()) {
    std::printf("%s\n", args[1].c_str());
  } else {
    for (const std::string& photo : gathered.photos) std::printf("%s\n", photo.c_str());
  }
  return 0;
}
