// SPDX-License-Identifier: MIT
#include "platform/folder_listing.h"

#include <QChar>
#include <QString>
#include <QStringView>

#include <algorithm>
#include <utility>

#include "platform/collation.h"
#include "platform/folder_entries.h"

namespace orvandi::platform {
namespace {

char foldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool endsWithNoCase(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), s.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char t, char c) { return t == foldCase(c); });
}

bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// Punctuation and symbols, then digits, then letters of every script but
// Han, then Han characters, as Windows sorts them.
int scriptRank(char32_t c) {
  if (c < 0x80 && c >= '0' && c <= '9') return 1;
  if (QChar::script(c) == QChar::Script_Han) return 3;
  return QChar::isLetterOrNumber(c) ? 2 : 0;
}

// The code point at a[i] and how many UTF-16 units it takes.
std::pair<char32_t, qsizetype> codePointAt(QStringView s, qsizetype i) {
  if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
    return {QChar::surrogateToUcs4(s[i], s[i + 1]), 2};
  }
  return {s[i].unicode(), 1};
}

// <0, 0, >0 as a sorts before, with or after b, ignoring letter case and
// leading zeros. Characters are compared one by one; the collator (pinyin
// for Han, letters without case) decides only between two letters or two
// Han characters.
int naturalCompare(const ChineseCollation& collation, QStringView a, QStringView b) {
  qsizetype i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isAsciiDigit(a[i]) && isAsciiDigit(b[j])) {
      while (i < a.size() && a[i] == u'0') ++i;
      while (j < b.size() && b[j] == u'0') ++j;
      qsizetype ei = i, ej = j;
      while (ei < a.size() && isAsciiDigit(a[ei])) ++ei;
      while (ej < b.size() && isAsciiDigit(b[ej])) ++ej;
      // More significant digits make the larger number, however many there are.
      if (ei - i != ej - j) return ei - i < ej - j ? -1 : 1;
      if (int c = a.sliced(i, ei - i).compare(b.sliced(j, ej - j)); c != 0) return c;
      i = ei;
      j = ej;
      continue;
    }
    const auto [ca, na] = codePointAt(a, i);
    const auto [cb, nb] = codePointAt(b, j);
    if (ca != cb) {
      const int ra = scriptRank(ca), rb = scriptRank(cb);
      if (ra != rb) return ra < rb ? -1 : 1;
      // Punctuation and symbols by code point: the systems' collations
      // disagree about them (Windows all but ignores "-").
      if (ra == 0) return ca < cb ? -1 : 1;
      if (int c = collation.compare(a.sliced(i, na), b.sliced(j, nb)); c != 0) return c;
    }
    i += na;
    j += nb;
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
  const QString qa = QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()));
  const QString qb = QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size()));
  const int c = naturalCompare(*collation_, qa, qb);
  return c != 0 ? c < 0 : a < b;
}

bool naturalLess(std::string_view a, std::string_view b) { return NameOrder()(a, b); }

void sortNames(std::vector<std::string>& names) {
  // Each name converted once, not at every comparison.
  struct Entry {
    QString text;
    std::string* name;
  };
  std::vector<Entry> entries;
  entries.reserve(names.size());
  for (std::string& name : names) {
    entries.push_back({QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())), &name});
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
