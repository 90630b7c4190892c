// SPDX-License-Identifier: MIT
// The three browsing lists of the main window: drives, folders, files.
#pragma once

#include <QByteArray>
#include <QComboBox>
#include <QFontMetrics>
#include <QHash>
#include <QList>
#include <QListWidget>
#include <QStyleOptionViewItem>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

namespace orvandi::window {

// A path of Qt's ("/" separators) as the engine takes it: UTF-8 with the
// system's own separators ("D:\photos" on Windows). The one conversion the
// window uses for every path it hands over.
std::string enginePath(const QString& path);
// A name the engine listed, for showing.
QString fromEngine(const std::string& name);

// The folder the window opens in when the user names none: the working
// folder, unless that is the program's own folder (a program opened from
// Explorer, as from the portable zip's folder, starts there, among its
// DLLs) or the home folder (where a desktop's menu and launchers start
// programs): then `pictures` (on Linux `xdg-user-dir PICTURES`), or `home`
// where that is no folder.
QString startFolder(const QString& working, const QString& programFolder, const QString& pictures,
                    const QString& home);
// The same for this process: its working folder, its executable's folder,
// the user's Pictures and home folders.
QString startFolder();

// One mounted file system, as the system reports it.
struct Volume {
  QString root;           // its mount point, with Qt's "/" separators
  QByteArray fileSystem;  // "ext4", "vfat", "proc", ...
  bool ready = true;      // mounted, readable, and a folder (not a file bound over one)
};

// Where the drive list learns what there is: the system's roots ("/" on
// Linux; "C:/", "D:/" ... on Windows) and its mounted volumes. Tests give
// their own.
struct DriveSource {
  std::function<QStringList()> roots;
  std::function<QList<Volume>()> volumes;

  static DriveSource system();
};

// The file-system roots a user would pick from: the roots, then the mount
// points that hold a user's files (no pseudo, system or sandbox mounts), in
// natural order.
QStringList userDrives(const DriveSource& source);

// How a drive is shown: "/", "/media/usb", "C:".
QString driveLabel(const QString& drive);

// `label` fitted into `width` pixels of `metrics`: whole when it fits, else
// cut before its last part ("/media/u…/KINGSTON_64G"), so that the name of
// the medium stays; where even that is too wide, its end ("…NGSTON_64G").
QString fittedDriveLabel(const QString& label, const QFontMetrics& metrics, int width);

// The drive in `drives` that holds `folder` (the longest matching root), or
// -1 for none. Drive letters match in any letter case.
int driveIndexFor(const QStringList& drives, const QString& folder);

// `Drive1`: a drop-down of the drives. It always shows the drive of the
// current folder, and remembers each drive's current folder: the last one
// shown there, at first the start folder (see startFolder) where it lies on
// that drive, else its root.
class DriveList : public QComboBox {
  Q_OBJECT
 public:
  explicit DriveList(DriveSource source = DriveSource::system(), QWidget* parent = nullptr);
  // Shows the drive of `folder`, now the current folder, without raising Change.
  void showDriveOf(const QString& folder);
  // Where choosing `drive` leads: that drive's current folder.
  QString currentFolderOf(const QString& drive) const;
  // The current drive's label as the field shows it.
  QString shownText() const;
  // Lists the drives again (media come and go), keeping the current one.
  void refresh();
  void showPopup() override;  // with the drives as they are now

 protected:
  void paintEvent(QPaintEvent* event) override;  // the field flat in the Base colour, as the lists are

 signals:
  void Change(const QString& drive);  // the user chose another drive; choosing the same one is no change

 private:
  QStringList drives() const;

  DriveSource source_;
  QString folder_;                  // the current folder
  QHash<QString, QString> visited_;  // drive -> the folder last shown on it
};

// Where the list shows only part of the name under `at` (the list is
// narrower than the name, or scrolled), its tooltip shows it whole; true
// where it did. Both lists' names are whole to a screen reader anyway.
// `option`: how the list draws its rows.
bool showCutName(QListWidget& list, const QStyleOptionViewItem& option, const QPoint& at, const QPoint& globalAt);

// A list of names whose tooltip shows a name cut short whole.
class NameList : public QListWidget {
 public:
  using QListWidget::QListWidget;

 protected:
  bool viewportEvent(QEvent* event) override;
  // A new current entry is told to a screen reader as the focus only while
  // the list has the focus.
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
};

// `Dir1`: the current folder's ancestors down to it, then its subfolders,
// indented, as classic file dialogs show them. Opening an entry (double click
// or Enter) makes it the current folder.
class FolderList : public NameList {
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
class FileList : public NameList {
  Q_OBJECT
 public:
  explicit FileList(QWidget* parent = nullptr);
  // Lists `folder`; false, with nothing changed, when it cannot be listed.
  bool setFolder(const QString& folder);
  // Lists the folder again, keeping the selected entries where they still exist.
  void refresh();
  // The entries as stored on disk, in list order.
  const std::vector<std::string>& entries() const { return entries_; }
  // The entries selected (Ctrl+click, Shift+click, Ctrl+A), in list order.
  std::vector<std::string> selectedEntries() const;
  QStringList selectedNames() const;  // as the list shows them, in list order
  // Selects the entries shown as `names` (those still listed), and nothing
  // else, in one change of the selection; the last of them becomes the
  // current one.
  void selectNames(const QStringList& names);

 private:
  static QString nameKey(const QString& name);  // as rows_ holds it
  std::vector<int> selectedRows() const;          // in list order

  QString folder_;
  std::vector<std::string> entries_;
  QHash<QString, int> rows_;  // a shown name -> its row
};

}  // namespace orvandi::window
