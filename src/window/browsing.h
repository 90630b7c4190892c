// SPDX-License-Identifier: MIT
// The three browsing lists of the main window: drives, folders, files.
#pragma once

#include <QComboBox>
#include <QListWidget>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace orvandi::window {

// A path of Qt's ("/" separators) as the engine takes it: UTF-8 with the
// system's own separators ("D:\photos" on Windows). The one conversion the
// window uses for every path it hands over.
std::string enginePath(const QString& path);
// A name the engine listed, for showing.
QString fromEngine(const std::string& name);

// The file-system roots a user would pick from: the drives ("/" on Linux;
// "C:/", "D:/" ... on Windows), then the mount points.
QStringList userDrives();

// How a drive is shown: "/", "/media/usb", "C:".
QString driveLabel(const QString& drive);

// The drive in `drives` that holds `folder` (the longest matching root).
int driveIndexFor(const QStringList& drives, const QString& folder);

// `Drive1`: a drop-down of the drives.
class DriveList : public QComboBox {
  Q_OBJECT
 public:
  explicit DriveList(QWidget* parent = nullptr);
  void showDriveOf(const QString& folder);  // selects it without raising Change

 protected:
  void paintEvent(QPaintEvent* event) override;  // the field flat in the Base colour, as the lists are

 signals:
  void Change(const QString& drive);  // the user chose another drive; choosing the same one is no change

 private:
  int shown_ = -1;  // the drive of the current folder
};

// `Dir1`: the current folder's ancestors down to it, then its subfolders,
// indented, as classic file dialogs show them. Opening an entry (double click
// or Enter) makes it the current folder.
class FolderList : public QListWidget {
  Q_OBJECT
 public:
  explicit FolderList(QWidget* parent = nullptr);
  QString path() const { return path_; }
  // Moves to `folder`; false, with nothing changed, when it cannot be read.
  bool setPath(const QString& folder);
  void refresh() { setPath(path_); }

 signals:
  void Change(const QString& path);  // the current folder changed

 private:
  QString path_;
};

// `File1`: the folder's JPEG photos, as the engine lists them.
class FileList : public QListWidget {
  Q_OBJECT
 public:
  explicit FileList(QWidget* parent = nullptr);
  // Lists `folder`; false, with nothing changed, when it cannot be listed.
  bool setFolder(const QString& folder);
  // Lists the folder again, keeping the selected entry where it still exists.
  void refresh();
  // The entries as stored on disk, in list order.
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  QString folder_;
  std::vector<std::string> entries_;
};

}  // namespace orvandi::window
