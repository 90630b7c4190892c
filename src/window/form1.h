// SPDX-License-Identifier: MIT
// Form1: the main window with its drive, folder and file lists, the two
// merge buttons and the canvas that shows the pair just merged.
#pragma once

#include <QFileSystemWatcher>
#include <QIcon>
#include <QImage>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "merge/batch.h"
#include "window/browsing.h"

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
  static QIcon icon();  // every size the resources hold, 16 to 256 pixels
  // The folder a drop opens: a dropped folder, or the folder of a dropped
  // file; empty for anything else.
  static QString folderOfDrop(const QMimeData* data);

  explicit Form1(const QString& startFolder, DriveSource drives = DriveSource::system(), QWidget* parent = nullptr);

 signals:
  void pairMerged(int pair, int pairs);  // after each output is written
  void batchFinished();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;  // QueryUnload: never refused
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  class Host;
  void runBatch(merge::Direction direction);
  void setControlsEnabled(bool enabled);
  void watch(const QString& folder);
  void centre();
  void describeControls();

  DriveList* Drive1;
  FolderList* Dir1;
  FileList* File1;
  QPushButton* Command1;
  QPushButton* Command2;
  Canvas* Picture1;
  QWidget* Image1;
  QProgressBar* progress_;
  QFileSystemWatcher watcher_;
  QTimer refreshSoon_;
  bool merging_ = false;
  bool closing_ = false;
  bool centred_ = false;
};

}  // namespace orvandi::window
