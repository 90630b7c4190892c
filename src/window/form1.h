// SPDX-License-Identifier: MIT
// Form1: the main window with its drive, folder and file lists, the two
// merge buttons and the canvas that shows the pair just merged.
#pragma once

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QFileSystemWatcher>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <string>
#include <thread>

#include "merge/batch.h"
#include "window/browsing.h"
#include "window/options_dialog.h"
#include "window/strip.h"

namespace orvandi::window {

// `Picture1`: shows the top-left corner of the composition it is given.
class Canvas : public QWidget {
 public:
  explicit Canvas(QWidget* parent = nullptr) : QWidget(parent) {}
  void show(const merge::PairPreview& preview);
  void clear();  // back to the background, as before any merge

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
};

// A push button that Enter and Return press too, not only Space.
class PushButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

class Form1 : public QWidget {
  Q_OBJECT
 public:
  // The application's name and its desktop identity: the menu entry
  // org.orvandi.Orvandi.desktop (Wayland's app id) and the window class
  // "Orvandi" that its StartupWMClass names. Before the first window.
  static void declareApplication();
  static QString caption();
  // Where what the user chose is kept between starts.
  static QSettings settings();
  static QIcon icon();  // every size the resources hold, 16 to 256 pixels
  // The folder a drop opens: a dropped folder, or the folder of a dropped
  // file; empty for anything else.
  static QString folderOfDrop(const QMimeData* data);
  // The photos of a drop of two or more files (JPEG photos of one folder,
  // as the file list shows their names), which the drop selects; empty for
  // anything else.
  static QStringList photosOfDrop(const QMimeData* data);

  explicit Form1(const QString& startFolder, DriveSource drives = DriveSource::system(), QWidget* parent = nullptr);
  ~Form1() override;

  // Selects the photos shown as `names` in the file list: two or more are
  // merged alone (as Ctrl+click selects them).
  void selectPhotos(const QStringList& names);

  // What each batch starts from (tests slow its reads down).
  merge::BatchOptions& batchOptions() { return batchOptions_; }

  // The outputs' format, chosen in the drop-down beside the merge buttons
  // (or either button's context menu) and kept between starts.
  const formats::OutputFormat& outputFormat() const { return *format_; }
  void setOutputFormat(const formats::OutputFormat& format);
  // Whether photos merge as shown (turned as their EXIF orientation says)
  // or as stored: the box "转正" below the drop-down, kept between starts.
  formats::Orientation orientation() const;
  // The dialog of "选项…" below them, whose choices (kept between starts)
  // every batch takes.
  OptionsDialog& optionsDialog() { return *options_; }

  // How the options' other folder for the outputs is chosen (the system's
  // folder dialog, unless a test chooses).
  void setFolderChooser(std::function<QString(QWidget* parent, const QString& start)> choose);
  // How "打开文件夹" shows a folder: in the system's file manager, unless
  // a test looks instead.
  // How a screen reader is told of a change in what the window says (the
  // words after a batch), unless a test listens instead.
  void setAnnouncer(std::function<void(QAccessibleEvent& event)> announce) { announce_ = std::move(announce); }
  // It tells whether the system could open it.
  void setFolderOpener(std::function<bool(const QString& folder)> open) { openFolder_ = std::move(open); }

 signals:
  void pairMerged(int pair, int pairs);  // after each output is written
  void batchFinished();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;  // QueryUnload: never refused
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Relay;
  // Idle; checking the photos (the window is live, its controls take no
  // input); writing the pairs (the controls are locked).
  enum class Stage { Idle, Checking, Writing };

  // The batch runs on a thread of its own; what it tells comes here, on
  // the window's thread.
  void runBatch(merge::Direction direction);
  void warn(const merge::Notice& notice);
  void warn(const QString& text);
  // `offerFolder`: with a button that offers another folder for the
  // outputs; true where the user pressed it.
  bool warn(const QString& text, bool offerFolder);
  void batchStarted(int pairs);
  void pairShown(const merge::PairWritten& pair);
  void pairPassed(std::size_t pair, std::size_t pairs);  // written or skipped
  // `skipped`: the pairs left out, in pair order.
  void batchEnded(const std::vector<merge::SkippedPair>& skipped);
  // Every control's state follows stage_ from here.
  void updateControls();
  void offerFormats(QPushButton* button, const QPoint& at);
  void chooseFormat(const formats::OutputFormat& format);
  // What the strip below the lists says: the pairs done during a batch,
  // what the batch wrote and where after it.
  // `announce`: a screen reader is told of them at once.
  void tell(const QString& text);
  void tell(const StripLines& words, bool announce = false);
  void placeStrip();
  int stripWidth() const;  // the strip's words after a batch, beside the button
  void refreshLists();
  // The merge buttons' tooltips: the format, and the photos they merge.
  void updateTips();
  std::array<QWidget*, 5> controls() const;
  void watch(const QString& folder);
  void centre();
  void describeControls();
  int px(int twips) const;
  QRect twips(int left, int top, int width, int height) const;

  DriveList* Drive1;
  FolderList* Dir1;
  FileList* File1;
  QPushButton* Command1;
  QPushButton* Command2;
  QComboBox* Combo1;     // the outputs' format
  QCheckBox* Check1;     // "转正": photos merged as shown
  QPushButton* Command4; // "选项…": the options dialog
  OptionsDialog* options_;
  QLabel* Label1;        // what the batch did
  QPushButton* Command3; // "打开文件夹": the folder the outputs went to
  Canvas* Picture1;
  QWidget* Image1;
  QProgressBar* progress_;
  QFileSystemWatcher watcher_;
  QTimer refreshSoon_;
  merge::BatchOptions batchOptions_;
  Stage stage_ = Stage::Idle;
  const formats::OutputFormat* format_ = nullptr;
  std::array<int, 4> kinds_{};  // outputs of this batch by how each was made
  int pairs_ = 0;               // of this batch
  QString outputFolder_;        // where this batch's outputs went
  QString batchFolder_;         // the folder shown when it started
  QStringList batchSelection_;  // the photos it merges alone, selected again once it ends; empty for the folder
  int stripLines_ = 1;          // the strip's words take one line or two
  QPushButton* pressed_ = nullptr;  // the button that started the batch
  merge::Direction direction_ = merge::Direction::Horizontal;  // of the batch
  bool again_ = false;  // the batch runs again once it ends, into the folder chosen meanwhile
  std::function<bool(const QString&)> openFolder_;
  std::function<void(QAccessibleEvent&)> announce_ = [](QAccessibleEvent& event) {
    QAccessible::updateAccessibility(&event);
  };
  bool closing_ = false;
  bool centred_ = false;
  std::jthread batch_;  // last: stopped and joined before the rest goes
};

}  // namespace orvandi::window
