// SPDX-License-Identifier: MIT
#include "platform/gathered_arguments.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "platform/folder_listing.h"

namespace orvandi::platform {

namespace {

// Both public functions rest on fileNameKey() to tell which names are the same, and on '/' and '\'
// counting alike on every system. One boils a user and a folder down to a fixed-length name, the
// other drops repeated photos and then sorts the rest.
bool separator(char c) { return c == '/' || c == '\\'; }

// For "a/b.jpg" the reverse search stops at the slash, two characters from the front, which leaves
// "b.jpg"; without a separator the whole path is the name.
std::string_view nameOf(std::string_view path) {
  const auto cut = std::find_if(path.rbegin(), path.rend(), separator);
  return path.substr(static_cast<std::size_t>(path.rend() - cut));
}

}  // namespace

std::string gatherName(std::string_view user, std::string_view folder) {
  std::string plain;
  plain.reserve(folder.size());
  for (const char c : folder) {
    if (separator(c)) {
      // Runs of separators shrink to one: "D:/a//b" becomes "D:\a\b".
      if (!plain.empty() && plain.back() == '\\') continue;
      plain += '\\';
    } else {
      plain += c;
    }
  }
  while (plain.size() > 1 && plain.back() == '\\') plain.pop_back();
  // FNV-1a over the user, a zero byte and the folded folder.
  std::uint64_t hash = 14695981039346656037ull;
  const auto add = [&hash](std::string_view bytes) {
    for (const char c : bytes) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ull;
    }
  };
  add(user);
  // Keeps user "ab" with folder "c" apart from "a" with "bc"; the length is given because a plain
  // literal would end at the zero.
  add(std::string_view("\0", 1));
  add(fileNameKey(plain));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = "Orvandi.Gather.";
  for (int shift = 60; shift >= 0; shift -= 4) name += kDigits[(hash >> shift) & 0xF];
  return name;
}

std::vector<std::string> gatheredInOrder(const std::vector<std::string>& paths) {
  std::vector<std::string> once;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    // Only the last part of the path counts, so equal names in two folders are one photo here.
    if (seen.insert(fileNameKey(nameOf(path))).second) once.push_back(path);
  }
  const NameOrder order;
  std::stable_sort(once.begin(), once.end(),
                   [&order](const std::string& a, const std::string& b) { return order(nameOf(a), nameOf(b)); });
  return once;
}

}  // namespace orvandi::platform
