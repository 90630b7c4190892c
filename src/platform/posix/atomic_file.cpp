// SPDX-License-Identifier: MIT
// Linux's steps for AtomicFile: descriptors, O_TMPFILE, flock, and hidden
// names that tell their writer where the file system has no locks.
#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/file_ops_system.h"
#include "platform/system_error.h"

namespace orvandi::platform {
namespace files {

const SystemCode kExists = EEXIST;
const SystemCode kDiskFull = ENOSPC;

bool isExists(SystemCode code) { return code == EEXIST; }
bool isUnsupported(SystemCode code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }
bool isOutOfRoom(SystemCode code) { return code == ENOSPC || code == EDQUOT || code == EFBIG; }
bool tellsFreeSpace(SystemCode code) { return code == ENOSPC; }

Error error(const std::string& file, const char* step, SystemCode code) {
  return systemError(file, step, static_cast<int>(code));
}
Error savingError(const std::string& file, SystemCode code) { return error(file, "saving the output", code); }

// This machine as 8 hex digits (its name, its boot, since two machines may
// share a name, and its process-id namespace, as processes of other
// containers are not ours to ask about), and the process.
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

// Names are bytes here (NAME_MAX of them).
std::string fitName(std::string name, std::size_t room) {
  if (name.size() > room) name.resize(room);
  return name;
}

}  // namespace files
namespace {

SystemCode lastCode() { return static_cast<SystemCode>(errno); }

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A temporary file that no lock can tell about is a leftover only when its
// name says that a process of this machine wrote it and that process is
// gone; a process id taken again since keeps it, which is the safe side.
bool writerIsGone(const std::string& name) {
  const std::string stem = name.substr(0, name.size() - std::strlen(kTempSuffix));
  const auto dot = stem.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string tag = stem.substr(dot + 1);
  const std::string mine = files::writerTag();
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

FileOps FileOps::system() { return system("/proc/self/fd/"); }

FileOps FileOps::system(const std::string& descriptorFolder) {
  FileOps ops;
  ops.createUnnamed = [descriptorFolder](const std::string& path, FileHandle* file) -> SystemCode {
    const int fd = ::open(folderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return lastCode();
    // It can only get a name where the descriptors show as names.
    if (::access((descriptorFolder + std::to_string(fd)).c_str(), F_OK) != 0) {
      ::close(fd);
      return EOPNOTSUPP;
    }
    *file = fd;
    return 0;
  };
  ops.create = [](const std::string& path, FileHandle* file) -> SystemCode {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return lastCode();
    *file = fd;
    return 0;
  };
  ops.lock = [](FileHandle file, bool wait) -> SystemCode {
    return ::flock(static_cast<int>(file), wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0 ? 0 : lastCode();
  };
  ops.lost = [](FileHandle file) {
    struct stat st {};
    return ::fstat(static_cast<int>(file), &st) == 0 && st.st_nlink == 0;
  };
  ops.write = [](FileHandle file, const void* data, std::size_t size, std::int64_t offset,
                 std::size_t* written) -> SystemCode {
    for (;;) {
      const ssize_t n = ::pwrite(static_cast<int>(file), data, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return lastCode();
      *written = static_cast<std::size_t>(n);
      return 0;
    }
  };
  ops.reserve = [](FileHandle file, std::int64_t size) -> SystemCode {
    if (::fallocate(static_cast<int>(file), 0, 0, static_cast<off_t>(size)) == 0) return 0;
    const SystemCode code = lastCode();
    if (code == ENOSPC) (void)::ftruncate(static_cast<int>(file), 0);  // what the attempt took goes back
    return code;
  };
  ops.freeSpace = [](const std::string& path, std::int64_t* bytes) -> SystemCode {
    struct statvfs info {};
    if (::statvfs(folderOf(path).c_str(), &info) != 0) return lastCode();
    *bytes = static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
    return 0;
  };
  ops.flush = [](FileHandle file) -> SystemCode {
    // Closing a second descriptor asks for the failed writes while the first
    // keeps the lock.
    const int flushing = ::fcntl(static_cast<int>(file), F_DUPFD_CLOEXEC, 0);
    if (flushing < 0) return lastCode();
    return ::close(flushing) == 0 ? 0 : lastCode();
  };
  ops.reveal = [](FileHandle) -> SystemCode { return 0; };  // the name alone hides it
  ops.link = [descriptorFolder](FileHandle file, const std::string& path) -> SystemCode {
    const std::string self = descriptorFolder + std::to_string(file);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : lastCode();
  };
  ops.rename = [](FileHandle, const std::string& from, const std::string& to) -> SystemCode {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : lastCode();
  };
  ops.discard = [](FileHandle file, const std::string& path) {
    if (!path.empty()) ::unlink(path.c_str());
    ::close(static_cast<int>(file));
  };
  ops.close = [](FileHandle file) -> SystemCode { return ::close(static_cast<int>(file)) == 0 ? 0 : lastCode(); };
  return ops;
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
    if (const SystemCode code = ops.lock(fd, false); code == 0) {
      stale = true;
    } else if (code != EWOULDBLOCK) {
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
