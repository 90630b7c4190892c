// SPDX-License-Identifier: MIT
#include "window/texts.h"

#include <QCoreApplication>
#include <QStringList>

#include <string_view>

namespace orvandi::window::texts {
namespace {

// Makes the window's wording on demand and keeps no state. Captions, tooltips and screen-reader
// words pass through tr(), which looks the Chinese text up under the context "Form1" and gives it
// back unchanged where no translation is installed, so editing such a text also changes its lookup
// key. The command-line texts take a `chinese` flag and choose between two literals instead. Names
// and numbers are put in with arg() after the lookup, and some longer texts are joined from
// smaller ones, as with savedIn() for the merge buttons and formatLabels() for the list of
// formats.
QString tr(const char* text) { return QCoreApplication::translate("Form1", text); }

// The formats as users call them, in a list: "BMP、JPEG 或 PNG", "BMP, JPEG or PNG".
QString formatLabels(bool chinese) {
  QString labels;
  const auto formats = formats::outputFormats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    if (i > 0) {
      // Three labels A, B and C take ", " at i = 1 and " or " at i = 2, giving "A, B or C"; a
      // single label takes no separator.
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
  // The default is the first of outputFormats(), told by its address: a copy of that format would
  // not be marked.
  if (&format == formats::outputFormats().front()) words += tr("（默认）");
  return words;
}

QString joinCounts(int lossless, int requantized, int reencoded) {
  QStringList counts;
  // A count of zero is left out: 3, 0 and 1 give "：3 张无损拼接，1 张重新编码".
  if (lossless > 0) counts << tr("%1 张无损拼接").arg(lossless);
  if (requantized > 0) counts << tr("%1 张重新量化").arg(requantized);
  if (reencoded > 0) counts << tr("%1 张重新编码").arg(reencoded);
  // The colon is there even with no counts, so fitBatchWords() calls this only where one is above
  // zero. It also relies on the colon being one character: it cuts there to put the counts on a
  // second line.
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
  // The parentheses make arg() apply to whichever language was chosen; without them it would fill
  // in only the English text.
  return (chinese ? QStringLiteral("把文件夹中的 JPEG 照片两两合并成 %1 图片。")
                  : QStringLiteral("Joins the JPEG photos of a folder two by two into %1 pictures."))
      .arg(formatLabels(chinese));
}
QString folderArgument(bool chinese) { return chinese ? QStringLiteral("文件夹") : QStringLiteral("FOLDER"); }
QString folderArgumentHelp(bool chinese) {
  return chinese ? QStringLiteral("窗口打开的文件夹（默认为当前文件夹；当前文件夹是主文件夹或程序自己的文件夹时，"
                                  "例如从菜单启动时，为“图片”文件夹）；给出同一文件夹中的几张照片时，"
                                  "打开它们的文件夹并选中它们，只合并这些照片")
                 : QStringLiteral("the folder the window opens (default: the current folder, or the Pictures folder where "
                                  "that is the home folder or the program's own, as when started from a menu); "
                                  "given several photos of one folder, it opens their folder with them selected, to "
                                  "merge them alone");
}
QString oneFolderOnly(bool chinese) {
  return chinese ? QStringLiteral("只能给出一个文件夹，或同一文件夹中的几张照片")
                 : QStringLiteral("give at most one FOLDER, or photos of one folder");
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
Description photos() {
  return {tr("照片"), tr("当前文件夹中的 JPEG 照片；默认按列表顺序两两配对，其他配对方式在“选项…”中选择")};
}
Description preview() { return {tr("合并预览"), tr("显示刚合并好的一对照片的左上角")}; }
namespace {

QString savedIn(const QString& subfolder, const QString& elsewhere) {
  // `elsewhere` wins over `subfolder`: with "合并" and no other folder the words name the subfolder,
  // and with neither, the current folder.
  if (!elsewhere.isEmpty()) return tr("保存在“%1”中").arg(elsewhere);
  return subfolder.isEmpty() ? tr("保存在当前文件夹中") : tr("保存在子文件夹“%1”中").arg(subfolder);
}

}  // namespace

Description horizontal(const QString& label, const QString& subfolder, const QString& elsewhere) {
  // arg() works on the first part alone, before savedIn() is added, so a "%1" in a folder's name
  // is left as it is.
  return {horizontalCaption(), tr("把每两张照片左右并排合并成一张 %1 图片，").arg(label) + savedIn(subfolder, elsewhere)};
}
Description vertical(const QString& label, const QString& subfolder, const QString& elsewhere) {
  return {verticalCaption(), tr("把每两张照片上下排列合并成一张 %1 图片，").arg(label) + savedIn(subfolder, elsewhere)};
}
Description progress() { return {tr("合并进度"), tr("已合并的照片对数")}; }
Description formatChoice() { return {tr("输出格式"), tr("合并结果的图片格式：%1").arg(formatLabels(true))}; }
QString orientationCaption() { return tr("转正"); }
QString orientationTip() { return tr("按照片的拍摄方向（EXIF）转正后再合并，与看图软件显示的一致"); }
Description orientationChoice() {
  return {tr("转正（按显示方向合并）"),
          tr("选中时按照片 EXIF 记录的拍摄方向转正后再合并，与看图软件显示的一致；"
             "不选时按文件中存储的像素原样合并")};
}
Description batchWords() { return {tr("合并结果"), tr("上一次合并写入了多少张图片、什么格式、保存在哪里")}; }
Description openFolder() {
  return {openFolderCaption(), tr("在文件管理器中打开保存合并结果的文件夹")};
}


QString optionsCaption() { return tr("选项…"); }
QString withKey(const QString& caption, char key) {
  // The access key goes before a closing colon or ellipsis: "浏览…" has 3 characters, `end` stops at
  // 2, and with 'R' the result is "浏览(&R)…". A caption without either gets the key at its end, as
  // in "交换每对的前后(&S)".
  qsizetype end = caption.size();
  while (end > 0 && (caption[end - 1] == QChar(0xFF1A) || caption[end - 1] == QChar(0x2026))) --end;  // "：", "…"
  return caption.left(end) + QStringLiteral("(&%1)").arg(QLatin1Char(key)) + caption.mid(end);
}
Description optionsButton() {
  return {tr("选项"), tr("合并的选项：排列（尺寸不同的照片如何合并、对齐、间距、边框和背景色）、"
                         "合并结果的保存位置、照片的配对方式和输出内容（位置信息、JPEG 的质量和文件大小上限）")};
}
QString optionsTitle() { return tr("选项"); }
Description optionsDialog() { return {tr("合并选项"), tr("这些选择保留到下次启动，对以后的每次合并都有效")}; }
QString cancel() { return tr("取消"); }
QString sizeChoiceHint() {
  // Quotes optionsCaption(), the name in fitChoice() and two of fitEntry()'s texts; a change to
  // one of them has to be made here too.
  return tr("如要合并尺寸不同的照片，请在“选项…”中把“尺寸不同时”选为“缩放”或“填充”。");
}

QString layoutSection() { return tr("排列"); }
Description fitChoice() {
  return {tr("尺寸不同时"),
          tr("一对照片尺寸不同时：拒绝合并；把较大的一张缩小到与另一张同高（左右并排）或同宽（上下排列）；"
             "或者各按原尺寸放置，空白处填充背景色")};
}
QString fitEntry(merge::Fit fit) {
  // There is no default case, so that a compiler can warn when a new Fit has no text; the empty
  // string below is for a value outside the enumerators.
  switch (fit) {
    case merge::Fit::Refuse: return tr("拒绝");
    case merge::Fit::Scale: return tr("缩放");
    case merge::Fit::Pad: return tr("填充");
  }
  return {};
}
Description alignChoice() {
  return {tr("对齐"), tr("填充时较小的照片放在哪里：左右并排时靠上、居中或靠下，上下排列时靠左、居中或靠右")};
}
QString alignEntry(merge::Align align) {
  switch (align) {
    case merge::Align::Start: return tr("靠上或靠左");
    case merge::Align::Center: return tr("居中");
    case merge::Align::End: return tr("靠下或靠右");
  }
  return {};
}
Description gapChoice() { return {tr("间距"), tr("两张照片之间留出的像素数，用背景色填充")}; }
Description borderChoice() { return {tr("边框"), tr("合并结果四周留出的像素数，用背景色填充")}; }
QString pixelsSuffix() { return tr(" 像素"); }
Description backgroundChoice() { return {tr("背景色"), tr("间距、边框和填充处的颜色")}; }
QString whiteEntry() { return tr("白色"); }
QString blackEntry() { return tr("黑色"); }
QString otherColourEntry() { return tr("其他颜色"); }
Description colourChoice() { return {tr("背景色的值"), tr("其他颜色的十六进制值，如 #336699")}; }

QString outputSection() { return tr("保存位置"); }
Description photosFolderChoice() {
  return {tr("照片所在文件夹"), tr("合并结果保存在照片所在的文件夹中（JPEG 结果保存在其中的子文件夹“合并”里）")};
}
Description otherFolderChoice() { return {tr("其他文件夹"), tr("合并结果保存在下面选择的文件夹中")}; }
// Quotes browseCaption(). OutputOptions also shows the description as the field's tooltip while no
// path is there.
Description outputFolderShown() { return {tr("保存合并结果的文件夹"), tr("用“浏览…”选择保存合并结果的文件夹")}; }
QString browseCaption() { return tr("浏览…"); }
Description browseButton() { return {tr("浏览…"), tr("选择保存合并结果的文件夹")}; }
QString outputFolderTitle() { return tr("选择保存合并结果的文件夹"); }
QString chooseOtherFolder() { return tr("选择其他文件夹…"); }
QString outputFolderNow(const QString& folder) { return tr("合并结果将保存在“%1”中").arg(folder); }

QString pairingSection() { return tr("配对"); }
Description pairByChoice() { return {tr("配对方式"), tr("文件夹（或所选照片）中的照片怎样两两配对")}; }
Description pairByEntry(merge::PairBy by) {
  switch (by) {
    case merge::PairBy::Order:
      // Order is marked as the default because PairingOptions falls back to it for an unknown
      // setting.
      return {tr("按列表顺序（默认）"), tr("第 1 张与第 2 张、第 3 张与第 4 张……")};
    case merge::PairBy::Name:
      return {tr("按文件名（正面与反面）"),
              tr("名称末尾为正面与反面（或背面）、正与反、前与后、front 与 back、before 与 after，"
                 "其余部分相同的两张配成一对，正面在前，如“张三正面.jpg”与“张三反面.jpg”")};
    case merge::PairBy::Halves:
      // With n = 6 this pairs 1 with 4, 2 with 5 and 3 with 6.
      return {tr("前一半与后一半"), tr("n 张中第 i 张与第 i+n/2 张：先扫描全部正面，再扫描全部反面")};
    case merge::PairBy::HalvesReversed:
      // With n = 6 this pairs 1 with 6, 2 with 5 and 3 with 4: i and its partner add up to n + 1.
      return {tr("前一半与倒序的后一半"), tr("n 张中第 i 张与第 n+1-i 张：反面倒序扫描")};
  }
  return {};
}
Description swapChoice() {
  return {tr("交换每对的前后"), tr("每对中的第二张放在前面（左边或上面），合并结果的文件名也按此顺序")};
}
Description pairsPreview() { return {tr("将要合并的各对照片"), tr("按上面的选择，下次合并时配成的各对照片")}; }
QString pairsSummary(int photos, int pairs, bool selection) {
  // Two whole sentences rather than one with a part exchanged, so that a translation can word them
  // apart; both need %1 for the photos and %2 for the pairs.
  return (selection ? tr("所选的 %1 张照片将配成 %2 对：") : tr("当前文件夹中的 %1 张照片将配成 %2 对："))
      .arg(photos)
      .arg(pairs);
}
QString pairLine(int pair, const QString& first, const QString& second) {
  // The two names go in with one arg() call, so a "%3" inside the first name is not taken for the
  // second's place, as it would be with chained calls.
  return tr("%1. %2 ＋ %3").arg(pair).arg(first, second);
}
QString scopeTip(int selected) {
  // One selected photo makes no pair, so 0 and 1 both get the words for the whole folder.
  return selected >= 2 ? tr("只合并文件列表中所选的 %1 张照片").arg(selected)
                       : tr("合并当前文件夹中的全部照片（在文件列表中按住 Ctrl 或 Shift 选择两张以上照片时只合并所选的）");
}

QString metadataSection() { return tr("输出内容"); }
Description noLocationChoice() {
  return {tr("去除位置信息"), tr("不把照片 EXIF 中的 GPS 位置写入合并结果（JPEG、PNG），其余信息照常保留")};
}
Description qualityChoice() {
  // Quotes ownQualityEntry(), which must stay the same word.
  return {tr("质量"), tr("JPEG：按这一质量（1～100）重新编码；“原样”则尽量无损拼接，不重新编码")};
}
QString ownQualityEntry() { return tr("原样"); }
Description maxSizeChoice() {
  return {tr("文件大小上限"),
          tr("JPEG：每张合并结果不超过这一大小（如 200K、2M），以能满足的最高质量重新编码；"
             "质量降到 10 仍超出的一对被跳过。留空则不限")};
}
// The same word ends maxSizeChoice(), which says that an empty field sets no limit.
QString noSizeLimitEntry() { return tr("不限"); }

}  // namespace orvandi::window::texts
