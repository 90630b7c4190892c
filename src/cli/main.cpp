// SPDX-License-Identifier: MIT
// orvandi-merge: the merge batch without a window, for scripts and benchmarks.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "formats/image_writer.h"
#include "merge/batch.h"
#include "platform/folder_listing.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

using orvandi::merge::BatchOutcome;
using orvandi::merge::Direction;

constexpr int kExitWritten = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSignalled = 128;  // plus the signal's number

// In Chinese, as every message of the batch is.
constexpr std::string_view kUsage =
    "用法：orvandi-merge [--vertical] [--jobs N] 文件夹\n"
    "\n"
    "把文件夹中的 JPEG 照片按列表顺序两两配对（第 1 张与第 2 张、第 3 张与第 4 张……），\n"
    "每一对合并成一张 BMP 图片，以两张照片的文件名命名，保存在同一文件夹中：\n"
    "默认左右并排，加 --vertical 则上下排列。照片数量必须为偶数，\n"
    "且所有照片的尺寸必须与第一张相同。\n"
    "\n"
    "  --vertical   把每对中的第二张放在第一张下面\n"
    "  --jobs N     同时合并 N 对（默认：每个处理器核心一对）\n"
    "  --help       显示本帮助\n"
    "  --version    显示版本\n"
    "\n"
    "退出状态：每一对都已写入为 0；拒绝合并或合并失败为 1；用法错误为 2；\n"
    "被信号停止时为 128 加信号编号（Ctrl-C 为 130）。\n";

// Stop requests (Ctrl-C, kill, a closed terminal) are polled here, so a stop
// lands between two blocks of rows instead of in the middle of a write.
class TerminalHost final : public orvandi::merge::BatchHost {
 public:
  explicit TerminalHost(orvandi::platform::StopRequests& stops)
      : stops_(stops), progress_(orvandi::platform::standardErrorIsTerminal()) {}

  void showWarning(const std::string& text) override {
    clearProgress();
    std::cerr << text << '\n';
  }
  void lockControls() override {}
  void unlockControls() override { clearProgress(); }
  void selectEntry(std::size_t) override {}
  void pairWritten(const orvandi::merge::PairWritten& pair) override {
    clearProgress();
    std::cout << pair.outputPath << std::endl;
    if (progress_) {
      std::cerr << "\r" << pair.pair + 1 << "/" << pair.pairs << std::flush;
      shown_ = true;
    }
  }
  void processEvents() override {}
  bool stopRequested() override { return stops_.first() != 0; }
  int stoppedBy() const { return stops_.first(); }

 private:
  void clearProgress() {
    if (shown_) std::cerr << "\r\033[K" << std::flush;
    shown_ = false;
  }

  orvandi::platform::StopRequests& stops_;
  bool progress_;
  bool shown_ = false;
};

int usageError(const std::string& message) {
  std::cerr << "orvandi-merge：" << message << "\n\n" << kUsage;
  return kExitUsage;
}

std::string inQuotes(std::string_view text) { return "“" + std::string(text) + "”"; }

}  // namespace

int main(int argc, char** argv) {
  const orvandi::platform::Utf8Output utf8Output;
  const std::vector<std::string> args = orvandi::platform::commandLineArguments(argc, argv);
  argc = static_cast<int>(args.size());
  Direction direction = Direction::Horizontal;
  orvandi::merge::BatchOptions options;
  std::string folder;
  bool haveFolder = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return kExitWritten;
    } else if (arg == "--version") {
      std::cout << "orvandi-merge " ORVANDI_VERSION "\n";
      return kExitWritten;
    } else if (arg == "--vertical") {
      direction = Direction::Vertical;
    } else if (arg == "--jobs" || arg.starts_with("--jobs=")) {
      std::string_view value;
      if (arg == "--jobs") {
        if (++i >= argc) return usageError("--jobs 后面需要一个数字");
        value = args[i];
      } else {
        value = arg.substr(7);
      }
      unsigned jobs = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), jobs);
      if (ec != std::errc() || end != value.data() + value.size() || jobs == 0 || jobs > 1024) {
        return usageError("--jobs 的值必须是 1 到 1024 之间的整数，不能是" + inQuotes(value));
      }
      options.jobs = jobs;
    } else if (arg == "--format") {
      if (++i >= argc) return usageError("--format 后面需要一个格式名");
      options.format = orvandi::formats::findOutputFormat(args[i]);
      if (!options.format) return usageError("未知的格式" + inQuotes(args[i]));
    } else if (arg == "--") {
      if (i + 1 != argc - 1 || haveFolder) return usageError("只能给出一个文件夹");
      folder = args[++i];
      haveFolder = true;
    } else if (arg.starts_with("-") && arg.size() > 1) {
      return usageError("未知的选项" + inQuotes(arg));
    } else {
      if (haveFolder) return usageError("只能给出一个文件夹");
      folder = args[i];
      haveFolder = true;
    }
  }
  if (!haveFolder) return usageError("没有给出文件夹");
  // What is not there, or not a folder, is a mistake in the command; a
  // folder that cannot be read is the listing's to name.
  std::error_code ec;
  const auto type = std::filesystem::status(orvandi::platform::pathFromUtf8(folder), ec).type();
  if (type == std::filesystem::file_type::not_found) return usageError(inQuotes(folder) + "不存在");
  if (!ec && type != std::filesystem::file_type::directory) return usageError(inQuotes(folder) + "不是文件夹");

  orvandi::platform::StopRequests stops;  // before any worker exists
  TerminalHost host(stops);
  auto entries = orvandi::platform::listJpegFiles(folder);
  if (host.stopRequested()) return kExitSignalled + host.stoppedBy();
  if (!entries) {
    host.showWarning(orvandi::merge::folderFailure(entries.error()));
    return kExitFailed;
  }
  const BatchOutcome outcome = orvandi::merge::runBatch(host, folder, *entries, direction, options);
  if (host.stoppedBy() != 0 && outcome != BatchOutcome::Written) return kExitSignalled + host.stoppedBy();
  switch (outcome) {
    case BatchOutcome::Written: return kExitWritten;
    case BatchOutcome::Stopped:
    case BatchOutcome::Refused:
    case BatchOutcome::Failed: return kExitFailed;
  }
  return kExitFailed;
}
