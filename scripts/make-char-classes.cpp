// SPDX-License-Identifier: MIT
// Writes src/platform/char_classes.inc: the ranges of code points that are
// Han characters, and of those that are letters or numbers, as Qt's
// Unicode tables have them (the order of names was first built on those).
// Built and run by hand, with Qt 6's development files:
//   g++ -std=c++20 -fPIC scripts/make-char-classes.cpp $(pkg-config --cflags --libs Qt6Core) -o /tmp/make-char-classes
//   /tmp/make-char-classes > src/platform/char_classes.inc
// The window's tests check the table against Qt's for every code point.
#include <QChar>

#include <cstdio>

namespace {

int classOf(char32_t c) {
  if (QChar::script(c) == QChar::Script_Han) return 2;
  return QChar::isLetterOrNumber(c) ? 1 : 0;
}

}  // namespace

int main() {
  std::printf("// SPDX-License-Identifier: MIT\n// Made by scripts/make-char-classes.cpp; not to be edited.\n");
  int previous = 0;
  char32_t start = 0;
  for (char32_t c = 0; c <= 0x110000; ++c) {
    const int now = c <= 0x10FFFF ? classOf(c) : 0;
    if (now == previous) continue;
    if (previous != 0) {
      std::printf("{0x%X, 0x%X, CharClass::%s},\n", static_cast<unsigned>(start), static_cast<unsigned>(c - 1),
                  previous == 2 ? "Han" : "LetterOrNumber");
    }
    previous = now;
    start = c;
  }
  return 0;
}
