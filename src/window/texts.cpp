// SPDX-License-Identifier: MIT
#include "window/texts.h"

#include <QCoreApplication>

namespace orvandi::window::texts {
namespace {

QString tr(const char* text) { return QCoreApplication::translate("Form1", text); }

}  // namespace

QString horizontalCaption() { return tr("图片横向合并"); }
QString verticalCaption() { return tr("图片纵向合并"); }
QString ok() { return tr("确定"); }
QString driveFace() { return QStringLiteral("宋体"); }

QString horizontalTip(const QString& label) {
  return tr("把每两张照片左右并排合并成一张 %1 图片（右键单击可选择格式）").arg(label);
}
QString verticalTip(const QString& label) {
  return tr("把每两张照片上下排列合并成一张 %1 图片（右键单击可选择格式）").arg(label);
}

QString formatEntry(const QString& name) {
  if (name == QLatin1String("jpg")) return tr("JPEG 图片（能无损拼接时不重新编码，保存在子文件夹“合并”中）");
  if (name == QLatin1String("png")) return tr("PNG 图片");
  return tr("BMP 图片（默认）");
}

QString joinSummary(int lossless, int requantized, int reencoded) {
  return tr("已写入 %1 张 JPEG 图片：%2 张无损拼接，%3 张重新量化，%4 张重新编码。")
      .arg(lossless + requantized + reencoded)
      .arg(lossless)
      .arg(requantized)
      .arg(reencoded);
}

QString programDescription(bool chinese) {
  return chinese ? QStringLiteral("把文件夹中的 JPEG 照片两两合并成 BMP、JPEG 或 PNG 图片。")
                 : QStringLiteral("Joins the JPEG photos of a folder two by two into BMP, JPEG or PNG pictures.");
}
QString folderArgument(bool chinese) { return chinese ? QStringLiteral("文件夹") : QStringLiteral("FOLDER"); }
QString folderArgumentHelp(bool chinese) {
  return chinese ? QStringLiteral("窗口打开的文件夹（默认为当前文件夹）")
                 : QStringLiteral("the folder the window opens (default: the current folder)");
}
QString oneFolderOnly(bool chinese) {
  return chinese ? QStringLiteral("只能给出一个文件夹") : QStringLiteral("give at most one FOLDER");
}
QString folderMissing(bool chinese, const QString& folder) {
  return (chinese ? QStringLiteral("“%1”不存在") : QStringLiteral("\"%1\" does not exist")).arg(folder);
}

Description drives() { return {tr("驱动器"), tr("选择要浏览的驱动器：文件系统的根目录或挂载点")}; }
Description folders() {
  return {tr("文件夹"), tr("当前文件夹、它的上级文件夹和子文件夹；双击或按回车键打开文件夹")};
}
Description photos() { return {tr("照片"), tr("当前文件夹中的 JPEG 照片，按合并时两两配对的顺序排列")}; }
Description preview() { return {tr("合并预览"), tr("显示刚合并好的一对照片的左上角")}; }
Description horizontal() {
  return {horizontalCaption(), tr("把每两张照片左右并排合并成一张 BMP 图片，保存在当前文件夹中")};
}
Description vertical() {
  return {verticalCaption(), tr("把每两张照片上下排列合并成一张 BMP 图片，保存在当前文件夹中")};
}
Description progress() { return {tr("合并进度"), tr("已合并的照片对数")}; }

}  // namespace orvandi::window::texts
