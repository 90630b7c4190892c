// SPDX-License-Identifier: MIT
// The words after a batch in the strip below the lists, laid out so that a
// reader always has them whole: on one line where they fit, else on two,
// the counts of how the outputs were joined on the second; only the
// folder's name is ever shortened (in its middle), never a count.
#pragma once

#include <QFontMetrics>
#include <QString>
#include <QStringList>

#include <array>

namespace orvandi::window {

struct BatchWords {
  int written = 0;
  int pairs = 0;
  QString label;   // the outputs' format as users call it: "JPEG"
  QString folder;  // the name of the folder they went to
  // JPEG outputs by how each was joined: losslessly, requantized, encoded
  // anew (all 0 for the other formats).
  std::array<int, 3> joins{};
};

struct StripLines {
  QString full;       // the words whole, the folder's name too, on one line
  QStringList lines;  // one or two, each at most `width` wide
};

// `words` in lines of at most `width` pixels of `metrics`.
StripLines fitBatchWords(const BatchWords& words, const QFontMetrics& metrics, int width);

}  // namespace orvandi::window
