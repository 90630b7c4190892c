// SPDX-License-Identifier: MIT
// The one AtomicFile: how an output is created, written, named and taken
// away, through the steps of FileOps that each system fills.
#include "platform/atomic_file.h"

#include <new>
#include <random>
#include <utility>

#include "platform/file_ops_system.h"
#include "platform/paths.h"

namespace orvandi::platform {
namespace {

constexpr const char* kCreating = "creating the output";
constexpr const char* kWriting = "writing the output";
constexpr const char* kSaving = "saving the output";
constexpr int kNameAttempts = 16;

// "<folder>/.<name>.<random>.<machine>-<process>.orvandi-tmp" (no writer
// where every file system has locks), kept within the longest name a folder
// may hold.
std::string tempNameFor(const std::string& path) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::string suffix = ".";
  for (int i = 0; i < 8; ++i) suffix += kAlphabet[pick(device)];
  if (const std::string writer = files::writerTag(); !writer.empty()) suffix += "." + writer;
  suffix += kTempSuffix;
  const std::string_view name = nameOf(path);
  const std::string folder = path.substr(0, path.size() - name.size());  // with its separator, if any
  return folder + "." + files::fitName(std::string(name), files::kNameLimit - 1 - suffix.size()) + suffix;
}

}  // namespace

bool nameFits(std::string_view name) {
  return files::fitName(std::string(name), files::kNameLimit).size() == name.size();
}

Result<AtomicFile> AtomicFile::create(const std::string& path, const FileOps& ops) {
  // An unnamed file first: if the process dies while writing, nothing is
  // left. Locked before it has any name (where the file system has locks;
  // its hidden name tells who writes it otherwise).
  FileHandle file = kNoFile;
  if (const SystemCode code = ops.createUnnamed(path, &file); code == 0) {
    ops.lock(file, true);
    return AtomicFile(path, ops, file, {});
  } else if (!files::isUnsupported(code)) {
    return files::error(path, kCreating, code);
  }
  // A hidden name, locked while it is written.
  SystemCode code = files::kExists;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temp = tempNameFor(path);
    code = ops.create(temp, &file);
    if (code != 0) {
      if (!files::isExists(code)) break;
      continue;
    }
    // Without locks the name alone keeps other batches off (see
    // removeStaleTempFiles()). With them, another batch's clean-up may have
    // taken the new name for a leftover before the lock was ours: then the
    // file has no name any more.
    if (ops.lock(file, true) != 0 || !ops.lost(file)) return AtomicFile(path, ops, file, std::move(temp));
    ops.close(file);
    code = files::kExists;
  }
  return files::error(path, kCreating, code);
}

AtomicFile::AtomicFile(std::string path, const FileOps& ops, FileHandle file, std::string tempPath)
    : path_(std::move(path)), ops_(ops), file_(file), tempPath_(std::move(tempPath)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      ops_(std::move(other.ops_)),
      file_(std::exchange(other.file_, kNoFile)),
      tempPath_(std::exchange(other.tempPath_, {})) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    ops_ = std::move(other.ops_);
    file_ = std::exchange(other.file_, kNoFile);
    tempPath_ = std::exchange(other.tempPath_, {});
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  // Removed while still locked, so that no clean-up finds it unlocked first.
  if (file_ != kNoFile) ops_.discard(std::exchange(file_, kNoFile), std::exchange(tempPath_, {}));
}

Result<void> AtomicFile::reserve(std::int64_t size) {
  const SystemCode code = ops_.reserve(file_, size);
  // Some file systems (and Wine) cannot reserve; only a lack of room matters here.
  if (code == 0 || !files::isOutOfRoom(code)) return {};
  Error full = files::error(path_, kWriting, code);
  // What the failed reservation took is given back by then, so that the
  // free space told is what there was beside this file.
  std::int64_t free = 0;
  if (files::tellsFreeSpace(code) && ops_.freeSpace(path_, &free) == 0) {
    full.bytesNeeded = size;
    full.bytesFree = free;
  }
  return full;
}

Result<void> AtomicFile::writeAt(std::int64_t offset, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    std::size_t written = 0;
    SystemCode code = ops_.write(file_, bytes, size, offset, &written);
    if (code == 0 && written == 0) code = files::kDiskFull;
    if (code != 0) {
      Error failed = files::error(path_, kWriting, code);
      // The file needs at least what it would hold after this write; what
      // is free is for the caller to tell once this file has gone.
      if (files::tellsFreeSpace(code)) {
        failed.bytesNeeded = offset + static_cast<std::int64_t>(size);
        failed.neededAtLeast = true;
      }
      return failed;
    }
    bytes += written;
    size -= written;
    offset += static_cast<std::int64_t>(written);
  }
  return {};
}

Result<void> AtomicFile::commit() {
  try {
    return commitNamed();
  } catch (const std::bad_alloc&) {  // the temporary name's memory; the file stays as it was, unnamed
    return Error{path_, kSaving, "out of memory", Cause::OutOfMemory};
  }
}

Result<void> AtomicFile::commitNamed() {
  if (tempPath_.empty()) {
    // Give the unnamed file a hidden name; the rename then replaces the
    // output in one step (a link cannot replace a file).
    for (int attempt = 0; attempt < kNameAttempts && tempPath_.empty(); ++attempt) {
      std::string temp = tempNameFor(path_);
      if (const SystemCode code = ops_.link(file_, temp); code == 0) {
        tempPath_ = std::move(temp);
      } else if (!files::isExists(code)) {
        return files::error(path_, kSaving, code);
      }
    }
    if (tempPath_.empty()) return files::error(path_, kSaving, files::kExists);
  }
  // Writes that failed on their way to the disk come out before the output
  // takes its name, while the lock holds.
  if (const SystemCode code = ops_.flush(file_); code != 0) return files::error(path_, kWriting, code);
  // The output is an ordinary visible file; only its temporary name hid it.
  // Where that cannot be, it does not replace an earlier visible one.
  if (const SystemCode code = ops_.reveal(file_); code != 0) return files::error(path_, kSaving, code);
  // Renamed while still locked, then closed.
  if (const SystemCode code = ops_.rename(file_, tempPath_, path_); code != 0) {
    return files::savingError(path_, code);
  }
  tempPath_.clear();
  ops_.close(std::exchange(file_, kNoFile));  // the output is whole and named: nothing can be lost now
  return {};
}

}  // namespace orvandi::platform
