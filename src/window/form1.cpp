// SPDX-License-Identifier: MIT
#include "window/form1.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <new>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QActionGroup>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QUrl>
#include <QPainter>
#include <QScreen>

#include <chrono>
#include <condition_variable>
#include <numeric>
#include <memory>
#include <mutex>
#include <system_error>

#include "merge/texts.h"
#include "platform/folder_listing.h"
#include "window/output_options.h"
#include "window/pairing_options.h"
#include "window/texts.h"

namespace orvandi::window {
namespace {

// The strip's words are a status line to a screen reader: its name is the
// words whole, and it is told of each change.
constexpr char kStatusLine[] = "orvandiStatusLine";

// What a screen reader is told the form's widgets are where Qt's own guess
// is wrong: the strip's words a status line, and the form a window (a plain
// widget would be a pane, whose title a screen reader does not say when
// the window comes to the front).
QAccessibleInterface* formRoles(const QString& className, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget) return nullptr;
  if (className == QLatin1String("QLabel") && widget->property(kStatusLine).toBool()) {
    return new QAccessibleWidget(widget, QAccessible::StatusBar);
  }
  if (className == QLatin1String(Form1::staticMetaObject.className()) && widget->isWindow()) {
    return new QAccessibleWidget(widget, QAccessible::Window);
  }
  // The frame around the focused control is drawing only: a screen reader
  // that reads the window line by line passes over it.
  if (className == QLatin1String("QWidget") && widget->objectName() == QLatin1String("focusMark")) {
    class Unseen : public QAccessibleWidget {
     public:
      using QAccessibleWidget::QAccessibleWidget;
      QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.invisible = true;
        return state;
      }
    };
    return new Unseen(widget);
  }
  return nullptr;
}

const QColor kBackground(0xE0, 0xE0, 0xE0);

// A frame in the highlight colour just outside the form's control that holds
// the focus, over whatever the style draws (its own focus marks are faint, and
// the canvas has none); clicks and drops pass through it.
class FocusMark : public QWidget {
 public:
  static constexpr int kMargin = 2;  // the gaps between the controls are 5 pixels or more

  explicit FocusMark(QWidget* form) : QWidget(form) {
    setObjectName("focusMark");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
    // The mark follows the focus by itself: it is the form's last child, so
    // it outlives every control while the form's children are deleted.
    following_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
  }
  ~FocusMark() override { disconnect(following_); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(QPen(palette().color(QPalette::Highlight), kMargin));
    painter.drawRect(QRectF(rect()).adjusted(kMargin / 2.0, kMargin / 2.0, -kMargin / 2.0, -kMargin / 2.0));
  }

 private:
  void follow(QWidget* focused) {
    // The form's own control that holds the focus; none while the focus is
    // in another window, such as a message box of the form's (a window of
    // its own, though the form is its parent), or in no window at all.
    QWidget* control = focused;
    while (control && !control->isWindow() && control->parentWidget() != parentWidget()) {
      control = control->parentWidget();
    }
    if (!control || control->isWindow() || control == this) {
      hide();
      return;
    }
    setGeometry(control->geometry().adjusted(-kMargin, -kMargin, kMargin, kMargin));
    raise();
    show();
  }

  QMetaObject::Connection following_;
};

}  // namespace

// Places are given in twips, a twentieth of a point: 15 make a pixel at 96
// dpi. Qt's device-independent pixels are at 96 dpi wherever it scales the
// screen; where it does not (a screen's dpi taken for the fonts alone),
// the window grows with its text.
int Form1::px(int twips) const { return twips * logicalDpiY() / 1440; }

QRect Form1::twips(int left, int top, int width, int height) const {
  return QRect(px(left), px(top), px(width), px(height));
}

void Canvas::show(const merge::PairPreview& preview) {
  image_ = QImage(preview.width, preview.height, QImage::Format_BGR888);
  for (int y = 0; y < preview.height; ++y) {
    std::copy_n(preview.bgr.data() + static_cast<std::size_t>(y) * preview.width * 3, preview.width * 3,
                image_.scanLine(y));
  }
  update();
}

void Canvas::clear() {
  image_ = QImage();
  update();
}

void Canvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), kBackground);
  if (!image_.isNull()) painter.drawImage(0, 0, image_);
}

void PushButton::keyPressEvent(QKeyEvent* event) {
  if (!event->isAutoRepeat() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    animateClick();
    return;
  }
  QPushButton::keyPressEvent(event);
}

// What the batch tells, handed from its thread to the window's, each event
// in turn: the batch's thread waits until the window has taken it (or the
// batch is to stop), so that the window shows the pairs as one after another
// would give them, a warning box is answered before the batch goes on, and a
// close lands between two pairs.
class Form1::Relay final : public merge::BatchEvents {
 public:
  Relay(Form1& form, std::stop_token stop) : form_(form), stop_(std::move(stop)) {}

  void checked(std::size_t, std::size_t) override {}
  void warning(const merge::Notice& notice) override {
    onWindow([notice](Form1& form) { form.warn(notice); });
  }
  void started(std::size_t pairs) override {
    onWindow([pairs](Form1& form) { form.batchStarted(static_cast<int>(pairs)); });
  }
  void pairWritten(const merge::PairWritten& pair) override {
    onWindow([pair](Form1& form) { form.pairShown(pair); });
  }
  // Kept for the end: one box then names every pair skipped.
  void pairSkipped(const merge::SkippedPair& pair) override {
    skipped_.push_back(pair);
    onWindow([done = pair.pair, pairs = pair.pairs](Form1& form) { form.pairPassed(done, pairs); });
  }
  void failed(const merge::Notice& notice) override {
    onWindow([notice](Form1& form) { form.warn(notice); });
  }
  void finished(merge::BatchOutcome) override {
    // The last word: the window takes it when it can; nothing waits for it.
    QMetaObject::invokeMethod(
        &form_, [form = &form_, skipped = std::move(skipped_)] { form->batchEnded(skipped); }, Qt::QueuedConnection);
  }

 private:
  template <class Show>
  void onWindow(Show show) {
    struct Taken {
      std::mutex mutex;
      std::condition_variable done;
      bool taken = false;
    };
    auto taken = std::make_shared<Taken>();
    // Queued to the window: dropped, never run, once the window is gone.
    QMetaObject::invokeMethod(
        &form_,
        [form = &form_, taken, show] {
          show(*form);
          {
            std::lock_guard lock(taken->mutex);
            taken->taken = true;
          }
          taken->done.notify_all();
        },
        Qt::QueuedConnection);
    // The stop is looked at every few milliseconds: a wait on the stop token
    // itself ends on a semaphore that MinGW's library may never wake.
    std::unique_lock lock(taken->mutex);
    while (!taken->done.wait_for(lock, std::chrono::milliseconds(5), [&] { return taken->taken; })) {
      if (stop_.stop_requested()) return;
    }
  }

  Form1& form_;
  std::stop_token stop_;
  std::vector<merge::SkippedPair> skipped_;  // on the batch's thread, in pair order
};


QSettings Form1::settings() {
  // An INI file in the user's settings folder on every system (on Windows
  // %APPDATA%\Orvandi), not the registry.
  return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Orvandi"), QStringLiteral("Orvandi"));
}

void Form1::declareApplication() {
  QApplication::setOrganizationName(QStringLiteral("Orvandi"));  // where its settings are kept
  QApplication::setApplicationName(QStringLiteral("Orvandi"));  // also the class of the X11 window (WM_CLASS)
  QGuiApplication::setDesktopFileName(QStringLiteral("org.orvandi.Orvandi"));
}

QString Form1::caption() { return QStringLiteral("Orvandi1.0 https://orvandi.org"); }

QIcon Form1::icon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    icon.addFile(QStringLiteral(":/orvandi/orvandi-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

Form1::Form1(const QString& startFolder, DriveSource drives, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
  [[maybe_unused]] static const bool rolesKnown = (QAccessible::installFactory(formRoles), true);
  setObjectName("Form1");
  setWindowTitle(caption());
  setWindowIcon(icon());
  setFixedSize(px(6915), px(3810));
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, kBackground);
  palette.setColor(QPalette::Base, kBackground);
  // The current folder and the row of the pair being merged stay as strong
  // without the focus, and in the locked lists during a batch, as with it
  // (some styles grey them out close to the background).
  for (const QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText}) {
    for (const QPalette::ColorGroup group : {QPalette::Inactive, QPalette::Disabled}) {
      palette.setColor(group, role, palette.color(QPalette::Active, role));
    }
  }
  setPalette(palette);
  setAutoFillBackground(true);

  Picture1 = new Canvas(this);
  File1 = new FileList(this);
  Dir1 = new FolderList(this);
  Drive1 = new DriveList(std::move(drives), this);
  Command1 = new PushButton(texts::horizontalCaption(), this);
  Command2 = new PushButton(texts::verticalCaption(), this);
  Combo1 = new QComboBox(this);
  Check1 = new QCheckBox(texts::orientationCaption(), this);
  Command4 = new PushButton(texts::optionsCaption(), this);
  options_ = new OptionsDialog(this);
  Label1 = new QLabel(this);
  Command3 = new PushButton(texts::openFolderCaption(), this);
  Image1 = new QWidget(this);
  progress_ = new QProgressBar(this);

  struct Place {
    QWidget* widget;
    const char* name;
    QRect rect;
  };
  const Place places[] = {
      {Drive1, "Drive1", twips(240, 240, 2895, 405)},     {Dir1, "Dir1", twips(240, 720, 2895, 2820)},
      {File1, "File1", twips(3240, 720, 2775, 2790)},     {Command1, "Command1", twips(3240, 240, 1335, 375)},
      {Command2, "Command2", twips(4680, 240, 1335, 375)}, {Picture1, "Picture1", twips(6600, 3000, 1455, 1215)},
      {Image1, "Image1", twips(6600, 1560, 1815, 735)},
      // Beside the buttons, and in the strip below the lists.
      {Combo1, "Combo1", twips(6060, 240, 825, 375)},     {Check1, "Check1", twips(6075, 720, 795, 300)},
      {Command4, "Command4", twips(6060, 1095, 825, 375)},
      {Label1, "Label1", twips(240, 3555, 4710, 240)},
      {Command3, "Command3", twips(5040, 3540, 975, 270)},
  };
  for (const Place& p : places) {
    p.widget->setObjectName(p.name);
    p.widget->setGeometry(p.rect);
  }
  Image1->hide();

  QFont driveFont;
  driveFont.setFamilies({texts::driveFace(), QStringLiteral("SimSun"), QStringLiteral("Noto Serif CJK SC"),
                         QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Zen Hei")});
  driveFont.setPointSizeF(14.25);
  driveFont.setWeight(QFont::Normal);
  Drive1->setFont(driveFont);
  QPalette drivePalette = Drive1->palette();
  drivePalette.setColor(QPalette::Button, kBackground);
  drivePalette.setColor(QPalette::Base, kBackground);  // its field, as the lists have it
  Drive1->setPalette(drivePalette);

  // The strip below the lists: during a batch a thin bar of pairs done and
  // the pair under way beside it; after it what was written and where, with
  // the button that opens that folder.
  progress_->setObjectName("progress");
  progress_->setGeometry(px(240), px(3600), px(3600), 6);
  progress_->setTextVisible(false);
  progress_->hide();
  Label1->setTextFormat(Qt::PlainText);
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  Label1->setAutoFillBackground(true);  // two lines cover the lists' lower edge
  Label1->setProperty(kStatusLine, true);
  QFont stripFont = Label1->font();
  stripFont.setPointSizeF(stripFont.pointSizeF() - 0.75);  // a status line's size, so that a batch's words fit
  Label1->setFont(stripFont);
  Command3->setFont(stripFont);
  Command3->hide();
  openFolder_ = [](const QString& folder) { return QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
  connect(Command3, &QPushButton::clicked, this, [this] {
    if (outputFolder_.isEmpty()) return;
    // Where the system has no program for folders (on Linux xdg-open is
    // missing, or finds no file manager), a box says so.
    if (!openFolder_(outputFolder_)) warn(texts::folderNotOpened(QDir::toNativeSeparators(outputFolder_)));
  });

  // The formats, by the names users know; each entry's tooltip says more.
  for (const formats::OutputFormat* format : formats::outputFormats()) {
    const QString name = QString::fromUtf8(format->name().data(), static_cast<qsizetype>(format->name().size()));
    Combo1->addItem(QString::fromUtf8(format->label().data(), static_cast<qsizetype>(format->label().size())), name);
    Combo1->setItemData(Combo1->count() - 1, texts::formatEntry(*format), Qt::ToolTipRole);
  }

  // Tab order: File1, Dir1, Drive1, Command1, Command2, then the format,
  // the orientation, the options and the button that opens the outputs'
  // folder. The preview, almost wholly outside the window, takes no focus:
  // the window starts with it in the folder list.
  Picture1->setFocusPolicy(Qt::NoFocus);
  setTabOrder(File1, Dir1);
  setTabOrder(Dir1, Drive1);
  setTabOrder(Drive1, Command1);
  setTabOrder(Command1, Command2);
  setTabOrder(Command2, Combo1);
  setTabOrder(Combo1, Check1);
  setTabOrder(Check1, Command4);
  setTabOrder(Command4, Command3);
  Dir1->setFocus();

  // Drops, what a screen reader says, and the mark of the focused control.
  setAcceptDrops(true);
  describeControls();
  for (QWidget* control : controls()) control->installEventFilter(this);
  new FocusMark(this);

  connect(Drive1, &DriveList::Change, this, [this](const QString& drive) {
    // To the drive's current folder, or its root where that folder is gone;
    // an unreadable drive leaves both lists where they were, without a message.
    if (Dir1->setPath(Drive1->currentFolderOf(drive)) || Dir1->setPath(drive)) {
      emit Dir1->Change(Dir1->path());
    } else {
      Drive1->showDriveOf(Dir1->path());
    }
  });
  connect(Dir1, &FolderList::Change, this, [this](const QString& path) {
    Picture1->clear();  // the last composition, and the words on it, belong to the folder left
    outputFolder_.clear();
    tell(QString());
    if (File1->setFolder(path)) watch(path);
    Drive1->showDriveOf(path);
    updateControls();  // the button that opened those outputs goes with them
  });
  connect(File1, &QListWidget::itemSelectionChanged, this, [this] { updateTips(); });
  connect(Command1, &QPushButton::clicked, this, [this] { runBatch(merge::Direction::Horizontal); });
  connect(Command2, &QPushButton::clicked, this, [this] { runBatch(merge::Direction::Vertical); });
  for (QPushButton* button : {Command1, Command2}) {
    button->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(button, &QWidget::customContextMenuRequested, this,
            [this, button](const QPoint& at) { offerFormats(button, at); });
  }
  const QString saved = settings().value(QStringLiteral("output/format")).toString();
  const formats::OutputFormat* format = formats::findOutputFormat(saved.toStdString());
  setOutputFormat(format ? *format : *formats::outputFormats().front());
  // The buttons say where the outputs go.
  connect(options_, &OptionsDialog::changed, this, [this] { setOutputFormat(*format_); });
  connect(Combo1, qOverload<int>(&QComboBox::activated), this, [this](int index) {
    if (const formats::OutputFormat* chosen = formats::findOutputFormat(Combo1->itemData(index).toString().toStdString())) {
      chooseFormat(*chosen);
    }
  });
  // Merged as shown unless the user chose otherwise.
  Check1->setToolTip(texts::orientationTip());
  Check1->setChecked(settings().value(QStringLiteral("output/orientation")).toString() != QStringLiteral("stored"));
  connect(Check1, &QCheckBox::toggled, this, [](bool shown) {
    settings().setValue(QStringLiteral("output/orientation"), shown ? QStringLiteral("shown") : QStringLiteral("stored"));
  });

  // The options' list of pairs shows what the buttons would merge now.
  options_->pairing().setSource([this] {
    std::vector<std::string> selected = File1->selectedEntries();
    if (selected.size() >= 2) return PairingOptions::Photos{std::move(selected), true};
    return PairingOptions::Photos{File1->entries(), false};
  });
  Command4->setToolTip(texts::optionsButton().description);
  connect(Command4, &QPushButton::clicked, this, [this] {
    if (stage_ == Stage::Idle) options_->exec();
  });

  // The lists follow the folder's content as it changes on disk.
  refreshSoon_.setSingleShot(true);
  refreshSoon_.setInterval(150);
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, &refreshSoon_, qOverload<>(&QTimer::start));
  connect(&refreshSoon_, &QTimer::timeout, this, [this] {
    if (stage_ == Stage::Idle) refreshLists();
  });

  if (Dir1->setPath(startFolder) || Dir1->setPath(QDir::rootPath())) {
    File1->setFolder(Dir1->path());
    watch(Dir1->path());
  }
  Drive1->showDriveOf(Dir1->path());
}

void Form1::refreshLists() {
  File1->refresh();
  const int row = Dir1->currentRow();
  Dir1->refresh();
  Dir1->setCurrentRow(std::min(row, Dir1->count() - 1));
}

void Form1::watch(const QString& folder) {
  if (!watcher_.directories().isEmpty()) watcher_.removePaths(watcher_.directories());
  watcher_.addPath(folder);
}

std::array<QWidget*, 5> Form1::controls() const { return {Drive1, Dir1, File1, Command1, Command2}; }

void Form1::updateControls() {
  // Locked and unlocked in this order: Drive1, Dir1, File1, Command1, Command2.
  const bool unlocked = stage_ != Stage::Writing;
  // A control locked with the focus would hand it on to the next one not
  // locked yet, and a screen reader would say each in turn (the other merge
  // button, for one): the focus rests off the window's controls until the
  // batch gives it back.
  if (QWidget* focused = focusWidget(); !unlocked && focused) focused->clearFocus();
  for (QWidget* control : controls()) control->setEnabled(unlocked);
  Combo1->setEnabled(stage_ == Stage::Idle);
  Check1->setEnabled(stage_ == Stage::Idle);
  Command4->setEnabled(stage_ == Stage::Idle);
  progress_->setVisible(stage_ == Stage::Writing);
  placeStrip();
  // Only while the folder whose batch wrote the outputs is the one shown.
  Command3->setVisible(stage_ == Stage::Idle && !outputFolder_.isEmpty() && Dir1->path() == batchFolder_);
  // During the size check the controls look as they were but take no
  // input, as in a window busy with the check.
  if (stage_ == Stage::Checking) {
    setCursor(Qt::BusyCursor);
  } else {
    unsetCursor();
  }
}

bool Form1::eventFilter(QObject* watched, QEvent* event) {
  if (stage_ == Stage::Checking) {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::Wheel:
      case QEvent::ShortcutOverride:
        return true;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void Form1::setOutputFormat(const formats::OutputFormat& format) {
  format_ = &format;
  const QString label = QString::fromUtf8(format.label().data(), static_cast<qsizetype>(format.label().size()));
  const QString name = QString::fromUtf8(format.name().data(), static_cast<qsizetype>(format.name().size()));
  updateTips();
  // Where its outputs go: JPEG's, which the photo list would show, into the subfolder.
  std::string output = "a";
  output.append(format.extension());
  const QString subfolder = platform::isJpegName(output) ? QString::fromStdString(merge::outputSubfolder()) : QString();
  const QString elsewhere = QDir::toNativeSeparators(options_->output().folder());
  for (const auto& [button, text] : {std::pair{Command1, texts::horizontal(label, subfolder, elsewhere)},
                                     std::pair{Command2, texts::vertical(label, subfolder, elsewhere)}}) {
    button->setAccessibleDescription(text.description);
  }
  Combo1->setCurrentIndex(Combo1->findData(name));
  Combo1->setToolTip(texts::formatEntry(format));
  Combo1->setAccessibleDescription(texts::formatChoice().description + QStringLiteral("；") + texts::formatEntry(format));
}

void Form1::updateTips() {
  if (!format_) return;
  const QString label = QString::fromUtf8(format_->label().data(), static_cast<qsizetype>(format_->label().size()));
  const QString scope = texts::scopeTip(static_cast<int>(File1->selectedEntries().size()));
  Command1->setToolTip(texts::horizontalTip(label) + QLatin1Char('\n') + scope);
  Command2->setToolTip(texts::verticalTip(label) + QLatin1Char('\n') + scope);
}

void Form1::selectPhotos(const QStringList& names) { File1->selectNames(names); }

formats::Orientation Form1::orientation() const {
  return Check1->isChecked() ? formats::Orientation::Shown : formats::Orientation::Stored;
}

void Form1::chooseFormat(const formats::OutputFormat& format) {
  setOutputFormat(format);
  settings().setValue(QStringLiteral("output/format"),
                      QString::fromUtf8(format.name().data(), static_cast<qsizetype>(format.name().size())));
}

void Form1::tell(const QString& text) { tell(StripLines{text, {text}}); }

void Form1::tell(const StripLines& words, bool announce) {
  const QString name = words.full.isEmpty() ? texts::batchWords().name : words.full;
  const bool changed = name != Label1->accessibleName();
  stripLines_ = static_cast<int>(words.lines.size());
  Label1->setText(words.lines.join(QLatin1Char('\n')));
  Label1->setToolTip(words.full);
  Label1->setAccessibleName(name);
  placeStrip();
  if (!changed) return;
  // Told, never focused: the focus stays where the user left it.
  QAccessibleEvent named(Label1, QAccessible::NameChanged);
  announce_(named);
  if (announce && !words.full.isEmpty()) {
    QAccessibleEvent alert(Label1, QAccessible::Alert);
    announce_(alert);
  }
}

int Form1::stripWidth() const { return Command3->x() - px(240) - 4; }

void Form1::placeStrip() {
  // Beside the bar during a batch; after it the strip's width but for the
  // button, on one line or, growing upwards over the lists' lower edge, on
  // two.
  const int bottom = px(3555) + px(240);
  if (stage_ == Stage::Writing) {
    const int left = progress_->geometry().right() + 8;
    Label1->setGeometry(left, px(3555), px(6015) - left, px(240));
    return;
  }
  const int height = stripLines_ > 1 ? stripLines_ * Label1->fontMetrics().lineSpacing() + 2 : px(240);
  Label1->setGeometry(px(240), bottom - height, stripWidth(), height);
  Label1->raise();
}

void Form1::offerFormats(QPushButton* button, const QPoint& at) {
  if (stage_ != Stage::Idle) return;
  QMenu menu(this);
  menu.setObjectName("formats");
  auto* group = new QActionGroup(&menu);
  for (const formats::OutputFormat* format : formats::outputFormats()) {
    const QString name = QString::fromUtf8(format->name().data(), static_cast<qsizetype>(format->name().size()));
    QAction* action = menu.addAction(texts::formatEntry(*format));
    action->setCheckable(true);
    action->setChecked(format == format_);
    action->setData(name);
    group->addAction(action);
  }
  connect(group, &QActionGroup::triggered, this, [this](QAction* chosen) {
    if (const formats::OutputFormat* format = formats::findOutputFormat(chosen->data().toString().toStdString())) {
      chooseFormat(*format);
    }
  });
  menu.exec(button->mapToGlobal(at));
}

void Form1::runBatch(merge::Direction direction) {
  if (stage_ != Stage::Idle) return;
  File1->refresh();  // the entries as they are on disk now
  merge::BatchOptions options = batchOptions_;
  options.format = format_;
  options.orientation = orientation();
  options_->apply(options);
  kinds_ = {};
  pairs_ = 0;
  outputFolder_.clear();
  batchFolder_ = Dir1->path();
  pressed_ = direction == merge::Direction::Horizontal ? Command1 : Command2;
  direction_ = direction;
  again_ = false;
  tell(QString());
  options.preview = {Picture1->width(), Picture1->height()};
  const std::string folder = enginePath(Dir1->path());
  // Two or more photos selected are merged alone, in list order.
  std::vector<std::string> entries = File1->selectedEntries();
  batchSelection_ = entries.size() >= 2 ? File1->selectedNames() : QStringList();
  if (entries.size() < 2) entries = File1->entries();
  stage_ = Stage::Checking;
  updateControls();
  try {
    batch_ = std::jthread([this, options, folder, entries, direction](std::stop_token stop) {
      Relay relay(*this, stop);
      try {
        merge::runBatch(relay, folder, entries, direction, options, stop);
      } catch (const std::bad_alloc&) {
        // Only telling the end can throw so, with the memory gone even for that.
      }
    });
  } catch (const std::system_error&) {
    warn(merge::threadFailure());
    stage_ = Stage::Idle;
    updateControls();
  } catch (const std::bad_alloc&) {
    warn(merge::threadFailure());
    stage_ = Stage::Idle;
    updateControls();
  }
}

namespace {

// A refusal of the folder that was to take the outputs (read-only, missing
// and not to be made, not a folder, full of the photos), not of the photos.
bool refusesOutputFolder(const merge::Notice& notice) {
  using Kind = merge::Notice::Kind;
  switch (notice.kind) {
    case Kind::OutputFolderUnusable:
    case Kind::OutputFolderNotMade:
    case Kind::OutputsAmongPhotos:
      return true;
    case Kind::WriteOutput:
      return notice.error.cause == Cause::ReadOnly || notice.error.cause == Cause::NoPermission ||
             notice.error.cause == Cause::NotFound || notice.error.cause == Cause::NotAFolder;
    default:
      return false;
  }
}

}  // namespace

void Form1::warn(const merge::Notice& notice) {
  QString text = QString::fromStdString(merge::words(notice, merge::Language::Chinese));
  if (notice.kind == merge::Notice::Kind::SizeDiffers) text += QLatin1Char('\n') + texts::sizeChoiceHint();
  if (!refusesOutputFolder(notice)) {
    warn(text);
    return;
  }
  // Another folder may be chosen at once; the batch then runs again into it.
  if (warn(text, true) && options_->output().choose()) {
    QSettings kept = settings();
    options_->output().save(kept);
    setOutputFormat(*format_);  // the buttons say where the outputs go now
    again_ = true;
  }
}

void Form1::warn(const QString& text) { warn(text, false); }

bool Form1::warn(const QString& text, bool offerFolder) {
  if (closing_) return false;  // the window is gone; nobody is left to answer
  QMessageBox box(QMessageBox::Warning, QApplication::applicationName(), text, QMessageBox::Ok, this);
  box.button(QMessageBox::Ok)->setText(texts::ok());
  QPushButton* other = offerFolder ? box.addButton(texts::chooseOtherFolder(), QMessageBox::ActionRole) : nullptr;
  if (other) other->setObjectName("chooseOtherFolder");
  box.exec();
  return other && box.clickedButton() == other;
}

void Form1::setFolderChooser(std::function<QString(QWidget*, const QString&)> choose) {
  options_->output().setChooser(std::move(choose));
}

void Form1::batchStarted(int pairs) {
  stage_ = Stage::Writing;
  pairs_ = pairs;
  progress_->setRange(0, 0);  // busy until the first pair is written
  tell(texts::pairUnderWay(1, pairs));
  updateControls();
}

void Form1::pairShown(const merge::PairWritten& pair) {
  // The highlight on the pair's two photos, the second current.
  File1->selectNames({fromEngine(pair.first), fromEngine(pair.second)});
  Picture1->show(pair.preview);
  ++kinds_[static_cast<std::size_t>(pair.kind)];
  outputFolder_ = QFileInfo(QDir::fromNativeSeparators(fromEngine(pair.outputPath))).absolutePath();
  pairPassed(pair.pair, pair.pairs);
  emit pairMerged(static_cast<int>(pair.pair), static_cast<int>(pair.pairs));
}

void Form1::pairPassed(std::size_t pair, std::size_t pairs) {
  // Written or skipped, the bar and the words move on to the next pair.
  progress_->setRange(0, static_cast<int>(pairs));
  progress_->setValue(static_cast<int>(pair + 1));
  tell(texts::pairUnderWay(static_cast<int>(std::min(pair + 2, pairs)), static_cast<int>(pairs)));
}

void Form1::batchEnded(const std::vector<merge::SkippedPair>& skipped) {
  batch_ = std::jthread();  // it has told its last: joins at once
  stage_ = Stage::Idle;
  // What the batch made, a subfolder for its outputs among it, is listed at once.
  refreshLists();
  // The photos merged alone are selected again, for the next batch to take
  // them too; after the whole folder only the last photo merged stays
  // highlighted, so that the next batch takes the folder again.
  if (!batchSelection_.isEmpty()) {
    File1->selectNames(batchSelection_);
  } else if (File1->currentItem()) {
    File1->setCurrentItem(File1->currentItem(), QItemSelectionModel::ClearAndSelect);
  }
  // What was written, in what format and where, said in the window; a
  // failure has had its box already.
  using formats::JoinKind;
  const auto count = [&](JoinKind kind) { return kinds_[static_cast<std::size_t>(kind)]; };
  const int written = std::accumulate(kinds_.begin(), kinds_.end(), 0);
  if (pairs_ == 0) {
    tell(QString());  // refused: its box said why
  } else {
    BatchWords words{written, pairs_,
                     QString::fromUtf8(format_->label().data(), static_cast<qsizetype>(format_->label().size())),
                     QDir(outputFolder_).dirName(),
                     {count(JoinKind::Coefficients), count(JoinKind::Requantized), count(JoinKind::Reencoded)}};
    tell(fitBatchWords(words, Label1->fontMetrics(), stripWidth()), true);
  }
  updateControls();
  // The pairs skipped for a photo that could not be decoded, all in one box,
  // once the strip says what was written.
  if (!skipped.empty()) {
    QStringList lines;
    for (const merge::SkippedPair& pair : skipped) {
      lines << QString::fromStdString(merge::words(pair, merge::Language::Chinese));
    }
    warn(lines.join(QLatin1Char('\n')));
  }
  // The focus back where the batch was started (a locked window leaves it
  // on no control).
  if (pressed_ && !closing_) pressed_->setFocus(Qt::OtherFocusReason);
  emit batchFinished();
  if (closing_) {
    QCoreApplication::quit();
  } else if (again_) {
    // Into the folder chosen in the refusal's box.
    QTimer::singleShot(0, this, [this] { runBatch(direction_); });
  }
}

void Form1::centre() {
  const QScreen* screen = this->screen();
  if (!screen) return;
  QRect frame = frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  move(frame.topLeft());
}

void Form1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (centred_) return;
  centred_ = true;
  centre();
  // Once the window manager has framed the window, centre the frame itself.
  QTimer::singleShot(200, this, [this] {
    if (frameGeometry().size() != size()) centre();
  });
}

void Form1::closeEvent(QCloseEvent* event) {
  // During a batch: no new pair starts, the pairs under way are removed, and
  // the program ends as soon as the batch has returned.
  closing_ = stage_ != Stage::Idle;
  batch_.request_stop();
  event->accept();
}

Form1::~Form1() {
  batch_.request_stop();  // and joins: what was not named is removed
}

void Form1::describeControls() {
  const struct {
    QWidget* control;
    texts::Description text;
  } described[] = {
      {Drive1, texts::drives()},       {Dir1, texts::folders()},         {File1, texts::photos()},
      {Picture1, texts::preview()},    {progress_, texts::progress()},   {Combo1, texts::formatChoice()},
      {Label1, texts::batchWords()},   {Command3, texts::openFolder()}, {Check1, texts::orientationChoice()},
      {Command4, texts::optionsButton()},
  };
  for (const auto& d : described) {
    d.control->setAccessibleName(d.text.name);
    d.control->setAccessibleDescription(d.text.description);
  }
  // On Linux a drop-down's own name is its current text, and its label comes
  // from a label that names it as buddy: an unseen one, the layout has none.
  auto* driveLabel = new QLabel(Drive1->accessibleName(), this);
  driveLabel->setObjectName("Drive1Label");
  driveLabel->setBuddy(Drive1);
  driveLabel->hide();
  auto* formatLabel = new QLabel(texts::formatChoice().name, this);
  formatLabel->setObjectName("Combo1Label");
  formatLabel->setBuddy(Combo1);
  formatLabel->hide();
  Command1->setAccessibleName(texts::horizontalCaption());
  Command2->setAccessibleName(texts::verticalCaption());
}

QString Form1::folderOfDrop(const QMimeData* data) {
  if (!data || !data->hasUrls()) return {};
  const QList<QUrl> urls = data->urls();
  if (urls.isEmpty() || !urls.front().isLocalFile()) return {};
  const QFileInfo dropped(urls.front().toLocalFile());
  if (dropped.isDir()) return QDir::cleanPath(dropped.absoluteFilePath());
  if (dropped.isFile()) return QDir::cleanPath(dropped.absolutePath());
  return {};
}

QStringList Form1::photosOfDrop(const QMimeData* data) {
  if (!data || !data->hasUrls() || data->urls().size() < 2) return {};
  QStringList names;
  QString folder;
  for (const QUrl& url : data->urls()) {
    const QFileInfo dropped(url.isLocalFile() ? url.toLocalFile() : QString());
    if (!dropped.isFile() || !platform::isJpegName(enginePath(dropped.fileName()))) return {};
    const QString its = QDir::cleanPath(dropped.absolutePath());
    if (!folder.isEmpty() && its != folder) return {};
    folder = its;
    names << dropped.fileName();
  }
  return names;
}

void Form1::dragEnterEvent(QDragEnterEvent* event) {
  if (stage_ == Stage::Idle && !folderOfDrop(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void Form1::dragMoveEvent(QDragMoveEvent* event) {
  if (stage_ == Stage::Idle && !folderOfDrop(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void Form1::dropEvent(QDropEvent* event) {
  // As if the folder had been chosen in Dir1: the file list and the drive follow.
  const QString folder = stage_ != Stage::Idle ? QString() : folderOfDrop(event->mimeData());
  if (folder.isEmpty() || !Dir1->setPath(folder)) return;
  event->acceptProposedAction();
  emit Dir1->Change(Dir1->path());
  // Several photos dropped are selected, to be merged alone.
  if (const QStringList photos = photosOfDrop(event->mimeData()); !photos.isEmpty()) File1->selectNames(photos);
}

}  // namespace orvandi::window
