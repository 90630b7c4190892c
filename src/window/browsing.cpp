// SPDX-License-Identifier: MIT
#include "window/browsing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QSet>
#include <QStorageInfo>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QStyledItemDelegate>

#include <algorithm>

#include "platform/folder_listing.h"

namespace orvandi::window {
namespace {

constexpr int kDepthRole = Qt::UserRole + 1;
constexpr int kPathRole = Qt::UserRole + 2;
constexpr int kIndentPixels = 8;

bool isPseudoFileSystem(const QStorageInfo& volume) {
  static const QSet<QByteArray> pseudo = {
      "proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "securityfs", "pstore",
      "bpf", "tracefs", "debugfs", "mqueue", "hugetlbfs", "configfs", "fusectl", "autofs",
      "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs", "ramfs", "squashfs", "fuse.portal",
      "fuse.gvfsd-fuse"};
  if (pseudo.contains(volume.fileSystemType())) return true;
  const QString root = volume.rootPath();
  // System mounts; removable media under /run/media and /media stay.
  for (const char* system : {"/proc", "/sys", "/dev", "/run", "/boot/efi", "/snap", "/var/lib"}) {
    if (root == system || root.startsWith(QString(system) + '/')) {
      return !root.startsWith("/run/media/");
    }
  }
  return false;
}

// Draws an entry indented by its depth.
class IndentDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem shifted(option);
    shifted.rect.adjust(index.data(kDepthRole).toInt() * kIndentPixels, 0, 0, 0);
    QStyledItemDelegate::paint(painter, shifted, index);
  }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.rwidth() += index.data(kDepthRole).toInt() * kIndentPixels;
    return size;
  }
};

// The engine's order of names, for lists of QStrings.
struct NameLess {
  platform::NameOrder order;
  bool operator()(const QString& a, const QString& b) const { return order(a.toStdString(), b.toStdString()); }
};

}  // namespace

// Qt 6 names files in UTF-8 on Linux, so that this is QFile::encodeName
// there; on Windows that would be the ANSI code page.
std::string enginePath(const QString& path) { return QDir::toNativeSeparators(path).toStdString(); }

QString fromEngine(const std::string& name) { return QString::fromStdString(name); }

QStringList userDrives() {
  QStringList drives;
  for (const QFileInfo& drive : QDir::drives()) drives << drive.absoluteFilePath();
  const qsizetype roots = drives.size();
  for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
    if (!volume.isValid() || !volume.isReady() || isPseudoFileSystem(volume)) continue;
    if (!drives.contains(volume.rootPath(), Qt::CaseInsensitive)) drives << volume.rootPath();
  }
  std::sort(drives.begin() + roots, drives.end(), NameLess{});
  return drives;
}

QString driveLabel(const QString& drive) {
  const QString label = drive.size() > 1 && drive.endsWith('/') ? drive.chopped(1) : drive;
  return QDir::toNativeSeparators(label);
}

int driveIndexFor(const QStringList& drives, const QString& folder) {
  int best = 0;
  for (int i = 0; i < drives.size(); ++i) {
    const QString& root = drives[i];
    const bool holds = folder == root || folder.startsWith(root.endsWith('/') ? root : root + '/');
    if (holds && root.size() > drives[best].size()) best = i;
  }
  return best;
}

DriveList::DriveList(QWidget* parent) : QComboBox(parent) {
  for (const QString& drive : userDrives()) addItem(driveLabel(drive), drive);
  connect(this, &QComboBox::activated, this, [this](int index) {
    if (index == shown_) return;
    shown_ = index;
    emit Change(itemData(index).toString());
  });
}

void DriveList::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionComboBox option;
  initStyleOption(&option);
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  // Styles shade a drop-down's field like a button; this one is a list's.
  const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
  painter.fillRect(field, palette().color(QPalette::Base));
  painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void DriveList::showDriveOf(const QString& folder) {
  QStringList drives;
  for (int i = 0; i < count(); ++i) drives << itemData(i).toString();
  shown_ = driveIndexFor(drives, folder);
  setCurrentIndex(shown_);
}

FolderList::FolderList(QWidget* parent) : QListWidget(parent) {
  setItemDelegate(new IndentDelegate(this));
  setUniformItemSizes(true);
  connect(this, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
    const QString target = item->data(kPathRole).toString();
    if (target != path_ && setPath(target)) emit Change(path_);
  });
}

bool FolderList::setPath(const QString& folder) {
  const QDir dir(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()));
  if (!dir.exists() || !dir.isReadable()) return false;
  QStringList subfolders = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  std::sort(subfolders.begin(), subfolders.end(), NameLess{});

  const QString path = dir.path();
  path_ = path;
  clear();
  const QIcon open = style()->standardIcon(QStyle::SP_DirOpenIcon);
  const QIcon closed = style()->standardIcon(QStyle::SP_DirClosedIcon);
  // "/", "/home", "/home/li" (or "C:\", "Users", "li"): each ancestor one
  // step deeper.
  QStringList chain;
  for (QDir up(path);; ) {
    chain.prepend(up.path());
    if (up.isRoot() || !up.cdUp()) break;
  }
  int depth = 0;
  for (const QString& ancestor : chain) {
    const QString text = QDir(ancestor).isRoot() ? QDir::toNativeSeparators(ancestor) : QFileInfo(ancestor).fileName();
    auto* item = new QListWidgetItem(open, text, this);
    item->setData(kDepthRole, depth++);
    item->setData(kPathRole, ancestor);
  }
  setCurrentRow(count() - 1);
  for (const QString& name : subfolders) {
    auto* item = new QListWidgetItem(closed, name, this);
    item->setData(kDepthRole, depth);
    item->setData(kPathRole, dir.filePath(name));
  }
  return true;
}

FileList::FileList(QWidget* parent) : QListWidget(parent) { setUniformItemSizes(true); }

bool FileList::setFolder(const QString& folder) {
  auto listed = platform::listJpegFiles(enginePath(folder));
  if (!listed) return false;
  const QString selected = currentItem() && folder == folder_ ? currentItem()->text() : QString();
  folder_ = folder;
  entries_ = std::move(listed).value();
  clear();
  for (const std::string& name : entries_) {
    addItem(fromEngine(name));
  }
  if (!selected.isEmpty()) {
    const auto found = findItems(selected, Qt::MatchExactly);
    if (!found.isEmpty()) setCurrentItem(found.front());
  }
  return true;
}

void FileList::refresh() { setFolder(folder_); }

}  // namespace orvandi::window
