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
