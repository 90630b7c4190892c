// SPDX-License-Identifier: MIT
#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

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

// Who writes a temporary file, for file systems without locks: this
// machine as 8 hex digits (its name, its boot, since two machines may share
// a name, and its process-id namespace, as processes of other containers
// are not ours to ask about), and the process.
std::string writerTag() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string identity = host;
  char boot[64] = {};
  if (std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
    if (std::fgets(boot, sizeof boot, f)) identity += boot;
    std::fclose(f);
  }
  char ns[64] = {};
  if (::readlink("/proc/self/ns/pid", ns, sizeof ns - 1) > 0) identity += ns;
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : identity) hash = (hash ^ c) * 16777619u;
  char tag[32];
  std::snprintf(tag, sizeof tag, "%08x-%ld", hash, static_cast<long>(::getpid()));
  return tag;
}

// "<folder>/.<name>.<random>.<machine>-<process>.orvandi-tmp", kept within NAME_MAX.
std::string tempNameFor(const std::string& path) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::string suffix = ".";
  for (int i = 0; i < 8; ++i) suffix += kAlphabet[pick(device)];
  suffix += '.';
  suffix += writerTag();
  suffix += kTempSuffix;
  std::string name = nameOf(path);
  const std::size_t room = 255 - 1 - suffix.size();
  if (name.size() > room) name.resize(room);
  std::string folder = folderOf(path);
  if (folder.back() != '/') folder += '/';
  return folder + "." + name + suffix;
}

// A temporary file that no lock can tell about is a leftover only when its
// name says that a process of this machine wrote it and that process is
// gone; a process id taken again since keeps it, which is the safe side.
bool writerIsGone(const std::string& name) {
  const std::string stem = name.substr(0, name.size() - std::strlen(kTempSuffix));
  const auto dot = stem.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string tag = stem.substr(dot + 1);
  const std::string mine = writerTag();
  const auto dash = mine.find('-');
  if (tag.size() <= dash + 1 || tag.compare(0, dash + 1, mine, 0, dash + 1) != 0) return false;
  long pid = 0;
  for (char c : tag.substr(dash + 1)) {
    if (c < '0' || c > '9' || pid > (1L << 40)) return false;
    pid = pid * 10 + (c - '0');
  }
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

int FileOps::systemOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileOps::systemPwrite(int fd, const void* data, std::size_t size, off_t offset) {
  return ::pwrite(fd, data, size, offset);
}
int FileOps::systemRename(const char* from, const char* to) { return ::rename(from, to); }
int FileOps::systemFlock(int fd, int operation) { return ::flock(fd, operation); }
int FileOps::systemFallocate(int fd, int mode, off_t offset, off_t length) {
  return ::fallocate(fd, mode, offset, length);
}
int FileOps::systemLinkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  return ::linkat(fromDir, from, toDir, to, flags);
}
int FileOps::systemClose(int fd) { return ::close(fd); }
int FileOps::systemFstatvfs(int fd, struct statvfs* info) { return ::fstatvfs(fd, info); }

Result<AtomicFile> AtomicFile::create(const std::string& path, const FileOps& ops) {
  // An unnamed file first: if the process dies while writing, nothing is left.
  int fd = ops.open(folderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    // Locked before it has any name (where the file system has locks; its
    // hidden name tells who writes it otherwise); and it can only get one
    // where the descriptors show as names (no /proc in some containers).
    ops.flock(fd, LOCK_EX);
    if (::access((ops.descriptorFolder + std::to_string(fd)).c_str(), F_OK) == 0) {
      return AtomicFile(path, ops, fd, {});
    }
    ops.close(fd);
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
    // Without locks the name alone keeps other batches off (see
    // writerIsGone()). With them, another batch's clean-up may have taken
    // the new name for a leftover before the lock was ours: then the file
    // has no name any more.
    struct stat st {};
    if (ops.flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink > 0) {
      return AtomicFile(path, ops, fd, std::move(temp));
    }
    ops.close(fd);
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
  // Removed while still locked, so that no clean-up finds it unlocked first.
  if (!tempPath_.empty()) ::unlink(std::exchange(tempPath_, {}).c_str());
  if (fd_ >= 0) ops_.close(std::exchange(fd_, -1));
}

Error AtomicFile::failure(const char* step, int err) const { return systemError(path_, step, err); }

Result<void> AtomicFile::reserve(std::int64_t size) {
  if (ops_.fallocate(fd_, 0, 0, static_cast<off_t>(size)) == 0) return {};
  const int err = errno;
  if (err != ENOSPC && err != EDQUOT && err != EFBIG) return {};
  Error full = failure("writing the output", err);
  if (err == ENOSPC) {
    // What a failed reservation took is given back first, so that the free
    // space told is what there was beside this file.
    struct statvfs info {};
    if (::ftruncate(fd_, 0) == 0 && ops_.fstatvfs(fd_, &info) == 0) {
      full.bytesNeeded = size;
      full.bytesFree = static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
    }
  }
  return full;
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
      if (ops_.linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        tempPath_ = std::move(temp);
      } else if (errno != EEXIST) {
        return failure("saving the output", errno);
      }
    }
    if (tempPath_.empty()) return failure("saving the output", EEXIST);
  }
  // Writes that failed on their way to the disk come out when a descriptor
  // of the file is closed (NFS); closing a second one asks for them while
  // the first keeps the lock, before the output takes its name.
  const int flushing = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (flushing < 0) return failure("writing the output", errno);
  if (ops_.close(flushing) != 0) return failure("writing the output", errno);
  // Renamed while still locked, then closed.
  if (ops_.rename(tempPath_.c_str(), path_.c_str()) != 0) return failure("saving the output", errno);
  tempPath_.clear();
  ops_.close(std::exchange(fd_, -1));  // the output is whole and named: nothing can be lost now
  return {};
}

void removeStaleTempFiles(const std::string& folder, const FileOps& ops) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  const int dirFd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.size() < 2 || name[0] != '.' || !name.ends_with(kTempSuffix)) continue;
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    // A writer holds its lock until the file has its own name or is gone;
    // what is removed is the very file whose lock was taken. Without locks,
    // the name tells whether its writer is gone.
    bool stale = false;
    if (ops.flock(fd, LOCK_EX | LOCK_NB) == 0) {
      stale = true;
    } else if (errno != EWOULDBLOCK) {
      stale = writerIsGone(name);
    }
    struct stat opened {}, named {};
    if (stale && ::fstat(fd, &opened) == 0 && ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        opened.st_ino == named.st_ino && opened.st_dev == named.st_dev) {
      ::unlinkat(dirFd, name.c_str(), 0);
    }
    ops.close(fd);
  }
}

}  // namespace orvandi::platform
