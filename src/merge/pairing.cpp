// SPDX-License-Identifier: MIT
#include "merge/pairing.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "platform/paths.h"

namespace orvandi::merge {
namespace {

using platform::nameOf;

// What the system said, for the cases without words of their own.
std::string systemReason(const Error& e) { return "系统错误（" + e.reason + "）"; }

// "812 字节", "352 KB", "1.4 MB", "25.3 GB": binary units, as Explorer shows
// them; a need is rounded up and a free space down, so that the two never
// look alike when one does not fit in the other.
std::string readableBytes(std::int64_t bytes, bool roundUp) {
  if (bytes < 1024) return std::to_string(bytes) + " 字节";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  const double scale = value < 100 ? 10 : 1;  // three figures
  value = (roundUp ? std::ceil(value * scale - 1e-9) : std::floor(value * scale + 1e-9)) / scale;
  char text[32];
  std::snprintf(text, sizeof text, scale == 10 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return text;
}

std::string writeReason(const Error& e) {
  switch (e.sysErrno) {
    case ENOSPC:
      if (e.bytesNeeded < 0 || e.bytesFree < 0) return "磁盘已满";
      return "磁盘已满（需要 " + readableBytes(e.bytesNeeded, true) + "，可用 " + readableBytes(e.bytesFree, false) + "）";
#ifdef EDQUOT  // not every C library has a number for quotas
    case EDQUOT: return "超出磁盘配额";
#endif
    case EROFS: return "文件夹是只读的";
    case EACCES:
    case EPERM: return "没有写入权限";
    case EBUSY: return "文件正被其他程序使用";
    case EISDIR: return "已有同名的文件夹";
    case ENOENT: return "文件夹已不存在";
    case ENAMETOOLONG: return "文件名过长";
    case EIO: return "磁盘读写错误";
    case ENOMEM: return "内存不足";
    default: return systemReason(e);
  }
}

// The data's fault in words of its own, the library's after them.
std::string pictureReason(const Error& e) {
  const std::string library = "（" + e.reason + "）";
  switch (e.jpeg) {
    case JpegFault::Empty: return "文件是空的";
    case JpegFault::NotJpeg: return "不是JPEG图片" + library;
    case JpegFault::Truncated: return "JPEG图片不完整，文件在结尾之前就断了" + library;
    case JpegFault::TwelveBit: return "不支持这种JPEG图片（12位精度）";
    case JpegFault::Lossless: return "不支持这种JPEG图片（无损压缩）";
    case JpegFault::Hierarchical: return "不支持这种JPEG图片（分级编码）";
    case JpegFault::Dnl: return "不支持这种JPEG图片（DNL标记）";
    case JpegFault::TooLarge: return "不支持这种JPEG图片（宽或高超过65500像素）";
    case JpegFault::Damaged:
    case JpegFault::None: break;
  }
  return "JPEG图片已损坏" + library;
}

std::string readReason(const Error& e) {
  switch (e.sysErrno) {
    case ENOENT: return "文件不存在";
    case EACCES:
    case EPERM: return "没有读取权限";
    case EBUSY: return "文件正被其他程序使用";
    case EISDIR: return "这是一个文件夹";
    case Error::kNotAFile: return "不是普通文件（可能是管道或设备）";
    case EIO: return "磁盘读写错误";
    case ENOMEM: return "内存不足";
    case 0: return pictureReason(e);
    default: return systemReason(e);
  }
}

std::string folderReason(const Error& e) {
  switch (e.sysErrno) {
    case ENOENT: return "文件夹不存在";
    case ENOTDIR: return "这不是文件夹";
    case EACCES:
    case EPERM: return "没有打开文件夹的权限";
    case EIO: return "磁盘读写错误";
    case ENOMEM: return "内存不足";
    default: return systemReason(e);
  }
}

}  // namespace

std::string folderPath(std::string folder) {
  if (folder.empty() || !platform::isPathSeparator(folder.back())) folder += platform::kPathSeparator;
  return folder;
}

std::string outputName(std::string_view first, std::string_view second, std::string_view extension) {
  std::string name;
  name.reserve(first.size() + second.size() + 1 + extension.size());
  name.append(first).append("-").append(second).append(extension);
  return name;
}

MergedSize mergedSize(formats::PixelSize each, Direction direction) {
  const std::int64_t w = each.width, h = each.height;
  return direction == Direction::Horizontal ? MergedSize{2 * w, h} : MergedSize{w, 2 * h};
}

std::string sizeWarning(std::string_view entry) {
  std::string text(entry);
  text += kSizeWarningSuffix;
  return text;
}

std::string collisionWarning(std::string_view output) {
  return "有两对图片的合并结果同名（" + std::string(output) + "），请先为图片改名！";
}

std::string folderFailure(const Error& error) { return error.file + "无法打开：" + folderReason(error) + "！"; }

std::string threadFailure() { return "无法开始合并：系统不允许再创建线程！"; }

std::string PairFailure::message() const {
  const std::string name(nameOf(error.file));
  switch (kind) {
    case Kind::ReadPicture: return name + "无法读取：" + readReason(error) + "！";
    case Kind::SizeChanged: return name + "的尺寸在检查之后发生了变化！";
    case Kind::TooLarge: return name + "无法写入：合并后的图片超过了BMP文件的2GB上限！";
    case Kind::WriteOutput: return name + "无法写入：" + writeReason(error) + "！";
  }
  return name;
}

}  // namespace orvandi::merge
