// SPDX-License-Identifier: MIT
#include "window/texts.h"

#include <QCoreApplication>
#include <QStringList>

#include <string_view>

namespace orvandi::window::texts {
namespace {

QString tr(const char* text) { return QCoreApplication::translate("Form1", text); }

// The formats as users call them, in a list: "BMP、JPEG 或 PNG", "BMP, JPEG or PNG".
QString formatLabels(bool chinese) {
  QString labels;
  const auto formats = formats::outputFormats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    if (i > 0) {
      const bool last = i + 1 == formats.size();
      labels += chinese ? (last ? QStringLiteral(" 或 ") : QStringLiteral("、"))
                        : (last ? QStringLiteral(" or ") : QStringLiteral(", "));
    }
    const std::string_view label = formats[i]->label();
    labels += QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()));
  }
  return labels;
}

}  // namespace

QString horizontalCaption() { return tr("图片横向合并"); }
QString verticalCaption() { return tr("图片纵向合并"); }
QString ok() { return tr("确定"); }
QString driveFace() { return QStringLiteral("宋体"); }

QString horizontalTip(const QString& label) {
  return tr("把每两张照片左右并排合并成一张 %1 图片（格式在右边的下拉列表中选择）").arg(label);
}
QString verticalTip(const QString& label) {
  return tr("把每两张照片上下排列合并成一张 %1 图片（格式在右边的下拉列表中选择）").arg(label);
}

QString formatEntry(const formats::OutputFormat& format) {
  const std::string_view entry = format.words().entry;
  QString words = QString::fromUtf8(entry.data(), static_cast<qsizetype>(entry.size()));
  if (&format == formats::outputFormats().front()) words += tr("（默认）");
  return words;
}

QString joinCounts(int lossless, int requantized, int reencoded) {
  QStringList counts;
  if (lossless > 0) counts << tr("%1 张无损拼接").arg(lossless);
  if (requantized > 0) counts << tr("%1 张重新量化").arg(requantized);
  if (reencoded > 0) counts << tr("%1 张重新编码").arg(reencoded);
  return tr("：") + counts.join(tr("，"));
}

QString pairUnderWay(int pair, int pairs) { return tr("第 %1/%2 对").arg(pair).arg(pairs); }

QString openFolderCaption() { return tr("打开文件夹"); }

QString folderNotOpened(const QString& folder) {
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
  return tr("无法打开文件夹“%1”：系统没有找到可以显示文件夹的程序。").arg(folder);
#else
  return tr("无法打开文件夹“%1”：系统没有找到可以显示文件夹的程序（需要 xdg-utils 和一个文件管理器）。").arg(folder);
#endif
}

QString programDescription(bool chinese) {
  return (chinese ? QStringLiteral("把文件夹中的 JPEG 照片两两合并成 %1 图片。")
                  : QStringLiteral("Joins the JPEG photos of a folder two by two into %1 pictures."))
      .arg(formatLabels(chinese));
}
QString folderArgument(bool chinese) { return chinese ? QStringLiteral("文件夹") : QStringLiteral("FOLDER"); }
QString folderArgumentHelp(bool chinese) {
  return chinese ? QStringLiteral("窗口打开的文件夹（默认为当前文件夹；当前文件夹是程序自己的文件夹时为“图片”文件夹）")
                 : QStringLiteral("the folder the window opens (default: the current folder, or the Pictures folder where that is the program's own)");
}
QString oneFolderOnly(bool chinese) {
  return chinese ? QStringLiteral("只能给出一个文件夹") : QStringLiteral("give at most one FOLDER");
}
QString folderMissing(bool chinese, const QString& folder) {
  return (chinese ? QStringLiteral("“%1”不存在") : QStringLiteral("\"%1\" does not exist")).arg(folder);
}

QString noDisplay(bool chinese, const QString& display) {
  if (display.isEmpty()) {
    return chinese ? QStringLiteral("orvandi：没有图形界面可以显示窗口（DISPLAY 和 WAYLAND_DISPLAY 都没有设置）；"
                                    "不用窗口合并照片请用 orvandi-merge")
                   : QStringLiteral("orvandi: no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                                    "orvandi-merge merges photos without one");
  }
  return (chinese ? QStringLiteral("orvandi：无法连接图形界面“%1”，窗口无法显示；不用窗口合并照片请用 orvandi-merge")
                  : QStringLiteral("orvandi: cannot reach the display \"%1\" to show the window on; "
                                   "orvandi-merge merges photos without one"))
      .arg(display);
}

Description drives() { return {tr("驱动器"), tr("选择要浏览的驱动器：文件系统的根目录或挂载点")}; }
Description folders() {
  return {tr("文件夹"), tr("当前文件夹、它的上级文件夹和子文件夹；双击或按回车键打开文件夹")};
}
Description photos() { return {tr("照片"), tr("当前文件夹中的 JPEG 照片，按合并时两两配对的顺序排列")}; }
Description preview() { return {tr("合并预览"), tr("显示刚合并好的一对照片的左上角")}; }
namespace {

QString savedIn(const QString& subfolder) {
  return subfolder.isEmpty() ? tr("保存在当前文件夹中") : tr("保存在子文件夹“%1”中").arg(subfolder);
}

}  // namespace

Description horizontal(const QString& label, const QString& subfolder) {
  return {horizontalCaption(), tr("把每两张照片左右并排合并成一张 %1 图片，").arg(label) + savedIn(subfolder)};
}
Description vertical(const QString& label, const QString& subfolder) {
  return {verticalCaption(), tr("把每两张照片上下排列合并成一张 %1 图片，").arg(label) + savedIn(subfolder)};
}
Description progress() { return {tr("合并进度"), tr("已合并的照片对数")}; }
Description formatChoice() { return {tr("输出格式"), tr("合并结果的图片格式：%1").arg(formatLabels(true))}; }
QString orientationCaption() { return tr("转正"); }
QString orientationTip() { return tr("按照片的拍摄方向（EXIF）转正后再合并，与看图软件显示的一致"); }
Description orientationChoice() {
  return {tr("按显示方向合并"),
          tr("选中时按照片 EXIF 记录的拍摄方向转正后再合并，与看图软件显示的一致；"
             "不选时按文件中存储的像素原样合并")};
}
Description batchWords() { return {tr("合并结果"), tr("上一次合并写入了多少张图片、什么格式、保存在哪里")}; }
Description openFolder() {
  return {openFolderCaption(), tr("在文件管理器中打开保存合并结果的文件夹")};
}

}  // namespace orvandi::window::texts
