// orvandi: the window.
#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "window/form1.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orvandi"));
  QApplication::setApplicationVersion(QStringLiteral(ORVANDI_VERSION));
  QApplication::setWindowIcon(QIcon(":/orvandi/orvandi.png"));

  // Chinese (PRC) whatever the user's locale; a Simplified Chinese face first,
  // or fontconfig picks Japanese forms under the C locale.
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  QTranslator qtbase;
  if (qtbase.load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                  QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QApplication::installTranslator(&qtbase);
  }
  QFont font = QApplication::font();
  font.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"),
                    QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans"), font.family()});
  QApplication::setFont(font);

  orvandi::window::Form1 form(QDir::currentPath());
  form.show();
  return app.exec();
}
