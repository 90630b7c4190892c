#include "merge/pairing.h"

#include <cerrno>

namespace orvandi::merge {
namespace {

std::string_view nameOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string writeReason(const Error& e) {
  switch (e.sysErrno) {
    case ENOSPC: return "磁盘空间不足";
    case EDQUOT: return "超出磁盘配额";
    case EROFS: return "文件夹是只读的";
    case EACCES:
    case EPERM: return "没有写入权限";
    case EISDIR: return "已有同名的文件夹";
    case ENOENT: return "文件夹已不存在";
    case ENAMETOOLONG: return "文件名过长";
    case EIO: return "磁盘读写错误";
    default: return e.reason;
  }
}

std::string readReason(const Error& e) {
  switch (e.sysErrno) {
    case ENOENT: return "文件不存在";
    case EACCES:
    case EPERM: return "没有读取权限";
    case EISDIR: return "这是一个文件夹";
    case 0: return "不是完好的JPEG图片（" + e.reason + "）";
    default: return e.reason;
  }
}

}  // namespace

std::string folderPath(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string outputName(std::string_view first, std::string_view second) {
  std::string name;
  name.reserve(first.size() + second.size() + 5);
  name.append(first).append("-").append(second).append(".bmp");
  return name;
}

MergedSize mergedSize(platform::PixelSize each, Direction direction) {
  const std::int64_t w = each.width, h = each.height;
  return direction == Direction::Horizontal ? MergedSize{2 * w, h} : MergedSize{w, 2 * h};
}

std::string sizeWarning(std::string_view entry) {
  std::string text(entry);
  text += kSizeWarningSuffix;
  return text;
}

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
