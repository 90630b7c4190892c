// SPDX-License-Identifier: MIT
#include "window/strip.h"

#include <algorithm>
#include <string>

#include "merge/texts.h"
#include "window/texts.h"

namespace orvandi::window {
namespace {

QString summary(const BatchWords& words, const QString& folder) {
  return QString::fromStdString(merge::batchSummary(static_cast<std::size_t>(words.written),
                                                    static_cast<std::size_t>(words.pairs), words.label.toStdString(),
                                                    folder.toStdString(), merge::Language::Chinese));
}

bool fits(const QStringList& lines, const QFontMetrics& metrics, int width) {
  return std::all_of(lines.begin(), lines.end(),
                     [&](const QString& line) { return metrics.horizontalAdvance(line) <= width; });
}

}  // namespace

StripLines fitBatchWords(const BatchWords& words, const QFontMetrics& metrics, int width) {
  const bool joined = std::any_of(words.joins.begin(), words.joins.end(), [](int n) { return n > 0; });
  // texts::joinCounts starts with the colon that ends the summary.
  const QString counts = joined ? texts::joinCounts(words.joins[0], words.joins[1], words.joins[2]) : QString();
  const QString stop = QStringLiteral("。");
  StripLines fitted{summary(words, words.folder) + counts + stop, {}};
  const auto layouts = [&](const QString& folder) {
    std::array<QStringList, 2> both{QStringList{summary(words, folder) + counts + stop}, QStringList{}};
    if (joined) both[1] = {summary(words, folder) + counts.left(1), counts.mid(1) + stop};
    return both;
  };
  // The folder's name shortened step by step, on one line and then on two,
  // down to its first and last characters.
  for (const QStringList& lines : layouts(words.folder)) {
    if (!lines.isEmpty() && fits(lines, metrics, width)) {
      fitted.lines = lines;
      return fitted;
    }
  }
  const int whole = metrics.horizontalAdvance(words.folder);
  const int least = metrics.horizontalAdvance(words.folder.left(1) + QChar(0x2026) + words.folder.right(1));
  for (int room = whole - 1; room >= least; room -= std::max(1, metrics.averageCharWidth() / 2)) {
    const QString folder = metrics.elidedText(words.folder, Qt::ElideMiddle, room);
    for (const QStringList& lines : layouts(folder)) {
      if (!lines.isEmpty() && fits(lines, metrics, width)) {
        fitted.lines = lines;
        return fitted;
      }
    }
  }
  // Narrower than any shortening gives: the summary is cut before where the
  // outputs went, so that every count still stands whole on a line.
  const QString shortest = summary(words, words.folder.left(1) + QChar(0x2026));
  const qsizetype comma = shortest.lastIndexOf(QStringLiteral("，"));
  if (comma > 0) {
    fitted.lines = {shortest.left(comma + 1), shortest.mid(comma + 1) + (joined ? counts : QString()) + stop};
  } else {
    fitted.lines = {shortest + (joined ? counts.left(1) : QString()), joined ? counts.mid(1) + stop : stop};
  }
  return fitted;
}

}  // namespace orvandi::window
