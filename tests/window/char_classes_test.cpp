// SPDX-License-Identifier: MIT
// The engine's table of Han characters and of letters and numbers, against
// Qt's Unicode tables, on which the order of names was first built: every
// code point.
#include <QChar>
#include <QTest>

#include "platform/char_classes.h"

namespace {

using orvandi::platform::CharClass;

CharClass qtClass(char32_t c) {
  if (QChar::script(c) == QChar::Script_Han) return CharClass::Han;
  return QChar::isLetterOrNumber(c) ? CharClass::LetterOrNumber : CharClass::Other;
}

}  // namespace

class CharClassesTest : public QObject {
  Q_OBJECT

 private slots:
  void everyCodePointAsQtHasIt() {
    int wrong = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (orvandi::platform::charClass(c) == qtClass(c)) continue;
      if (++wrong <= 10) qWarning("U+%04X: the table and Qt disagree", static_cast<unsigned>(c));
    }
    QCOMPARE(wrong, 0);
    QCOMPARE(orvandi::platform::charClass(U'山'), CharClass::Han);
    QCOMPARE(orvandi::platform::charClass(U'Ω'), CharClass::LetterOrNumber);
    QCOMPARE(orvandi::platform::charClass(U'_'), CharClass::Other);
  }
};

QTEST_APPLESS_MAIN(CharClassesTest)
#include "char_classes_test.moc"
