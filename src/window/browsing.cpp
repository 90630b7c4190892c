// SPDX-License-Identifier: MIT
#include "window/browsing.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QSet>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QHelpEvent>
#include <QItemSelection>
#include <QItemSelectionModel>

#include <algorithm>

#include "platform/folder_listing.h"

namespace orvandi::window {
namespace {

constexpr int kDepthRole = Qt::UserRole + 1;
constexpr int kPathRole = Qt::UserRole + 2;
constexpr int kIndentPixels = 8;

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseSensitive;
#endif

// Mounts that hold no user's files: the kernel's pseudo file systems,
// memory ones (sandboxes' and chroots' binds are often such), snap and
// AppImage images, portals and lxcfs's views into /proc.
bool isPseudoFileSystem(const QByteArray& type) {
  static const QSet<QByteArray> pseudo = {
      "proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "securityfs", "pstore",
      "bpf", "tracefs", "debugfs", "mqueue", "hugetlbfs", "configfs", "fusectl", "autofs",
      "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs", "ramfs", "tmpfs", "squashfs", "overlay", "fuse.portal",
      "fuse.gvfsd-fuse", "fuse.lxcfs", "fuse.snapfuse", "fuse.xdg-document-portal"};
  return pseudo.contains(type);
}

bool isUserVolume(const Volume& volume) {
  if (!volume.ready || volume.root.isEmpty() || isPseudoFileSystem(volume.fileSystem)) return false;
  const QString& root = volume.root;
  // The system's own mounts, and containers' and sandboxes' binds; removable
  // media under /run/media and /media stay.
  if (root.startsWith(QStringLiteral("/run/media/"))) return true;
  for (const char* system : {"/proc", "/sys", "/dev", "/run", "/boot", "/snap", "/var", "/etc", "/usr"}) {
    if (root == QLatin1String(system) || root.startsWith(QLatin1String(system) + '/')) return false;
  }
  // A hidden folder on the way (an AppImage under ~/.mount_x, a sandbox's
  // ~/.var) is no place a user picks.
  for (const QString& part : root.split('/', Qt::SkipEmptyParts)) {
    if (part.startsWith('.')) return false;
  }
  return true;
}

// Draws the selected entry as in an active window at all times: some styles
// (Windows') grey it out, close to the lists' background, in an inactive one.
class SelectionDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    option->state |= QStyle::State_Active;
  }
};

// Draws an entry indented by its depth.
class IndentDelegate : public SelectionDelegate {
 public:
  using SelectionDelegate::SelectionDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem shifted(option);
    shifted.rect.adjust(index.data(kDepthRole).toInt() * kIndentPixels, 0, 0, 0);
    SelectionDelegate::paint(painter, shifted, index);
  }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = SelectionDelegate::sizeHint(option, index);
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

QString startFolder(const QString& working, const QString& programFolder, const QString& pictures,
                    const QString& home) {
  const QString here = QFileInfo(working).canonicalFilePath();
  const auto is = [&here](const QString& folder) {
    return here.compare(QFileInfo(folder).canonicalFilePath(), kPathCase) == 0;
  };
  if (here.isEmpty() || !(is(programFolder) || is(home))) return working;
  return !pictures.isEmpty() && QFileInfo(pictures).isDir() ? pictures : home;
}

QString startFolder() {
  return startFolder(QDir::currentPath(), QCoreApplication::applicationDirPath(),
                     QStandardPaths::writableLocation(QStandardPaths::PicturesLocation), QDir::homePath());
}

DriveSource DriveSource::system() {
  return DriveSource{
      [] {
        QStringList roots;
        for (const QFileInfo& drive : QDir::drives()) roots << drive.absoluteFilePath();
        return roots;
      },
      [] {
        QList<Volume> volumes;
        for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
          const bool ready = volume.isValid() && volume.isReady() && QFileInfo(volume.rootPath()).isDir();
          volumes.push_back({volume.rootPath(), volume.fileSystemType(), ready});
        }
        return volumes;
      },
  };
}

QStringList userDrives(const DriveSource& source) {
  QStringList drives = source.roots();
  const qsizetype roots = drives.size();
  for (const Volume& volume : source.volumes()) {
    if (isUserVolume(volume) && !drives.contains(volume.root, kPathCase)) drives << volume.root;
  }
  std::sort(drives.begin() + roots, drives.end(), NameLess{});
  return drives;
}

QString driveLabel(const QString& drive) {
  const QString label = drive.size() > 1 && drive.endsWith('/') ? drive.chopped(1) : drive;
  return QDir::toNativeSeparators(label);
}

QString fittedDriveLabel(const QString& label, const QFontMetrics& metrics, int width) {
  if (metrics.horizontalAdvance(label) <= width) return label;
  const qsizetype cut = std::max(label.lastIndexOf('/'), label.lastIndexOf('\\'));
  if (cut > 0) {
    const QString last = label.mid(cut);  // "/KINGSTON_64G"
    const int room = width - metrics.horizontalAdvance(last);
    const QString first = room > 0 ? metrics.elidedText(label.left(cut), Qt::ElideRight, room) : QString();
    if (!first.isEmpty()) return first + last;
  }
  return metrics.elidedText(label, Qt::ElideLeft, width);  // the end of the name, at least
}

int driveIndexFor(const QStringList& drives, const QString& folder) {
  int best = -1;
  for (int i = 0; i < drives.size(); ++i) {
    const QString& root = drives[i];
    const QString prefix = root.endsWith('/') ? root : root + '/';
    const bool holds = folder.compare(root, kPathCase) == 0 || folder.compare(prefix, kPathCase) == 0 ||
                       folder.startsWith(prefix, kPathCase);
    if (holds && (best < 0 || root.size() > drives[best].size())) best = i;
  }
  return best;
}

DriveList::DriveList(DriveSource source, QWidget* parent) : QComboBox(parent), source_(std::move(source)) {
  view()->setTextElideMode(Qt::ElideMiddle);
  refresh();
  connect(this, &QComboBox::activated, this, [this](int index) {
    const QString drive = itemData(index).toString();
    const QStringList all = drives();
    const int shown = driveIndexFor(all, folder_);
    if (shown >= 0 && all[shown] == drive) return;
    emit Change(drive);
  });
}

QStringList DriveList::drives() const {
  QStringList all;
  for (int i = 0; i < count(); ++i) all << itemData(i).toString();
  return all;
}

void DriveList::refresh() {
  QStringList all = userDrives(source_);
  // A folder on no drive of the list (a network share on Windows): its own
  // root joins the list, so that the field never stands empty.
  if (!folder_.isEmpty() && driveIndexFor(all, folder_) < 0) {
    QDir root(folder_);
    while (!root.isRoot() && root.cdUp()) {
    }
    all << root.path();
  }
  if (all == drives()) return;
  clear();
  for (const QString& drive : all) {
    addItem(driveLabel(drive), drive);
    setItemData(count() - 1, driveLabel(drive), Qt::ToolTipRole);
  }
  if (!folder_.isEmpty()) setCurrentIndex(driveIndexFor(all, folder_));
}

void DriveList::showPopup() {
  refresh();
  QComboBox::showPopup();
}

void DriveList::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionComboBox option;
  initStyleOption(&option);
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  // Styles shade a drop-down's field like a button; this one is a list's.
  const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
  painter.fillRect(field, palette().color(QPalette::Base));
  option.currentText = fittedDriveLabel(option.currentText, fontMetrics(), field.width());
  painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

QString DriveList::shownText() const {
  QStyleOptionComboBox option;
  initStyleOption(&option);
  const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
  return fittedDriveLabel(currentText(), fontMetrics(), field.width());
}

void DriveList::showDriveOf(const QString& folder) {
  folder_ = folder;
  refresh();
  const QStringList all = drives();
  const int index = driveIndexFor(all, folder);
  if (index >= 0) visited_.insert(all[index], folder);
  setCurrentIndex(index);
  setToolTip(index >= 0 ? driveLabel(all[index]) : QString());
}

QString DriveList::currentFolderOf(const QString& drive) const {
  if (const auto found = visited_.constFind(drive); found != visited_.cend()) return found.value();
  const QString working = startFolder();  // not the program's own folder
  const QStringList all = drives();
  const int index = driveIndexFor(all, working);
  return index >= 0 && all[index] == drive ? working : drive;
}

bool showCutName(QListWidget& list, const QStyleOptionViewItem& option, const QPoint& at, const QPoint& globalAt) {
  const QListWidgetItem* item = list.itemAt(at);
  const QRect shown = item ? list.visualItemRect(item) : QRect();
  const QRect room = list.viewport()->rect();
  // Cut by the list's edges (scrolled, or wider than the list), or
  // shortened to the width of its row: the rows may be as wide as the
  // widest name, so what counts is this name's own width.
  const int wanted = item ? list.itemDelegate()->sizeHint(option, list.indexFromItem(item)).width() : 0;
  const bool cut = item && (shown.left() < room.left() || shown.left() + wanted > room.right() + 1 || wanted > shown.width());
  if (!cut) {
    QToolTip::hideText();
    return false;
  }
  QToolTip::showText(globalAt, item->text(), list.viewport(), shown.intersected(room));
  return true;
}

bool NameList::viewportEvent(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QListWidget::viewportEvent(event);
  const auto* help = static_cast<QHelpEvent*>(event);
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  if (!showCutName(*this, option, help->pos(), help->globalPos())) event->ignore();
  return true;
}

void NameList::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  // Qt's list tells the focus as moved to its new current entry even where
  // the list has no focus (the highlight moving over the pairs of a batch,
  // a list filled again): a screen reader would leave the control that has
  // it for the entry. What the list does besides is its base class's.
  if (hasFocus()) {
    QListWidget::currentChanged(current, previous);
  } else {
    QAbstractItemView::currentChanged(current, previous);
  }
}

FolderList::FolderList(QWidget* parent) : NameList(parent) {
  setViewportMargins(0, 0, 0, 1);  // see FileList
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

FileList::FileList(QWidget* parent) : NameList(parent) {
  // At a fractional scale (1.5 ×) the content rounds a pixel down over the
  // frame's bottom line; a pixel of margin, in the list's own colour, keeps it.
  setViewportMargins(0, 0, 0, 1);
  setItemDelegate(new SelectionDelegate(this));
  setUniformItemSizes(true);
  // Photos chosen to be merged alone: Ctrl+click, Shift+click, Ctrl+A.
  setSelectionMode(QAbstractItemView::ExtendedSelection);
}

bool FileList::setFolder(const QString& folder) {
  auto listed = platform::listJpegFiles(enginePath(folder));
  if (!listed) return false;
  const bool same = folder == folder_;
  const QString current = currentItem() && same ? currentItem()->text() : QString();
  const QStringList selected = same ? selectedNames() : QStringList();
  folder_ = folder;
  entries_ = std::move(listed).value();
  clear();
  rows_.clear();
  rows_.reserve(static_cast<qsizetype>(entries_.size()));
  for (const std::string& name : entries_) {
    const QString shown = fromEngine(name);
    const QString key = nameKey(shown);
    if (!rows_.contains(key)) rows_.insert(key, count());  // the first of names alike
    addItem(shown);
  }
  if (selected.size() >= 2) {
    selectNames(selected);
  } else if (!current.isEmpty()) {
    const auto found = findItems(current, Qt::MatchExactly);
    if (!found.isEmpty()) setCurrentItem(found.front());
  }
  return true;
}

std::vector<int> FileList::selectedRows() const {
  std::vector<int> rows;
  const QModelIndexList selected = selectionModel()->selectedIndexes();
  rows.reserve(static_cast<std::size_t>(selected.size()));
  for (const QModelIndex& index : selected) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<std::string> FileList::selectedEntries() const {
  std::vector<std::string> chosen;
  for (const int row : selectedRows()) {
    if (static_cast<std::size_t>(row) < entries_.size()) chosen.push_back(entries_[static_cast<std::size_t>(row)]);
  }
  return chosen;
}

QStringList FileList::selectedNames() const {
  QStringList names;
  for (const int row : selectedRows()) names << item(row)->text();
  return names;
}

QString FileList::nameKey(const QString& name) {
  // A name as the system matches it: "A.jpg" and "a.jpg" are two photos but on Windows.
#ifdef _WIN32
  return name.toCaseFolded();
#else
  return name;
#endif
}

void FileList::selectNames(const QStringList& names) {
  std::vector<int> rows;
  rows.reserve(static_cast<std::size_t>(names.size()));
  int last = -1;
  for (const QString& name : names) {
    const auto found = rows_.constFind(nameKey(name));
    if (found == rows_.cend()) continue;
    last = found.value();
    rows.push_back(last);
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  // Each run of neighbouring rows one range, all chosen at once: one change
  // of the selection however many photos.
  QItemSelection selection;
  for (std::size_t first = 0; first < rows.size();) {
    std::size_t end = first + 1;
    while (end < rows.size() && rows[end] == rows[end - 1] + 1) ++end;
    selection.select(model()->index(rows[first], 0), model()->index(rows[end - 1], 0));
    first = end;
  }
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  if (last >= 0) setCurrentItem(item(last), QItemSelectionModel::Current);  // moves the focus, keeps the selection
}

void FileList::refresh() { setFolder(folder_); }

}  // namespace orvandi::window
