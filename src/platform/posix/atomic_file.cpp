// SPDX-License-Identifier: MIT
#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

#include "platform/system_error.h"

namespace orvandi::platform {
namespace {

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "<folder>/.<name>.<random>.orvandi-tmp", kept within NAME_MAX.
std::string tempNameFor(const std::string& path) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::string suffix = ".";
  for (int i = 0; i < 8; ++i) suffix += kAlphabet[pick(device)];
  suffix += kTempSuffix;
  std::string name = nameOf(path);
  const std::size_t room = 255 - 1 - suffix.size();
  if (name.size() > room) name.resize(room);
  std::string folder = folderOf(path);
  if (folder.back() != '/') folder += '/';
  return folder + "." + name + suffix;
}

}  // namespace

FileOps FileOps::system() {
  return FileOps{
      [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
      [](int fd, const void* data, std::size_t size, off_t offset) {
        return ::pwrite(fd, data, size, offset);
      },
      [](const char* from, const char* to) { return ::rename(from, to); },
  };
}

Result<AtomicFile> AtomicFile::create(const std::string& path, const FileOps& ops) {
  // An unnamed file first: if the process dies while writing, nothing is left.
  int fd = ops.open(folderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    // Locked before it has any name; and it can only get one where the
    // descriptors show as names (no /proc in some containers).
    ::flock(fd, LOCK_EX);
    if (::access((ops.descriptorFolder + std::to_string(fd)).c_str(), F_OK) == 0) {
      return AtomicFile(path, ops, fd, {});
    }
    ::close(fd);
  } else if (const int err = errno; err != EOPNOTSUPP && err != EISDIR && err != EINVAL) {
    return systemError(path, "creating the output", err);
  }
  // A hidden name, locked while it is written.
  int err = EEXIST;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = tempNameFor(path);
    fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      err = errno;
      if (err != EEXIST) break;
      continue;
    }
    // Another batch's clean-up may have taken the new name for a leftover
    // before the lock was ours: then the file has no name any more.
    struct stat st {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
      return AtomicFile(path, ops, fd, std::move(temp));
    }
    ::close(fd);
  }
  return systemError(path, "creating the output", err);
}

AtomicFile::AtomicFile(std::string path, const FileOps& ops, int fd, std::string tempPath)
    : path_(std::move(path)), ops_(ops), fd_(fd), tempPath_(std::move(tempPath)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      ops_(std::move(other.ops_)),
      fd_(std::exchange(other.fd_, -1)),
      tempPath_(std::move(other.tempPath_)) {
  other.tempPath_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    ops_ = std::move(other.ops_);
    fd_ = std::exchange(other.fd_, -1);
    tempPath_ = std::exchange(other.tempPath_, {});
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!tempPath_.empty()) ::unlink(std::exchange(tempPath_, {}).c_str());
}

Error AtomicFile::failure(const char* step, int err) const { return systemError(path_, step, err); }

Result<void> AtomicFile::reserve(std::int64_t size) {
  if (::fallocate(fd_, 0, 0, static_cast<off_t>(size)) == 0) return {};
  const int err = errno;
  if (err == ENOSPC || err == EDQUOT || err == EFBIG) return failure("writing the output", err);
  return {};
}

Result<void> AtomicFile::writeAt(std::int64_t offset, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ops_.pwrite(fd_, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failure("writing the output", n < 0 ? errno : ENOSPC);
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return {};
}

Result<void> AtomicFile::commit() {
  if (tempPath_.empty()) {
    // Give the unnamed file a hidden name; rename() then replaces the output
    // in one step (linkat cannot replace a file).
    const std::string self = ops_.descriptorFolder + std::to_string(fd_);
    for (int attempt = 0; attempt < 16 && tempPath_.empty(); ++attempt) {
      std::string temp = tempNameFor(path_);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        tempPath_ = std::move(temp);
      } else if (errno != EEXIST) {
        return failure("saving the output", errno);
      }
    }
    if (tempPath_.empty()) return failure("saving the output", EEXIST);
  }
  // Renamed while still locked, then closed.
  if (ops_.rename(tempPath_.c_str(), path_.c_str()) != 0) return failure("saving the output", errno);
  tempPath_.clear();
  if (::close(std::exchange(fd_, -1)) != 0) return failure("writing the output", errno);
  return {};
}

void removeStaleTempFiles(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  const int dirFd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.size() < 2 || name[0] != '.' || !name.ends_with(kTempSuffix)) continue;
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    // A writer holds its lock until the file has its own name or is gone;
    // what is removed is the very file whose lock was taken.
    struct stat locked {}, named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &locked) == 0 &&
        ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && locked.st_ino == named.st_ino &&
        locked.st_dev == named.st_dev) {
      ::unlinkat(dirFd, name.c_str(), 0);
    }
    ::close(fd);
  }
}

}  // namespace orvandi::platform
