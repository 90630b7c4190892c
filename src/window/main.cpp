// SPDX-License-Identifier: MIT
// orvandi: the window. `orvandi [FOLDER]` starts it in FOLDER (a file names
// its folder), in the current folder otherwise (the Pictures folder where the
// current folder is the program's own, see startFolder).
#include <QApplication>
#include <QCoreApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "merge/texts.h"
#include "platform/console.h"
#include "platform/gathered_arguments.h"
#include "window/browsing.h"
#include "window/form1.h"
#include "window/texts.h"

#ifdef _WIN32
#include <windows.h>  // after Qt's headers; Qt's build defines NOMINMAX
#endif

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

#ifdef _WIN32
// A message box where nobody would read standard error: no console, no
// standard handles redirected by the parent, and no pipe or file as standard
// error (a parent such as Wine's loader hands over its own).
bool messageBoxes() {
  if (::GetConsoleWindow()) return false;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  ::GetStartupInfoW(&startup);
  if (startup.dwFlags & STARTF_USESTDHANDLES) return false;
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  return err == nullptr || err == INVALID_HANDLE_VALUE || ::GetFileType(err) == FILE_TYPE_UNKNOWN;
}
#endif

// `text` on `stream` in the locale's character set (GBK where
// LANG=zh_CN.GBK; Qt's own printing gives UTF-8 whatever the locale).
void print(const QString& text, std::FILE* stream) {
  const std::string bytes = orvandi::platform::inCharset(text.toStdString(), orvandi::platform::localeCharset());
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

[[noreturn]] void usageError(const QString& message, const QCommandLineParser& parser) {
  const QString text = QStringLiteral("orvandi: %1\n\n%2").arg(message, parser.helpText());
#ifdef _WIN32
  if (messageBoxes()) {
    ::MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text.utf16()), L"Orvandi",
                  MB_OK | MB_ICONERROR | MB_TOPMOST | MB_SETFOREGROUND);
    std::exit(2);
  }
#endif
  print(text, stderr);
  std::exit(2);
}

// The mistake in the parser's words, with the option most likely meant
// where one was mistyped ("--hepl": --help).
QString mistake(const QCommandLineParser& parser, bool chinese) {
  QString text = parser.errorText();
  const QStringList unknown = parser.unknownOptionNames();
  if (!unknown.isEmpty()) {
    const QString& name = unknown.front();
    const std::string typed = (name.size() > 1 ? QStringLiteral("--") : QStringLiteral("-")).toStdString() + name.toStdString();
    const std::string meant = orvandi::merge::closestOption(typed, {"--help", "--version"});
    text += QString::fromStdString(orvandi::merge::optionSuggestion(
        meant, chinese ? orvandi::merge::Language::Chinese : orvandi::merge::Language::English));
  }
  return text;
}

#ifndef _WIN32
// Where the window system would be reached, that there is one to reach: X11
// or Wayland by their variables, as Qt's platform (QT_QPA_PLATFORM, or the
// first it tries) needs them. Other platforms (offscreen, vnc, ...) need none.
bool displayNamed(int argc, char** argv) {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-platform" || arg == "--platform") return true;  // Qt's to try
  }
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const std::string_view wanted = platform ? platform : "";
  if (wanted.empty()) return set("DISPLAY") || set("WAYLAND_DISPLAY");
  if (wanted.starts_with("xcb")) return set("DISPLAY");
  return true;
}

// The display that could not be reached, for its line.
QString displayName() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return QString::fromLocal8Bit(value);
  }
  return {};
}

// While the window's application starts: a platform that cannot be
// reached ends the program with one line instead of Qt's abort; the
// platform plugins' other words are held back (they would only repeat it).
void startupMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    print(orvandi::window::texts::noDisplay(chineseMessages(), displayName()) + '\n', stderr);
    std::_Exit(1);
  }
  if (context.category && std::string_view(context.category).starts_with("qt.qpa")) return;
  std::fputs(qUtf8Printable(qFormatLogMessage(type, context, message) + '\n'), stderr);
}
#endif

void installQtTranslation(QTranslator& qtbase) {
  if (qtbase.load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                  QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(&qtbase);
  }
}

// What the window opens with: a folder, and the photos of it selected.
struct Start {
  QString folder;
  QStringList photos;  // two or more, given as photos of one folder; else none
  QString photo;       // the one file given alone, in full
};

// Reads the command line of the running application and returns the folder
// to open (and the photos to select, where several photos of one folder were
// given: "orvandi a.jpg b.jpg"); --help, --version and usage errors print and exit. Where `last` is
// false, Qt's own window options (-platform, -style, ...) are still among the
// arguments, so an option this parser does not know is left for a later
// reading and nothing is returned.
std::optional<Start> readCommandLine(bool chinese, bool last) {
  QCommandLineParser parser;
  namespace texts = orvandi::window::texts;
  parser.setApplicationDescription(texts::programDescription(chinese));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument(texts::folderArgument(chinese), texts::folderArgumentHelp(chinese),
                               QLatin1Char('[') + texts::folderArgument(chinese) + QLatin1Char(']'));
  if (!parser.parse(QCoreApplication::arguments())) {
    if (!last) return std::nullopt;
    usageError(mistake(parser, chinese), parser);
  }
#ifdef _WIN32
  if (parser.isSet(QStringLiteral("help"))) parser.showHelp(0);  // a message box where there is no console
  if (parser.isSet(QStringLiteral("version"))) parser.showVersion();
#else
  if (parser.isSet(QStringLiteral("help"))) {
    print(parser.helpText(), stdout);
    std::exit(0);
  }
  if (parser.isSet(QStringLiteral("version"))) {
    print(QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion() + QLatin1Char('\n'),
          stdout);
    std::exit(0);
  }
#endif

  Start start{orvandi::window::startFolder(), {}, {}};
  const QStringList positional = parser.positionalArguments();
  if (positional.size() > 1) {
    // Photos of one folder, to be merged alone.
    for (const QString& typed : positional) {
      const QFileInfo given(typed);
      if (!given.exists()) usageError(texts::folderMissing(chinese, typed), parser);
      const QString folder = QDir::cleanPath(given.absolutePath());
      if (given.isDir() || (!start.photos.isEmpty() && folder != start.folder)) {
        usageError(texts::oneFolderOnly(chinese), parser);
      }
      start.folder = folder;
      start.photos << given.fileName();
    }
    return start;
  }
  if (positional.size() == 1) {
    QString typed = positional.front();
#ifdef _WIN32
    // "C:\dir\" as cmd passes it arrives as C:\dir" (the backslash taken as
    // escaping the quote); no Windows name holds a quote, so it was the
    // folder's closing backslash.
    if (typed.endsWith(QLatin1Char('"'))) typed = typed.chopped(1) + QLatin1Char('\\');
#endif
    const QFileInfo given(typed);
    if (!given.exists()) {
      usageError(texts::folderMissing(chinese, typed), parser);
    }
    start.folder = given.isDir() ? given.absoluteFilePath() : given.absolutePath();
    if (!given.isDir()) start.photo = given.absoluteFilePath();
  }
  return start;
}

void nameTheApplication() {
  orvandi::window::Form1::declareApplication();
  QCoreApplication::setApplicationVersion(QStringLiteral(ORVANDI_VERSION));
}

}  // namespace

int main(int argc, char** argv) {
  // Chinese (PRC) whatever the user's locale.
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  const bool chinese = chineseMessages();

  // The command line is read before the window's application exists, so that
  // --help, --version and usage errors need no display.
  std::optional<Start> folder;
  {
    QCoreApplication core(argc, argv);
    nameTheApplication();
    QTranslator qtbase;
    if (chinese) installQtTranslation(qtbase);  // also the parser's own --help and --version texts
    folder = readCommandLine(chinese, false);
  }

  // Explorer's entry on a selection of photos starts one instance per photo:
  // the first of those started together for one folder opens the window
  // with all of them selected; the others end here.
  if (folder && !folder->photo.isEmpty()) {
    const orvandi::platform::Gathered gathered = orvandi::platform::gatherPhotos(folder->photo.toStdString());
    if (gathered.handedOver) return 0;
    for (const std::string& photo : gathered.photos) {
      folder->photos << QFileInfo(QDir::fromNativeSeparators(QString::fromStdString(photo))).fileName();
    }
  }

#ifndef _WIN32
  // Without a display (over ssh, on a text console) one line says so.
  if (!displayNamed(argc, argv)) {
    if (!folder) {
      QCoreApplication core(argc, argv);
      nameTheApplication();
      QTranslator qtbase;
      if (chinese) installQtTranslation(qtbase);
      folder = readCommandLine(chinese, true);  // no Qt window options will take theirs: a mistake is one
    }
    print(orvandi::window::texts::noDisplay(chinese, {}) + QLatin1Char('\n'), stderr);
    return 1;
  }
  const QtMessageHandler before = qInstallMessageHandler(startupMessages);
#endif
  QApplication app(argc, argv);
#ifndef _WIN32
  qInstallMessageHandler(before);
#endif
  nameTheApplication();
  QApplication::setWindowIcon(orvandi::window::Form1::icon());
  QTranslator qtbase;
  if (chinese) installQtTranslation(qtbase);
  if (!folder) folder = readCommandLine(chinese, true);  // Qt has taken its own options out by now
  if (!chinese) installQtTranslation(qtbase);  // the window's standard texts are Chinese all the same

  // A Simplified Chinese face first, or fontconfig picks Japanese forms under
  // the C locale.
  QFont font = QApplication::font();
  font.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"),
                    QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans"), font.family()});
  QApplication::setFont(font);

  orvandi::window::Form1 form(QDir::cleanPath(folder->folder));
  form.selectPhotos(folder->photos);
  form.show();
  return app.exec();
}
