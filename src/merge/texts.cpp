// SPDX-License-Identifier: MIT
// The catalogue: each text in Chinese and in English, beside each other.
#include "merge/texts.h"

#include "merge/layout.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "merge/pairing.h"
#include "platform/paths.h"

namespace orvandi::merge {
namespace {

// One text in both languages; %1, %2 ... stand for the arguments.
struct Text {
  // Both pointers refer to string literals, so a Text owns nothing and is cheap to build on the
  // spot. The order is fixed: the braced pairs in this file rely on Chinese first and English
  // second, and swapping the fields would swap the languages silently.
  const char* chinese;
  const char* english;
};

// Walks the pattern once and copies arguments straight into the result, so inserted text is not
// scanned again: a photo named "a%2.jpg" comes out with its "%2" intact. That also makes it fit to
// nest, with one filled text used as an argument of another. The arguments are views; temporaries
// such as std::to_string(...) live until the end of the calling expression, which is long enough
// because the result is a string of its own.
std::string fill(const Text& text, Language language, std::initializer_list<std::string_view> args) {
  const std::string_view pattern = language == Language::Chinese ? text.chinese : text.english;
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Only a percent sign followed by 1 to 9 is a placeholder; one at the end of the pattern or
    // before another character is copied as it stands. A placeholder has a single digit, so "%10"
    // would be read as %1 followed by "0", and nine arguments are the most a pattern can use.
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      const auto n = static_cast<std::size_t>(pattern[i + 1] - '1');
      // A number without an argument leaves nothing in its place instead of failing. The opposite
      // case is harmless too: an argument that a pattern doesn't name is ignored, which lets one
      // language use a detail that the other leaves out.
      if (n < args.size()) out.append(*(args.begin() + n));
      // Steps onto the digit; the loop's own increment then moves past it.
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

// The text still goes through fill, with no arguments, so a placeholder left in it would vanish. A
// text with slots has to be given to fill together with its arguments.
std::string say(const Text& text, Language language) { return fill(text, language, {}); }

// "812 字节", "352 KB", "1.4 MB", "25.3 GB": binary units, as Explorer shows
// them; a need is rounded up and a free space down, so that the two never
// look alike when one does not fit in the other.
std::string readableBytes(std::int64_t bytes, bool roundUp, Language language) {
  // Below 1024 the count is exact and roundUp plays no part. A negative number would come out here
  // as well, so diskFull and the pair's out-of-memory notice test for a negative, unknown figure
  // before they call this.
  if (bytes < 1024) return fill({"%1 字节", "%1 bytes"}, language, {std::to_string(bytes)});
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  // The value is already in KB here, matching the first entry of kUnits, so 1024 bytes start as
  // 1.0 with unit 0.
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Stops at the last unit instead of running off the table. The largest 64-bit count is about
  // 8192 PB, so the figures stay short even there.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  // Below 100 the value keeps one decimal, from 100 on none. The scale is also the rounding step:
  // 10 rounds to tenths, 1 to whole units.
  const double scale = value < 100 ? 10 : 1;  // three figures
  // 1500 bytes are 1.4648 KB: times 10 gives 14.648, which becomes 15 and "1.5 KB" as a need, but
  // 14 and "1.4 KB" as a free space. The 1e-9 absorbs floating-point error, so that a product a
  // hair off a whole number isn't pushed a full step further.
  value = (roundUp ? std::ceil(value * scale - 1e-9) : std::floor(value * scale + 1e-9)) / scale;
  char text[32];
  // The number of decimals follows the scale, so printf shows the value as rounded above and
  // doesn't round it a second time in the other direction.
  std::snprintf(text, sizeof text, scale == 10 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return text;
}

// What the system said, for the causes without words of their own.
std::string systemReason(const Error& e, Language language) {
  return fill({"系统错误（%1）", "system error (%1)"}, language, {e.reason});
}

// Causes that read the same whatever was being done.
const Text* commonReason(Cause cause) {
  // These are static because the function hands out their addresses: the pointer has to stay good
  // after it returns.
  static constexpr Text kInUse{"文件正被其他程序使用", "the file is in use by another program"};
  static constexpr Text kDiskError{"磁盘读写错误", "the disk could not be read or written"};
  static constexpr Text kOutOfMemory{"内存不足", "not enough memory"};
  switch (cause) {
    case Cause::InUse: return &kInUse;
    case Cause::DiskError: return &kDiskError;
    case Cause::OutOfMemory: return &kOutOfMemory;
    // A null pointer tells the caller that the cause needs words that depend on what was being
    // done, and it goes on to its own switch.
    default: return nullptr;
  }
}

// The folder of `path` as the user gave it, without its closing separator
// (but for a root); a path that ends in a separator is a folder itself, and
// a bare name is in the current folder.
std::string folderOfFile(std::string_view path) {
  // Takes the name's length off the end, so "photos/a.bmp" leaves "photos/" with its separator.
  // This counts on nameOf returning the tail of the very path it was given.
  std::string_view folder = path.substr(0, path.size() - platform::nameOf(path).size());
  if (folder.empty()) return ".";
  return shownFolder(folder);
}

// A size as "1920×1280".
std::string sizeWords(formats::PixelSize size) {
  return std::to_string(size.width) + "×" + std::to_string(size.height);
}

// The figures are given only when both are known; a negative value in either stands for unknown,
// and half a comparison would tell the user little. Shared by writeReason and
// standardOutputFailure.
std::string diskFull(const Error& e, Language language) {
  if (e.bytesNeeded < 0 || e.bytesFree < 0) return say({"磁盘已满", "the disk is full"}, language);
  // The two figures are rounded in opposite directions, so that a near miss still shows. With 1500
  // bytes needed and 1499 free the text reads 1.5 KB needed and 1.4 KB free, where ordinary
  // rounding would print 1.5 KB for both.
  const std::string needed = readableBytes(e.bytesNeeded, true, language);
  const std::string free = readableBytes(e.bytesFree, false, language);
  // Here the need is only a lower bound, and the wording has to say so: freeing just that much
  // might not be enough.
  if (e.neededAtLeast) {
    return fill({"磁盘已满（至少需要 %1，可用 %2）", "the disk is full (at least %1 needed, %2 free)"}, language,
                {needed, free});
  }
  return fill({"磁盘已满（需要 %1，可用 %2）", "the disk is full (%1 needed, %2 free)"}, language, {needed, free});
}

// Gives the clause after the colon in "%1 cannot be written: %2.", so the texts have no full stop
// of their own. The same holds for the other reason functions below. The shared causes come first;
// the switch then handles the ones whose wording depends on writing. e.file is the path of the
// output, from which the folder is worked out where the folder is to blame.
std::string writeReason(const Error& e, Language language) {
  if (const Text* common = commonReason(e.cause)) return say(*common, language);
  switch (e.cause) {
    case Cause::DiskFull: return diskFull(e, language);
    case Cause::OverQuota: return say({"超出磁盘配额", "the disk quota is used up"}, language);
    // What is wrong is the folder's: it is named.
    case Cause::ReadOnly:
      return fill({"文件夹%1是只读的", "the folder %1 is read-only"}, language, {folderOfFile(e.file)});
    case Cause::NoPermission: return say({"没有写入权限", "no permission to write"}, language);
    case Cause::IsFolder: return say({"已有同名的文件夹", "a folder of that name is there"}, language);
    case Cause::NotFound:
      return fill({"文件夹%1已不存在", "the folder %1 is gone"}, language, {folderOfFile(e.file)});
    case Cause::NameTooLong: return say({"文件名过长", "the name is too long"}, language);
    default: return systemReason(e, language);
  }
}

// The data's fault in words of its own; in English the library's follow
// them (they are English: the Chinese texts leave them out).
std::string pictureReason(const Error& e, Language language) {
  const std::string_view library = e.reason;
  // There is no default label, so a compiler that checks switches over enumerations can point out
  // a fault added later without words. Where a text has no %1, the library's own message is left
  // out in both languages.
  switch (e.jpeg) {
    case JpegFault::Empty: return say({"文件是空的", "the file is empty"}, language);
    case JpegFault::NotJpeg: return fill({"不是JPEG图片", "not a JPEG picture (%1)"}, language, {library});
    case JpegFault::Truncated:
      return fill({"JPEG图片不完整，文件在结尾之前就断了", "the JPEG picture is cut short (%1)"}, language,
                  {library});
    case JpegFault::TwelveBit:
      return say({"不支持这种JPEG图片（12位精度）", "this kind of JPEG is not supported (12-bit precision)"}, language);
    case JpegFault::Lossless:
      return say({"不支持这种JPEG图片（无损压缩）", "this kind of JPEG is not supported (lossless)"}, language);
    case JpegFault::Hierarchical:
      return say({"不支持这种JPEG图片（分级编码）", "this kind of JPEG is not supported (hierarchical)"}, language);
    case JpegFault::Dnl:
      return say({"不支持这种JPEG图片（DNL标记）", "this kind of JPEG is not supported (DNL marker)"}, language);
    case JpegFault::TooLarge:
      return say({"不支持这种JPEG图片（宽或高超过65500像素）",
                  "this kind of JPEG is not supported (wider or higher than 65500 pixels)"},
                 language);
    // Both leave the switch for the general text below, so an error that reached this function
    // without a specific fault still gets a sentence.
    case JpegFault::Damaged:
    case JpegFault::None: break;
  }
  return fill({"JPEG图片已损坏", "the JPEG picture is damaged (%1)"}, language, {library});
}

// Shares its order with writeReason: common causes, then those worded for reading, then the
// system's own reason.
std::string readReason(const Error& e, Language language) {
  if (const Text* common = commonReason(e.cause)) return say(*common, language);
  switch (e.cause) {
    // No system cause means that the file could be read but its contents could not be used, so the
    // explanation comes from the JPEG fault instead.
    case Cause::None: return pictureReason(e, language);
    case Cause::NotFound: return say({"文件不存在", "no such file"}, language);
    case Cause::NoPermission: return say({"没有读取权限", "no permission to read"}, language);
    case Cause::IsFolder: return say({"这是一个文件夹", "it is a folder"}, language);
    case Cause::NotAFile:
      return say({"不是普通文件（可能是管道或设备）", "not a regular file (a pipe or a device?)"}, language);
    default: return systemReason(e, language);
  }
}

// Words for opening the folder of photos. The functions below cover output folders, where the same
// Cause can blame something else: NotFound means the folder itself here, but the one above it in
// notMadeReason.
std::string folderReason(const Error& e, Language language) {
  if (const Text* common = commonReason(e.cause)) return say(*common, language);
  switch (e.cause) {
    case Cause::NotFound: return say({"文件夹不存在", "no such folder"}, language);
    case Cause::NotAFolder: return say({"这不是文件夹", "not a folder"}, language);
    case Cause::NoPermission: return say({"没有打开文件夹的权限", "no permission to open the folder"}, language);
    default: return systemReason(e, language);
  }
}

// An output folder that is there but cannot take the outputs.
std::string unusableFolderReason(const Error& e, Language language) {
  if (const Text* common = commonReason(e.cause)) return say(*common, language);
  switch (e.cause) {
    case Cause::NotAFolder: return say({"这是一个文件，不是文件夹", "it is a file, not a folder"}, language);
    case Cause::NotFound: return say({"文件夹不存在", "no such folder"}, language);
    case Cause::ReadOnly: return say({"文件夹是只读的", "the folder is read-only"}, language);
    case Cause::NoPermission: return say({"没有打开文件夹的权限", "no permission to open the folder"}, language);
    default: return systemReason(e, language);
  }
}

// An output folder that is missing and could not be made: what stands in
// the way is the folder above it, or its disk.
std::string notMadeReason(const Error& e, Language language) {
  if (const Text* common = commonReason(e.cause)) return say(*common, language);
  switch (e.cause) {
    case Cause::NotFound: return say({"上一级文件夹不存在", "the folder above it is missing"}, language);
    case Cause::NotAFolder: return say({"上一级不是文件夹", "what is above it is not a folder"}, language);
    case Cause::ReadOnly: return say({"上一级文件夹是只读的", "the folder above it is read-only"}, language);
    case Cause::NoPermission:
      return say({"没有在上一级文件夹中新建文件夹的权限", "no permission to make a folder in the folder above it"},
                 language);
    // Stays without figures, unlike diskFull: this is about making a folder, not about writing a
    // picture of a known size.
    case Cause::DiskFull: return say({"磁盘已满", "the disk is full"}, language);
    case Cause::OverQuota: return say({"超出磁盘配额", "the disk quota is used up"}, language);
    case Cause::NameTooLong: return say({"文件夹名过长", "the name is too long"}, language);
    default: return systemReason(e, language);
  }
}

// Phrases the limit so that it completes "the joined picture is more than ...". There are two
// sorts: a cap on the bytes of the file and a cap on the pixels of a side. n.format supplies the
// format's name for both.
std::string limitWords(const Notice& n, Language language) {
  if (n.limit.of == formats::OutputFormat::Limit::Of::FileBytes) {
    // 2 GiB - 1 reads as the "2GB" users know.
    constexpr std::int64_t kGiB = std::int64_t{1} << 30;
    // The limit is the largest size still allowed, so one more gives the round number. For
    // 2147483647 the sum is 2147483648, which divides evenly by 2^30 and reads "2GB"; a limit that
    // isn't one short of whole gibibytes goes through readableBytes, rounded down so as not to
    // promise too much.
    const std::int64_t bytes = n.limit.value + 1;
    const std::string size = bytes % kGiB == 0 ? std::to_string(bytes / kGiB) + "GB" : readableBytes(bytes, false, language);
    return fill({"%1文件的%2上限", "the %2 a %1 file can hold"}, language, {n.format, size});
  }
  return fill({"%1图片每边%2像素的上限", "%1's %2 pixels a side"}, language, {n.format, std::to_string(n.limit.value)});
}

}  // namespace

// Takes no language, so the folder's name stays the same whichever language the messages are in.
// commandLineHelp spells the name out in both its texts; a change here has to be made there too.
std::string outputSubfolder() { return "合并"; }

// The same notices as words, for when the reader has to be told which folder is meant. Only the
// two kinds that speak of the folder as a whole are worded anew; the rest already name their files
// and are passed on unchanged.
std::string wordsNamingFolder(const Notice& n, std::string_view folder, Language language) {
  const std::string shown = shownFolder(folder);
  switch (n.kind) {
    case Notice::Kind::CountRule: {
      const std::string rule = fill({"文件夹“%1”中图片数列必须为偶数！", "The number of photos in \"%1\" must be even (and not zero)."},
                                    language, {shown});
      // Zero is an even number, yet it is refused, hence the "not zero" in the rule and a remark
      // of its own here. One is kept apart for the English singular.
      if (n.count == 0) return rule + say({"（文件夹中没有 JPEG 照片）", " (the folder holds no JPEG photo)"}, language);
      if (n.count == 1) return rule + say({"（共 1 张）", " (1 photo)"}, language);
      return rule + fill({"（共 %1 张）", " (%1 photos)"}, language, {std::to_string(n.count)});
    }
    case Notice::Kind::SizeDiffers:
      // The finished sentence goes in as an argument, so a percent sign in a photo's name is not
      // taken for a placeholder the second time round. words has to be given the same language, or
      // the sentence would mix the two.
      return fill({"文件夹“%1”中，%2", "In \"%1\", %2"}, language, {shown, words(n, language)});
    default:
      return words(n, language);
  }
}

// Turns a notice into one complete sentence with its closing punctuation. Where a cause is
// involved, the sentence is the frame and one of the reason functions above fills in the clause;
// which one depends on the kind, because the same Cause reads differently for a photo, an output
// and a folder.
std::string words(const Notice& n, Language language) {
  // A file by its name; a folder (its path ends in a separator) by its path.
  const std::string_view file = n.error.file;
  // The test for an empty path has to come first, since back() on an empty view is undefined. A
  // folder is told by its closing separator: there is no name after it to show, so its path is
  // used.
  const std::string name = !file.empty() && platform::isPathSeparator(file.back()) ? shownFolder(file)
                                                                                   : std::string(platform::nameOf(file));
  switch (n.kind) {
    // Repeats the wording of wordsNamingFolder without the folder's name. The two share their
    // tails for 0, 1 and more photos and should be changed together.
    case Notice::Kind::CountRule: {
      const std::string rule =
          say({"当前文件夹中图片数列必须为偶数！", "The number of photos in the folder must be even (and not zero)."},
              language);
      if (n.count == 0) return rule + say({"（文件夹中没有 JPEG 照片）", " (the folder holds no JPEG photo)"}, language);
      if (n.count == 1) return rule + say({"（共 1 张）", " (1 photo)"}, language);
      return rule + fill({"（共 %1 张）", " (%1 photos)"}, language, {std::to_string(n.count)});
    }
    case Notice::Kind::SizeDiffers:
      // The arguments run subject, its size, reference, its size. For example: "b.jpg is not of
      // the first photo's size. 1920×1280; the first, a.jpg, is 1280×1920."
      return fill({"%1的尺寸不一致！%2，第一张 %3 为 %4", "%1 is not of the first photo's size. %2; the first, %3, is %4."},
                  language, {n.subject, sizeWords(n.size), n.reference, sizeWords(n.referenceSize)});
    case Notice::Kind::SameOutput:
      return fill({"有两对图片的合并结果同名（%1），请先为图片改名！",
                   "Two pairs would be written to one name (%1): rename the photos first."},
                  language, {n.subject});
    case Notice::Kind::NoPartner:
      return fill({"%1找不到与它配对的照片（按文件名配对时，名称须以正面/反面、正/反、前/后、front/back 或 "
                   "before/after 结尾，且两张的其余部分相同）！",
                   "%1 has no partner: pairing by name, a photo's name ends in a side (front/back, before/after, "
                   "正面/反面, 正/反, 前/后) and its partner's name is the same but for the other side."},
                  language, {n.subject});
    case Notice::Kind::SameSide:
      return fill({"%1与%2是同一对的同一面，无法按文件名配对！",
                   "%1 and %2 would be the same side of one pair: they cannot be paired by name."},
                  language, {n.subject, n.reference});
    case Notice::Kind::NameTooLong:
      return fill({"%1与%2的合并结果文件名过长，文件系统无法保存：请先为图片改名！",
                   "The output of %1 and %2 would have a name too long for the file system: rename the photos first."},
                  language, {n.subject, n.reference});
    case Notice::Kind::FolderUnreadable:
      // Uses the path as stored in the error and not the shortened name from above: without a
      // closing separator, name would hold only the last part of the path. The two output folder
      // notices below do the same.
      return fill({"%1无法打开：%2！", "%1 cannot be opened: %2."}, language,
                  {n.error.file, folderReason(n.error, language)});
    case Notice::Kind::NoThreads:
      return say({"无法开始合并：系统不允许再创建线程！", "Cannot start merging: the system grants no more threads."},
                 language);
    case Notice::Kind::BatchOutOfMemory:
      return say({"合并无法继续：内存不足！", "The merge cannot go on: not enough memory."}, language);
    case Notice::Kind::BatchError:
      // The detail in brackets is only added when there is one; otherwise the sentence would end
      // in an empty pair of brackets. PairError follows the same rule.
      if (n.error.reason.empty()) {
        return say({"合并无法继续：发生了意外错误！", "The merge cannot go on: an unexpected error occurred."}, language);
      }
      return fill({"合并无法继续：发生了意外错误（%1）！", "The merge cannot go on: an unexpected error occurred (%1)."},
                  language, {n.error.reason});
    case Notice::Kind::ReadPicture:
      return fill({"%1无法读取：%2！", "%1 cannot be read: %2."}, language, {name, readReason(n.error, language)});
    case Notice::Kind::SizeChanged:
      // One kind covers two changes since the check, and the step at which the error arose tells
      // them apart: a photo may keep its stored pixels and still differ in the EXIF orientation.
      if (n.error.step == kCheckingTheOrientation) {
        return fill({"%1的拍摄方向（EXIF）在检查之后发生了变化！", "%1 changed its orientation (EXIF) after the check."},
                    language, {name});
      }
      return fill({"%1的尺寸在检查之后发生了变化！", "%1 changed its size after the check."}, language, {name});
    case Notice::Kind::TooLarge:
      return fill({"%1无法写入：合并后的图片超过了%2！", "%1 cannot be written: the joined picture is more than %2."},
                  language, {name, limitWords(n, language)});
    case Notice::Kind::WriteOutput:
      return fill({"%1无法写入：%2！", "%1 cannot be written: %2."}, language, {name, writeReason(n.error, language)});
    case Notice::Kind::OutputsAmongPhotos:
      return fill({"%1就是照片所在的文件夹，JPEG合并结果放在那里会被当作照片：请换一个输出文件夹！",
                   "%1 is the photos' own folder: JPEG outputs there would be taken for photos; choose another "
                   "output folder."},
                  language, {n.subject});
    case Notice::Kind::OutputIsPhoto:
      return fill({"合并结果%1与一张照片同名，照片不能被覆盖：请先为图片改名！",
                   "The output %1 has the name of a photo, which is never replaced: rename the photos first."},
                  language, {n.subject});
    case Notice::Kind::OutputFolderUnusable:
      return fill({"输出文件夹%1无法使用：%2！", "The output folder %1 cannot be used: %2."}, language,
                  {n.error.file, unusableFolderReason(n.error, language)});
    case Notice::Kind::OutOfMemory:
      // A negative figure means that the need isn't known, and the sentence then goes without it.
      // A known one is rounded up, so that the estimate is not understated.
      if (n.error.bytesNeeded < 0) {
        return fill({"%1与%2无法合并：内存不足！", "%1 and %2 cannot be merged: not enough memory."}, language,
                    {n.subject, n.reference});
      }
      return fill({"%1与%2无法合并：内存不足（这一对约需 %3）！",
                   "%1 and %2 cannot be merged: not enough memory (the pair needs about %3)."},
                  language, {n.subject, n.reference, readableBytes(n.error.bytesNeeded, true, language)});
    case Notice::Kind::PairError:
      if (n.error.reason.empty()) {
        return fill({"%1与%2无法合并：发生了意外错误！", "%1 and %2 cannot be merged: an unexpected error occurred."},
                    language, {n.subject, n.reference});
      }
      return fill({"%1与%2无法合并：发生了意外错误（%3）！",
                   "%1 and %2 cannot be merged: an unexpected error occurred (%3)."},
                  language, {n.subject, n.reference, n.error.reason});
    case Notice::Kind::OverMaxSize:
      // The size reached is rounded up and the limit down, so the first still reads as more than
      // the second. With 204900 bytes against a limit of 204800 the text says 201 KB and 200 KB.
      // The 10 is written into both texts, as it is in the help and in the QualityBelowSearch
      // message, so a different lowest quality means changing them all.
      return fill({"%1无法写入：即使质量降到 10 也有 %2，超过了文件大小上限 %3！",
                   "%1 cannot be written: even at quality 10 it takes %2, more than the largest size allowed, %3."},
                  language,
                  {name, readableBytes(n.error.bytesNeeded, true, language),
                   readableBytes(n.error.bytesAllowed, false, language)});
    case Notice::Kind::OutputFolderNotMade:
      return fill({"输出文件夹%1无法建立：%2！", "The output folder %1 cannot be made: %2."}, language,
                  {n.error.file, notMadeReason(n.error, language)});
  }
  // Reached only by a kind that the switch doesn't list. There is no default label, so the
  // compiler can warn about a new kind, and the user still sees at least which file is concerned.
  return name;
}

// The pair is counted from 0 inside the program and from 1 for the user, so pair 0 reads "Pair 1".
// The reason comes last and brings its own closing punctuation, which is why nothing follows %4.
std::string words(const SkippedPair& skipped, Language language) {
  return fill({"已跳过第 %1 对（%2 与 %3）：%4", "Pair %1 (%2 and %3) skipped: %4"}, language,
              {std::to_string(skipped.pair + 1), skipped.first, skipped.second, words(skipped.why, language)});
}

// The same sentence and argument order as for a skipped pair, but for a pair that has not been
// tried yet. The two belong together: a change to one wording usually needs the other changed as
// well.
std::string wouldSkipWords(const SkippedPair& skipped, Language language) {
  return fill({"将跳过第 %1 对（%2 与 %3）：%4", "Pair %1 (%2 and %3) would be skipped: %4"}, language,
              {std::to_string(skipped.pair + 1), skipped.first, skipped.second, words(skipped.why, language)});
}

namespace {

// The formats' names for a command line: "bmp|jpg|png", or as a list in
// words ("bmp、jpg 或 png", "bmp, jpg or png").
std::string formatNames(std::string_view between, std::string_view last) {
  std::string names;
  const auto formats = formats::outputFormats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    // The separator goes before each name but the first, and the last name takes its own. With
    // three names the second is preceded by between and the third by last; with two only last is
    // used, and a single name stands alone.
    if (i > 0) names += i + 1 == formats.size() ? last : between;
    names += formats[i]->name();
  }
  return names;
}

std::string formatNamesInWords(Language language) {
  return language == Language::Chinese ? formatNames("、", " 或 ") : formatNames(", ", " or ");
}

// The --format option's lines: each format's name and its words, the
// default first.
std::string formatLines(Language language) {
  // A first pass finds the longest name, so that the descriptions line up in one column whatever
  // formats there are.
  std::size_t width = 0;
  for (const formats::OutputFormat* format : formats::outputFormats()) width = std::max(width, format->name().size());
  std::string lines = say({"  --format F   输出格式，可以是：\n", "  --format F   the outputs' format, one of:\n"}, language);
  // The default is taken to be the first entry of outputFormats(). Reordering that list moves the
  // "(the default)" mark in the help.
  bool first = true;
  for (const formats::OutputFormat* format : formats::outputFormats()) {
    const formats::FormatWords& words = format->words();
    lines += "                 ";
    lines += format->name();
    // Pads to two spaces beyond the longest name. The subtraction can't wrap below zero, because
    // width is the largest of these very sizes.
    lines.append(width + 2 - format->name().size(), ' ');
    lines += language == Language::Chinese ? words.chinese : words.english;
    if (first) lines += say({"（默认）", " (the default)"}, language);
    lines += '\n';
    first = false;
  }
  return lines;
}

// What differs between the systems: how the language is chosen, how names
// reach a console, how a batch is stopped.
struct SystemWords {
  // Fills %2 of the help, directly after the sentence on what is listed on standard output. It
  // must end with a newline, because the pattern goes straight on to the blank line before the
  // options.
  Text shown;
  // Fills %3, a paragraph of its own: how the language of the messages is chosen.
  Text language;
  // Fills %4, which closes the help: the exit statuses, and on Windows also what Ctrl+C leaves
  // behind.
  Text stopping;
  Text keepDate;  // --keep-date's lines
};

// Both tables are static, so the reference stays valid after the call. Their entries follow the
// order of SystemWords' fields. The doubled backslashes are meant for the reader: the help shows
// \n or \033 as typed characters, not as control characters.
const SystemWords& systemWords(System system) {
  static const SystemWords kPosix{
      {"输出到终端时，\n"
       "名称中的控制字符以转义形式显示（如 \\n、\\t、\\033），与 ls 相同；\n"
       "输出到管道或文件时名称原样写出。\n",
       "On a terminal\n"
       "control characters in names are shown escaped (\\n, \\t, \\033), as ls does;\n"
       "to a pipe or a file names are written as they are.\n"},
      {"消息在中文区域设置下（LANG、LC_MESSAGES 或 LC_ALL 以 zh 开头）为中文，否则为英文。\n",
       "Messages are in Chinese under a Chinese locale (LANG, LC_MESSAGES or LC_ALL\n"
       "beginning with zh), in English otherwise.\n"},
      {"退出状态：每一对都已写入为 0；拒绝合并、合并失败或有一对被跳过为 1；用法错误为 2；\n"
       "被信号停止时为 128 加信号编号（Ctrl-C 为 130）。\n",
       "Exit status: 0 when every pair was written; 1 when the batch refused or\n"
       "failed, or a pair was skipped; 2 on a usage error; 128 plus the signal's\n"
       "number when stopped by a signal (130 for Ctrl-C).\n"},
      {"  --keep-date  每张合并结果的修改时间取该对第一张照片的，以便按日期排在照片旁边\n",
       "  --keep-date  give each output its first photo's modification time, so that\n"
       "               it sorts beside its photos by date\n"}};
  static const SystemWords kWindows{
      {"在控制台中，名称中的控制字符\n"
       "以转义形式显示（如 \\177）；输出到管道或文件时名称以 UTF-8 原样写出。\n",
       "In a console\n"
       "control characters in names are shown escaped (\\177); to a pipe or a file\n"
       "names are written as they are, in UTF-8.\n"},
      {"Windows 的显示语言为中文时消息为中文，否则为英文。\n",
       "Messages are in Chinese where the Windows display language is Chinese, in\n"
       "English otherwise.\n"},
      {"按 Ctrl+C 停止合并：已写好的图片保留，正在写的一对不留下任何文件。\n"
       "退出状态：每一对都已写入为 0；拒绝合并、合并失败或有一对被跳过为 1；用法错误为 2；\n"
       "按 Ctrl+C 停止时为 130（Ctrl+Break 为 143）。\n",
       "Ctrl+C stops the batch: the pictures written stay, and the pair under way\n"
       "leaves nothing.\n"
       "Exit status: 0 when every pair was written; 1 when the batch refused or\n"
       "failed, or a pair was skipped; 2 on a usage error; 130 when stopped by\n"
       "Ctrl+C (143 for Ctrl+Break).\n"},
      {"  --keep-date  每张合并结果的修改时间和创建时间取该对第一张照片的，\n"
       "               以便按日期排在照片旁边\n",
       "  --keep-date  give each output its first photo's modification and creation\n"
       "               times, so that it sorts beside its photos by date\n"}};
  return system == System::Windows ? kWindows : kPosix;
}

}  // namespace

// Besides being printed, the English text is the source of the known options: helpOptions picks
// them out of it. An option described here can thus be suggested for a mistyped one without a
// second list, while one left out of the description won't be suggested.
std::string commandLineHelp(Language language, System system) {
  const SystemWords& words = systemWords(system);
  // Only Windows gets the hint. It brings its own line end and blank line, because its slot %5
  // stands directly before the next paragraph; an empty hint therefore leaves no gap elsewhere.
  const std::string folderHint =
      system == System::Windows
          ? say({"文件夹名中有空格时加上引号，如 \"D:\\家庭 相册\\\"。\n\n",
                 "Put a folder whose name holds spaces in quotes: \"D:\\My photos\\\".\n\n"},
                language)
          : std::string();
  // Seven slots: %1 the format names, %2 to %4 the system's words, %5 the folder hint, %6 the
  // format lines, %7 the lines of --keep-date. The numbers follow the argument list at the end,
  // not their place in the text. %6 and %7 run straight into the next option, so their values must
  // end with a newline. Both languages must use the same numbering, and a literal percent sign
  // before a digit would be taken for a slot.
  return fill({"用法：orvandi-merge [--vertical] [--format %1] [--orientation shown|stored]\n"
               "                     [--pair-by 方式] [--swap] [--dry-run]\n"
               "                     [--fit refuse|scale|pad] [--align start|center|end]\n"
               "                     [--gap N] [--border N] [--background 颜色]\n"
               "                     [--output 文件夹] [--requantize] [--quality Q]\n"
               "                     [--max-size 大小] [--no-location] [--keep-date]\n"
               "                     [--jobs N] [--null] 文件夹\n"
               "\n"
               "把文件夹中的 JPEG 照片按列表顺序（或 --pair-by 指定的方式）两两配对（第 1 张与\n"
               "第 2 张、第 3 张与第 4 张……），每一对合并成一张 BMP 图片，以两张照片的文件名\n"
               "命名，保存在同一文件夹中：默认左右并排，加 --vertical 则上下排列。照片数量必须\n"
               "为偶数，且所有照片的尺寸必须与第一张相同（加 --fit scale 或 --fit pad 时不必）。\n"
               "\n"
               "%5"
               "每写好一张图片，就在标准输出上列出它的路径，每行一个（jpg 格式在制表符后注明\n"
               "“无损”“重新量化”“重新编码”或“重新编码（质量 Q）”）。%2"
               "\n"
               "  --vertical   把每对中的第二张放在第一张下面\n"
               "  --pair-by order|name|halves|halves-reversed\n"
               "               配对方式。order（默认）：按列表顺序；name：按文件名，末尾为\n"
               "               正面与反面（或背面）、正与反、前与后、front 与 back、before 与\n"
               "               after（不分大小写，前面可有空格、_ 或 -）且其余部分相同的两张\n"
               "               配成一对，正面在前，如“张三正面.jpg”与“张三反面.jpg”；halves：\n"
               "               n 张中第 i 张与第 i+n/2 张（先扫描全部正面，再扫描全部反面）；\n"
               "               halves-reversed：第 i 张与第 n+1-i 张（反面倒序扫描）\n"
               "  --swap       每对中的第二张放在前面（左边或上面），文件名也按此顺序\n"
               "  -n, --dry-run\n"
               "               照常检查，然后列出每一对：两张照片、输出路径、像素尺寸（jpg 格式\n"
               "               还注明无损、重新量化或重新编码），以制表符分隔；不写入、不创建\n"
               "               任何文件\n"
               "%6"
               "  --orientation shown|stored\n"
               "               shown（默认）：按照片 EXIF 记录的拍摄方向转正后再合并，\n"
               "               与看图软件显示的一致；stored：按文件中存储的像素原样合并\n"
               "  --fit refuse|scale|pad\n"
               "               照片尺寸不同时：refuse（默认）拒绝合并；scale 把较高（上下排列时\n"
               "               为较宽）的一张按比例缩小到与另一张同高（同宽）；pad 各按原尺寸\n"
               "               放置，空白处填充背景色。尺寸相同的一对总是照原样合并\n"
               "  --align start|center|end\n"
               "               pad 时较小的一张靠上、居中（默认）或靠下（上下排列时靠左、\n"
               "               居中或靠右）\n"
               "  --gap N      两张照片之间留出 N 像素（默认 0）\n"
               "  --border N   四周留出 N 像素的边框（默认 0）\n"
               "  --background 颜色\n"
               "               间距、边框和填充处的颜色：white（默认）、black 或 #rrggbb。\n"
               "               jpg 格式只在间距、边框和填充都是整块（MCU）时无损拼接，\n"
               "               否则重新编码\n"
               "  --output D   把合并结果写入文件夹 D（默认：照片所在的文件夹；jpg 格式默认为\n"
               "               其中的子文件夹“合并”，需要时自动创建，以免下次被当作照片配对，\n"
               "               也不能是照片所在的文件夹本身）\n"
               "  --requantize jpg：两张照片的量化表不同时，把第二张重新量化到第一张的量化表\n"
               "               （文件较小，第二张的像素略有改变；默认取两表的最大公约数，\n"
               "               两张都保持无损）\n"
               "  --quality Q  jpg：按质量 Q（1～100）重新编码每张合并结果\n"
               "  --max-size 大小\n"
               "               jpg：每张合并结果不超过这一大小（如 500000、200K、2M；\n"
               "               K 为 1024 字节，M 为 1024K），以能满足的最高质量重新编码\n"
               "               （不高于 --quality 所给的）；质量降到 10 仍超出的一对被跳过\n"
               "               并注明大小，其余各对照常合并\n"
               "  --no-location\n"
               "               不写入照片 EXIF 中的 GPS 位置信息（jpg、png），其余信息照常保留\n"
               "%7"
               "  --jobs N     同时合并 N 对（默认：每个处理器核心一对）\n"
               "  -0, --null   每个输出路径以 NUL 字符结尾而不是换行（供脚本使用，\n"
               "               名称中含有换行时也能分清）\n"
               "  --help       显示本帮助\n"
               "  --version    显示版本\n"
               "\n"
               "%3"
               "\n"
               "无法解码的照片（如不完整或已损坏）只让它所在的一对被跳过，其余各对照常合并。\n"
               "\n"
               "%4",
               "Usage: orvandi-merge [--vertical] [--format %1] [--orientation shown|stored]\n"
               "                     [--pair-by HOW] [--swap] [--dry-run]\n"
               "                     [--fit refuse|scale|pad] [--align start|center|end]\n"
               "                     [--gap N] [--border N] [--background COLOUR]\n"
               "                     [--output DIR] [--requantize] [--quality Q]\n"
               "                     [--max-size SIZE] [--no-location] [--keep-date]\n"
               "                     [--jobs N] [--null] FOLDER\n"
               "\n"
               "Pairs the folder's JPEG photos in list order (the 1st with the 2nd, the 3rd\n"
               "with the 4th, ...; or as --pair-by says) and writes each pair as one BMP\n"
               "picture named after both photos, into the same folder: side by side, or one\n"
               "above the other with --vertical. The number of photos must be even, and\n"
               "every photo must have the first one's size (unless --fit is scale or pad).\n"
               "\n"
               "%5"
               "Each picture written is named on standard output, one a line (for jpg, after\n"
               "a tab: lossless, requantized, re-encoded or \"re-encoded at quality Q\").\n%2"
               "\n"
               "  --vertical   put the second photo of each pair below the first\n"
               "  --pair-by order|name|halves|halves-reversed\n"
               "               how photos pair. order (the default): in list order; name:\n"
               "               two photos whose names, the extension aside, are the same\n"
               "               but for a side at their end (after an optional space, _\n"
               "               or -): front with back, before with after, 正面 with 反面\n"
               "               or 背面, 正 with 反, 前 with 后 (any letter case), the\n"
               "               front first; halves: of n photos, photo i with photo\n"
               "               i + n/2 (all fronts scanned, then all backs);\n"
               "               halves-reversed: photo i with photo n + 1 - i (the backs\n"
               "               scanned in reverse)\n"
               "  --swap       put the second photo of each pair first (left, or on top),\n"
               "               and first in the output's name\n"
               "  -n, --dry-run\n"
               "               check as a run does, then print each pair: its photos, the\n"
               "               output's path and its size in pixels (for jpg also lossless,\n"
               "               requantized or re-encoded), a tab apart; write nothing\n"
               "%6"
               "  --orientation shown|stored\n"
               "               shown (the default): each photo turned first as its EXIF\n"
               "               orientation says, so that it merges as viewers show it;\n"
               "               stored: its pixels as the file stores them\n"
               "  --fit refuse|scale|pad\n"
               "               photos of different sizes: refuse (the default) them; scale the\n"
               "               taller (one above the other: wider) down to the other's height\n"
               "               (width), its aspect kept; or pad, each at its own size and the\n"
               "               rest the background. A pair of one size is merged as it is\n"
               "  --align start|center|end\n"
               "               where pad puts the smaller photo: top, middle (the default) or\n"
               "               bottom (one above the other: left, centre or right)\n"
               "  --gap N      N pixels between the two photos (default 0)\n"
               "  --border N   N pixels around the picture (default 0)\n"
               "  --background COLOUR\n"
               "               the colour of the gap, the border and the padding: white (the\n"
               "               default), black or #rrggbb. A jpg output stays lossless only\n"
               "               where they are whole blocks (MCUs); else it is re-encoded\n"
               "  --output D   write the outputs into folder D (default: the photos' folder;\n"
               "               for jpg its subfolder \"合并\", made when needed, and never\n"
               "               the photos' folder itself, so that a later run does not take\n"
               "               the outputs for photos)\n"
               "  --requantize jpg: where the photos' quantization tables differ, round the\n"
               "               second photo to the first one's tables (smaller; its pixels\n"
               "               change a little); by default both stay exact at the tables'\n"
               "               greatest common divisors\n"
               "  --quality Q  jpg: encode each output anew at quality Q (1 to 100)\n"
               "  --max-size SIZE\n"
               "               jpg: each output at most SIZE (500000, 200K, 2M: K is 1024\n"
               "               bytes, M 1024 K), encoded anew at the highest quality that fits\n"
               "               (at most --quality's); a pair that does not fit at quality 10\n"
               "               is skipped, its size named, and the other pairs are merged\n"
               "  --no-location\n"
               "               leave out the place (the EXIF's GPS data) of jpg and png\n"
               "               outputs; everything else is kept\n"
               "%7"
               "  --jobs N     merge N pairs at a time (default: one per core)\n"
               "  -0, --null   end each output's path with a NUL instead of a newline (for\n"
               "               scripts: names holding a newline stay apart)\n"
               "  --help       show this help\n"
               "  --version    show the version\n"
               "\n"
               "%3"
               "\n"
               "A photo that cannot be decoded (cut short, damaged) costs only its pair,\n"
               "which is skipped and named on standard error; the other pairs are merged.\n"
               "\n"
               "%4"},
              language,
              {formatNames("|", "|"), say(words.shown, language), say(words.language, language),
               say(words.stopping, language), folderHint, formatLines(language), say(words.keepDate, language)});
}

// The last line says that a key press closes the window, so the caller has to wait for a key after
// printing this.
std::string ownConsoleNote(Language language) {
  return say({"orvandi-merge 是命令行程序：请在命令提示符或 PowerShell 中运行它；\n"
              "要在窗口中选择文件夹并合并照片，请打开 orvandi.exe（“Orvandi 图片合并”）。\n"
              "\n"
              "按任意键关闭此窗口……",
              "orvandi-merge is a command-line program: run it in a command prompt or PowerShell;\n"
              "to choose a folder and merge its photos in a window, open orvandi.exe (\"Orvandi 图片合并\").\n"
              "\n"
              "Press any key to close this window..."},
             language);
}

std::string helpPointer(Language language) {
  return say({"运行“orvandi-merge --help”查看用法。", "Run \"orvandi-merge --help\" for the usage."}, language);
}

// One line per format: the name, a tab and the label. There is no language parameter, so this list
// doesn't go through the choice between Chinese and English made by the other texts here.
std::string formatList() {
  std::string list;
  for (const formats::OutputFormat* format : formats::outputFormats()) {
    list += format->name();
    list += '\t';
    list += format->label();
    list += '\n';
  }
  return list;
}

std::string batchSummary(std::size_t written, std::size_t pairs, std::string_view label, std::string_view folder,
                         Language language) {
  // Tested before the comparison with pairs, so that 0 of 0 reads "no picture was written" and not
  // as a complete batch of 0 pictures.
  if (written == 0) return say({"未写入任何图片", "no picture was written"}, language);
  const std::string count = std::to_string(written);
  // When each pair was written the number of pairs would only repeat the count. Otherwise both are
  // told: 2 of 3 pairs with the label BMP give "2 BMP pictures of 3 pairs written into ...".
  if (written == pairs) {
    return fill({"已写入 %1 张 %2 图片，保存在“%3”中", "%1 %2 pictures written into \"%3\""}, language,
                {count, label, folder});
  }
  return fill({"已写入 %1 张 %2 图片（共 %3 对），保存在“%4”中", "%1 %2 pictures of %3 pairs written into \"%4\""},
              language, {count, label, std::to_string(pairs), folder});
}

std::string batchStopped(std::size_t written, std::size_t pairs, std::string_view label, std::string_view folder,
                         Language language) {
  // Wraps the summary as it is, which is why batchSummary adds no closing punctuation. A stop
  // before the first picture reads "stopped: no picture was written".
  return fill({"合并已停止：%1", "stopped: %1"}, language, {batchSummary(written, pairs, label, folder, language)});
}

// Works out the cause without writeReason, because several of that function's answers speak of a
// folder or a file name, which don't apply to a stream. The sentence also warns that the list of
// outputs printed so far is incomplete.
std::string standardOutputFailure(const Error& error, Language language) {
  std::string why;
  // A full disk is not among the common reasons, since its text depends on the figures in the
  // error; it needs this branch of its own. It can arise when the output is redirected into a
  // file.
  if (error.cause == Cause::DiskFull) {
    why = diskFull(error, language);
  } else if (const Text* common = commonReason(error.cause)) {
    why = say(*common, language);
  } else {
    why = systemReason(error, language);
  }
  return fill({"无法写入标准输出：%1，合并结果的名称没有全部输出！",
               "cannot write to standard output: %1; not every output's name was told"},
              language, {why});
}

std::string joinWord(formats::JoinKind kind, int quality, Language language) {
  // Only a re-encoded picture has a quality worth naming, and zero or less means that there is
  // none to name. So Reencoded with 85 gives "re-encoded at quality 85", while a lossless join
  // ignores the number.
  if (quality <= 0 || kind != formats::JoinKind::Reencoded) return joinWord(kind, language);
  return fill({"重新编码（质量 %1）", "re-encoded at quality %1"}, language, {std::to_string(quality)});
}

// The help quotes the words for lossless, requantized and re-encoded as what a jpg run prints
// after the tab, so a change here has to be made there as well.
std::string joinWord(formats::JoinKind kind, Language language) {
  switch (kind) {
    case formats::JoinKind::Pixels: return say({"像素", "pixels"}, language);
    case formats::JoinKind::Coefficients: return say({"无损", "lossless"}, language);
    case formats::JoinKind::Requantized: return say({"重新量化", "requantized"}, language);
    case formats::JoinKind::Reencoded: return say({"重新编码", "re-encoded"}, language);
  }
  // Only for a value outside the enumeration; the switch returns for each kind it lists.
  return {};
}

// What `what` holds depends on the mistake. Mostly it is the text the user typed; for
// LayoutWithoutValue it is the bare name of the option, and for SpacingOutOfRange the option and
// its value joined by "=". The messages that need no detail ignore it.
std::string usageMistake(UsageMistake mistake, std::string_view what, Language language) {
  // Quoted once for the cases below, in the marks of each language. It goes into the messages as
  // an argument, so a percent sign typed by the user stays as typed.
  const std::string quoted = fill({"“%1”", "\"%1\""}, language, {what});
  switch (mistake) {
    case UsageMistake::JobsWithoutNumber: return say({"--jobs 后面需要一个数字", "--jobs needs a number"}, language);
    case UsageMistake::JobsOutOfRange:
      // The bounds are part of the text here, as they are for --quality, so a change to the
      // accepted range has to be made in both languages by hand.
      return fill({"--jobs 的值必须是 1 到 1024 之间的整数，不能是%1", "--jobs takes a whole number from 1 to 1024, not %1"},
                  language, {quoted});
    case UsageMistake::UnknownOption:
      // The suggestion is joined on without a test: optionSuggestion returns an empty string when
      // closestOption found nothing near enough.
      return fill({"未知的选项%1", "unknown option %1"}, language, {quoted}) +
             optionSuggestion(closestOption(what, helpOptions()), language);
    case UsageMistake::MoreThanOneFolder: return say({"只能给出一个文件夹", "give one FOLDER only"}, language);
    case UsageMistake::NoFolder: return say({"没有给出文件夹", "no FOLDER given"}, language);
    case UsageMistake::FolderMissing: return fill({"%1不存在", "%1 does not exist"}, language, {quoted});
    case UsageMistake::NotAFolder: return fill({"%1不是文件夹", "%1 is not a folder"}, language, {quoted});
    case UsageMistake::FormatWithoutName:
      return fill({"--format 后面需要 %1", "--format needs %1"}, language, {formatNamesInWords(language)});
    case UsageMistake::UnknownFormat:
      // The Chinese list is a plain enumeration in brackets, so the same mark stands before the
      // last name too; the English one ends with "or".
      return fill({"未知的格式%1（可用 %2）", "unknown format %1 (%2)"}, language,
                  {quoted, language == Language::Chinese ? formatNames("、", "、") : formatNamesInWords(language)});
    case UsageMistake::OutputWithoutFolder:
      return say({"--output 后面需要一个文件夹", "--output needs a FOLDER"}, language);
    case UsageMistake::OrientationWithoutChoice:
      return say({"--orientation 后面需要 shown 或 stored", "--orientation needs shown or stored"}, language);
    case UsageMistake::UnknownOrientation:
      return fill({"未知的方向%1（可用 shown、stored）", "unknown orientation %1 (shown or stored)"}, language, {quoted});
    case UsageMistake::PairByWithoutChoice:
      return say({"--pair-by 后面需要 order、name、halves 或 halves-reversed",
                  "--pair-by needs order, name, halves or halves-reversed"},
                 language);
    case UsageMistake::UnknownPairBy:
      return fill({"未知的配对方式%1（可用 order、name、halves、halves-reversed）",
                   "unknown pairing %1 (order, name, halves or halves-reversed)"},
                  language, {quoted});
    case UsageMistake::LayoutWithoutValue: {
      // Compares with the exact option name, so `what` must come without "=value". Anything not
      // listed takes a number, which is what "N" stands for.
      const std::string_view values = what == "--fit"     ? "refuse|scale|pad"
                                      : what == "--align" ? "start|center|end"
                                      : what == "--background" ? "white|black|#rrggbb"
                                                               : "N";
      return fill({"%1 后面需要 %2", "%1 needs %2"}, language, {what, values});
    }
    case UsageMistake::UnknownFit:
      return fill({"未知的尺寸处理方式%1（可用 refuse、scale、pad）", "unknown fit %1 (refuse, scale or pad)"}, language,
                  {quoted});
    case UsageMistake::UnknownAlign:
      return fill({"未知的对齐方式%1（可用 start、center、end）", "unknown alignment %1 (start, center or end)"},
                  language, {quoted});
    case UsageMistake::SpacingOutOfRange: {
      // Splits "--gap=-5" into "--gap" and "-5". Without an "=" find returns npos, which the
      // minimum turns into the length, so the whole text becomes the option.
      const std::size_t cut = std::min(what.find('='), what.size());
      const std::string option(what.substr(0, cut));
      // The second minimum is for the text without "=": cut + 1 would then lie beyond the end, and
      // substr would throw. As it is, the value comes out empty.
      const std::string value = fill({"“%1”", "\"%1\""}, language, {what.substr(std::min(cut + 1, what.size()))});
      // The upper bound is read from kMostSpacing, so this message follows the constant without
      // being edited.
      return fill({"%1 的值必须是 0 到 %2 之间的整数，不能是%3", "%1 takes a whole number from 0 to %2, not %3"},
                  language, {option, std::to_string(kMostSpacing), value});
    }
    case UsageMistake::UnknownColour:
      return fill({"未知的颜色%1（可用 white、black 或 #rrggbb）", "unknown colour %1 (white, black or #rrggbb)"},
                  language, {quoted});
    case UsageMistake::QualityWithoutNumber:
      return say({"--quality 后面需要一个 1 到 100 之间的数字", "--quality needs a number from 1 to 100"}, language);
    case UsageMistake::QualityOutOfRange:
      return fill({"--quality 的值必须是 1 到 100 之间的整数，不能是%1", "--quality takes a whole number from 1 to 100, not %1"},
                  language, {quoted});
    case UsageMistake::MaxSizeWithoutSize:
      return say({"--max-size 后面需要一个大小，如 200K 或 2M", "--max-size needs a size, such as 200K or 2M"}, language);
    case UsageMistake::UnknownSize:
      return fill({"无法识别的大小%1（如 500000、200K、2M；K 为 1024 字节，M 为 1024K）",
                   "unknown size %1 (such as 500000, 200K, 2M: K is 1024 bytes, M 1024 K)"},
                  language, {quoted});
    case UsageMistake::QualityBelowSearch:
      return say({"使用 --max-size 时质量从 10 起向上寻找，--quality 不能低于 10",
                  "--max-size searches qualities from 10 up: --quality must be at least 10 with it"},
                 language);
    case UsageMistake::OnlyForJpeg:
      return fill({"%1只用于 jpg 格式（--format jpg）", "%1 is for the jpg format only (--format jpg)"}, language,
                  {quoted});
  }
  // Reached only by a mistake that the switch doesn't list; the text concerned is then better than
  // an empty message.
  return std::string(what);
}

std::string fitHint(Language language) {
  // Kept out of the SizeDiffers sentence, which speaks only of the sizes and names no option. The
  // brackets let the hint stand after that sentence.
  return say({"（加上 --fit scale 或 --fit pad 可合并尺寸不同的照片）",
              "(--fit scale or --fit pad merges photos of different sizes)"},
             language);
}

namespace {

// Letters to change, add, drop or turn round (two beside each other) to
// make `a` of `b`.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the cost of matching the first i letters of a with the first j of b. Each row and
  // column is one longer than its text to make room for the empty beginning.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Against an empty text the only way is to drop or add each letter, so the borders simply count
  // up. The loops below read them and need them filled first.
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three ways to get here: drop a letter of a, add one of b, or move on in both, which is
      // free where the letters agree.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // Two neighbouring letters the wrong way round count as one slip, so "--gpa" is 1 away from
      // "--gap" and not 2. Looking two rows and columns back is only possible once both indices
      // are past 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

// Tries the sure guess first, a beginning that fits one option alone, and then the nearest
// spelling. An empty result means that no guess is good enough, which optionSuggestion turns into
// no text at all.
std::string closestOption(std::string_view typed, const std::vector<std::string>& known) {
  // Drops a value given with the option, so "--qualty=90" is compared as "--qualty"; otherwise the
  // letters of the value would count as mistakes.
  if (const std::size_t equals = typed.find('='); equals != std::string_view::npos) typed = typed.substr(0, equals);
  // A beginning of exactly one long option.
  if (typed.size() > 3 && typed.starts_with("--")) {
    std::vector<std::string> begun;
    std::copy_if(known.begin(), known.end(), std::back_inserter(begun),
                 [typed](const std::string& option) { return option.starts_with(typed); });
    // "--vers" can only be --version and is answered at once. "--ver" also begins --vertical, so
    // it falls through to the comparison by distance.
    if (begun.size() == 1) return begun.front();
  }
  // A short option is one letter: any other is as near, and no guess.
  if (!typed.starts_with("--")) return {};
  // Else the nearest, where it is near enough and alone so.
  const std::size_t letters = typed.size() - std::min<std::size_t>(typed.size(), 2);
  // One slip is allowed for every three letters after the dashes, and at least one: "--gpa" has 3
  // letters and allows 1, "--qualty" has 6 and allows 2. Without such a bound, any word at all
  // would have a nearest option.
  const std::size_t most = std::max<std::size_t>(1, letters / 3);
  std::string best;
  // Starts one above the bound, so an option has to be within it to be taken. One that is exactly
  // at this starting value only sets tie, which does no harm: a nearer option clears it, and
  // without one the result is empty anyway.
  std::size_t bestDistance = most + 1;
  bool tie = false;
  for (const std::string& option : known) {
    const std::size_t distance = editDistance(typed, option);
    if (distance < bestDistance) {
      best = option;
      bestDistance = distance;
      // An earlier tie was between options farther away and no longer counts.
      tie = false;
    } else if (distance == bestDistance) {
      // Two options equally near give no ground to prefer either. The flag holds unless a nearer
      // one follows.
      tie = true;
    }
  }
  return tie || bestDistance > most ? std::string() : best;
}

// Reads the options from the help text itself, short ones such as -n and -0 included, in the order
// in which they first appear.
std::vector<std::string> helpOptions() {
  const std::string help = commandLineHelp(Language::English);
  std::vector<std::string> options;
  for (std::size_t i = 0; i < help.size(); ++i) {
    // A hyphen counts only at the beginning of a word, which keeps out "re-encoded" and the like.
    // The options in the usage lines that follow a bracket, as in "[--vertical]", are passed over
    // as well; they are found in the descriptions, where a space comes before them.
    const bool starts = help[i] == '-' && (i == 0 || help[i - 1] == ' ' || help[i - 1] == '\n' || help[i - 1] == ',');
    if (!starts) continue;
    // Extends over letters, digits and hyphens. The cast to unsigned char matters because the
    // English help also holds Chinese characters, whose bytes may be negative as plain char, and
    // isalnum is undefined for those.
    std::size_t end = i + 1;
    while (end < help.size() && (std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-')) ++end;
    const std::string option = help.substr(i, end - i);
    // Goes on from the character that ended the word. The loop's increment skips it, which loses
    // nothing: it is neither a hyphen nor a letter, so no option can start there.
    i = end;
    // Sorts out hyphens that are punctuation: the help has a lone "-" in "n + 1 - i", which is too
    // short to be an option. A word that ends in a hyphen is dropped too.
    const bool named = option.size() >= 2 && option != "--" && std::isalnum(static_cast<unsigned char>(option.back()));
    // Many options occur more than once in the help. Keeping each only once matters for
    // closestOption, where a repeated name would look like two candidates and spoil both the
    // unique beginning and the nearest match.
    if (named && std::find(options.begin(), options.end(), option) == options.end()) options.push_back(option);
  }
  return options;
}

std::string optionSuggestion(std::string_view option, Language language) {
  // Lets callers append the result whether or not there is a guess.
  if (option.empty()) return {};
  // The English text begins with a space to set it off from the message before it; the Chinese
  // brackets are full-width and need none.
  return fill({"（是不是 %1？）", " (did you mean %1?)"}, language, {option});
}

}  // namespace orvandi::merge
