// SPDX-License-Identifier: MIT
#include "platform/folder_listing.h"

#include <algorithm>
#include <utility>

#include "platform/ascii.h"
#include "platform/char_classes.h"
#include "platform/collation.h"
#include "platform/folder_entries.h"
#include "platform/utf8.h"

namespace orvandi::platform {
namespace {

bool endsWithNoCase(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), s.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char t, char c) { return t == asciiLower(c); });
}

bool isAsciiDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Punctuation and symbols, then digits, then letters of every script but
// Han, then Han characters, as Windows sorts them.
int scriptRank(char32_t c) {
  if (isAsciiDigit(c)) return 1;
  switch (charClass(c)) {
    case CharClass::Han: return 3;
    case CharClass::LetterOrNumber: return 2;
    case CharClass::Other: break;
  }
  return 0;
}

// The code points of UTF-8 `s`: a byte order mark at the start left out,
// each byte of a sequence that is not UTF-8 (cut short, too long, a
// surrogate, beyond U+10FFFF) taken as one U+FFFD.
std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (i < s.size()) {
    const Utf8Character c = utf8CharacterAt(s, i);
    out.push_back(c.length == 0 ? U'\uFFFD' : c.code);
    i += c.length == 0 ? 1 : c.length;
  }
  return out;
}

// <0, 0, >0 as a sorts before, with or after b, ignoring letter case and
// leading zeros. Characters are compared one by one; the collator (pinyin
// for Han, letters without case) decides only between two letters or two
// Han characters.
int naturalCompare(const ChineseCollation& collation, std::u32string_view a, std::u32string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isAsciiDigit(a[i]) && isAsciiDigit(b[j])) {
      while (i < a.size() && a[i] == U'0') ++i;
      while (j < b.size() && b[j] == U'0') ++j;
      std::size_t ei = i, ej = j;
      while (ei < a.size() && isAsciiDigit(a[ei])) ++ei;
      while (ej < b.size() && isAsciiDigit(b[ej])) ++ej;
      // More significant digits make the larger number, however many there are.
      if (ei - i != ej - j) return ei - i < ej - j ? -1 : 1;
      if (int c = a.substr(i, ei - i).compare(b.substr(j, ej - j)); c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const char32_t ca = a[i], cb = b[j];
    if (ca != cb) {
      const int ra = scriptRank(ca), rb = scriptRank(cb);
      if (ra != rb) return ra < rb ? -1 : 1;
      // Punctuation and symbols by code point: the systems' collations
      // disagree about them (Windows all but ignores "-").
      if (ra == 0) return ca < cb ? -1 : 1;
      if (int c = collation.compare(ca, cb); c != 0) return c;
    }
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

bool isJpegName(std::string_view name) {
  return endsWithNoCase(name, ".jpg") || endsWithNoCase(name, ".jpeg");
}

NameOrder::NameOrder() : collation_(std::make_shared<const ChineseCollation>()) {}

bool NameOrder::operator()(std::string_view a, std::string_view b) const {
  const int c = naturalCompare(*collation_, decodeUtf8(a), decodeUtf8(b));
  return c != 0 ? c < 0 : a < b;
}

bool naturalLess(std::string_view a, std::string_view b) { return NameOrder()(a, b); }

void sortNames(std::vector<std::string>& names) {
  // Each name converted once, not at every comparison.
  struct Entry {
    std::u32string text;
    std::string* name;
  };
  std::vector<Entry> entries;
  entries.reserve(names.size());
  for (std::string& name : names) {
    entries.push_back({decodeUtf8(name), &name});
  }
  const ChineseCollation collation;
  std::sort(entries.begin(), entries.end(), [&](const Entry& x, const Entry& y) {
    const int c = naturalCompare(collation, x.text, y.text);
    return c != 0 ? c < 0 : *x.name < *y.name;
  });
  std::vector<std::string> sorted;
  sorted.reserve(names.size());
  for (Entry& e : entries) sorted.push_back(std::move(*e.name));
  names = std::move(sorted);
}

Result<std::vector<std::string>> listJpegFiles(const std::string& folder) {
  auto entries = folders::readEntries(folder);
  if (!entries) return entries.error();
  std::vector<std::string> names;
  for (folders::Entry& entry : *entries) {
    // Folders, devices, hidden and system files are never photos to merge;
    // nor are names starting with "." (ours are temporary files).
    if (entry.hidden || entry.kind == folders::Entry::Kind::Other) continue;
    if (entry.name.empty() || entry.name.front() == '.' || !isJpegName(entry.name)) continue;
    // A link counts when what it stands for is a photo's file.
    if (entry.kind == folders::Entry::Kind::Link && !folders::leadsToRegularFile(folder, entry.name)) continue;
    names.push_back(std::move(entry.name));
  }
  sortNames(names);
  return names;
}

}  // namespace orvandi::platform
