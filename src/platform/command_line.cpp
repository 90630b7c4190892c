// SPDX-License-Identifier: MIT
// Windows' reading of a command line, written for every system so that its
// tests run everywhere: quotes and backslashes are ASCII, so UTF-8 serves.
#include "platform/process.h"

namespace orvandi::platform {

std::vector<std::string> windowsArguments(std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<std::string> arguments;
  std::size_t i = 0;
  // The program's name: up to the next quote where it starts with one, else
  // up to the first blank; a backslash is only a backslash there.
  std::string program;
  if (i < line.size() && line[i] == '"') {
    const std::size_t close = line.find('"', i + 1);
    program = line.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
    i = close == std::string_view::npos ? line.size() : close + 1;
  }
  while (i < line.size() && !blank(line[i])) program += line[i++];
  arguments.push_back(program);
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string argument;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t run = 0;
        while (i < line.size() && line[i] == '\\') ++run, ++i;
        // Before a quote: halved, rounded up (the quote is never kept);
        // elsewhere as they are.
        argument.append(i < line.size() && line[i] == '"' ? (run + 1) / 2 : run, '\\');
        continue;
      }
      if (line[i] == '"') {
        quoted = !quoted;
      } else {
        argument += line[i];
      }
      ++i;
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace orvandi::platform
