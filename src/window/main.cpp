// SPDX-License-Identifier: MIT
// orvandi: the window. `orvandi [FOLDER]` starts it in FOLDER (a file names
// its folder), in the current folder otherwise.
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "window/form1.h"

namespace {

// The help and the command line's messages are in Chinese, as the window is,
// unless the locale names another language (gettext's order of variables).
bool chineseMessages() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    return std::strncmp(value, "zh", 2) == 0 || std::strcmp(value, "C") == 0 || std::strncmp(value, "C.", 2) == 0 ||
           std::strcmp(value, "POSIX") == 0;
  }
  return true;
}

[[noreturn]] void usageError(const QString& message, const QCommandLineParser& parser) {
  std::fprintf(stderr, "orvandi: %s\n\n%s", qUtf8Printable(message), qUtf8Printable(parser.helpText()));
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  orvandi::window::Form1::declareApplication();
  QApplication::setApplicationVersion(QStringLiteral(ORVANDI_VERSION));
  QApplication::setWindowIcon(orvandi::window::Form1::icon());

  // Chinese (PRC) whatever the user's locale; a Simplified Chinese face first,
  // or fontconfig picks Japanese forms under the C locale.
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  QTranslator qtbase;
  const bool chinese = chineseMessages();
  const auto installQtTranslation = [&] {
    if (qtbase.load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                    QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      QApplication::installTranslator(&qtbase);
    }
  };
  if (chinese) installQtTranslation();  // also the parser's own --help and --version texts

  QCommandLineParser parser;
  parser.setApplicationDescription(chinese ? QStringLiteral("把文件夹中的 JPEG 照片两两合并成 BMP 图片。")
                                           : QStringLiteral("Joins the JPEG photos of a folder two by two into BMP pictures."));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument(chinese ? QStringLiteral("文件夹") : QStringLiteral("FOLDER"),
                               chinese ? QStringLiteral("窗口打开的文件夹（默认为当前文件夹）")
                                       : QStringLiteral("the folder the window opens (default: the current folder)"),
                               chinese ? QStringLiteral("[文件夹]") : QStringLiteral("[FOLDER]"));
  if (!parser.parse(QApplication::arguments())) usageError(parser.errorText(), parser);
  if (parser.isSet(QStringLiteral("help"))) parser.showHelp(0);
  if (parser.isSet(QStringLiteral("version"))) parser.showVersion();

  QString folder = QDir::currentPath();
  const QStringList positional = parser.positionalArguments();
  if (positional.size() > 1) {
    usageError(chinese ? QStringLiteral("只能给出一个文件夹") : QStringLiteral("give at most one FOLDER"), parser);
  }
  if (positional.size() == 1) {
    const QFileInfo given(positional.front());
    if (!given.exists()) {
      usageError(chinese ? QStringLiteral("“%1”不存在").arg(positional.front())
                         : QStringLiteral("\"%1\" does not exist").arg(positional.front()),
                 parser);
    }
    folder = given.isDir() ? given.absoluteFilePath() : given.absolutePath();
  }
  if (!chinese) installQtTranslation();  // the window's standard texts are Chinese all the same

  QFont font = QApplication::font();
  font.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"),
                    QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans"), font.family()});
  QApplication::setFont(font);

  orvandi::window::Form1 form(QDir::cleanPath(folder));
  form.show();
  return app.exec();
}
