// SPDX-License-Identifier: MIT
// An output file that appears whole or not at all: it is written under a
// temporary name in the same folder and renamed over its own name only once
// every byte is written. A failure, or the object going away uncommitted,
// removes the temporary file and leaves any earlier file of that name as it was.
#pragma once

#ifndef _WIN32
#include <sys/statvfs.h>
#include <sys/types.h>
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/result.h"

namespace orvandi::platform {

#ifdef _WIN32
// The system calls through which outputs are created, written and named;
// tests put failing ones in their place. Each returns 0 or the system's
// error code (what GetLastError() tells).
struct FileOps {
  // CreateFileW of a new hidden file, opened for writing and renaming only by us.
  std::function<std::uint32_t(const std::wstring& path, void** handle)> create;
  // WriteFile of `size` bytes at `offset`; `*written` is what was written.
  std::function<std::uint32_t(void* handle, const void* data, std::uint32_t size, std::int64_t offset,
                              std::uint32_t* written)>
      write;
  // Gives the open file `handle` the path `name`, replacing a file there.
  std::function<std::uint32_t(void* handle, const std::wstring& name)> rename;
  // Takes the hidden attribute off the open file `handle` before it gets its name.
  std::function<std::uint32_t(void* handle)> reveal;

  static FileOps system();
};
#else
// The system calls through which outputs are created, written and named;
// tests put failing ones in their place (root writes into read-only folders,
// and no file system at hand lacks locks). Each returns what the system
// call returns and sets errno; each is the system's own unless replaced.
struct FileOps {
  std::function<int(const char* path, int flags, mode_t mode)> open = systemOpen;
  std::function<ssize_t(int fd, const void* data, std::size_t size, off_t offset)> pwrite = systemPwrite;
  std::function<int(const char* from, const char* to)> rename = systemRename;
  std::function<int(int fd, int operation)> flock = systemFlock;
  std::function<int(int fd, int mode, off_t offset, off_t length)> fallocate = systemFallocate;
  std::function<int(int fromDir, const char* from, int toDir, const char* to, int flags)> linkat = systemLinkat;
  std::function<int(int fd)> close = systemClose;
  // What is free on the file's disk (f_bavail blocks of f_frsize bytes).
  std::function<int(int fd, struct statvfs* info)> fstatvfs = systemFstatvfs;
  // Where the open descriptors show as names; an unnamed file (O_TMPFILE)
  // gets its name through it, so without it hidden named files serve.
  std::string descriptorFolder = "/proc/self/fd/";

  static FileOps system() { return {}; }

 private:
  static int systemOpen(const char* path, int flags, mode_t mode);
  static ssize_t systemPwrite(int fd, const void* data, std::size_t size, off_t offset);
  static int systemRename(const char* from, const char* to);
  static int systemFlock(int fd, int operation);
  static int systemFallocate(int fd, int mode, off_t offset, off_t length);
  static int systemLinkat(int fromDir, const char* from, int toDir, const char* to, int flags);
  static int systemClose(int fd);
  static int systemFstatvfs(int fd, struct statvfs* info);
};
#endif

// Temporary files are hidden and end in this, so no listing ever shows them.
// Each stays locked until it has its own name, so that another batch in the
// same folder never takes it for a leftover. Where the file system has no
// locks (NFS without its lock manager), the name tells the machine and the
// process writing it, and only a file whose process is gone is a leftover.
inline constexpr const char* kTempSuffix = ".orvandi-tmp";

class AtomicFile {
 public:
  static Result<AtomicFile> create(const std::string& path, const FileOps& ops);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  ~AtomicFile();

  // Sets aside disk space for `size` bytes, so that a full disk is known
  // before any work goes into the file (the error then tells the bytes
  // needed and free); file systems that cannot do so just go on.
  Result<void> reserve(std::int64_t size);
  Result<void> writeAt(std::int64_t offset, const void* data, std::size_t size);
  // Renames the file over path() once what was written is known to be on
  // its way to the disk (NFS tells of failed writes only when a file is
  // closed), then closes it; a symbolic link standing there is replaced,
  // never written through. Once renamed the output counts as written: a
  // failing close after that loses nothing.
  Result<void> commit();

  const std::string& path() const { return path_; }

 private:
  void discard();
  Error failure(const char* step, int err) const;

  std::string path_;
  FileOps ops_;
#ifdef _WIN32
  AtomicFile(std::string path, const FileOps& ops, void* handle, std::string tempPath);
  void* handle_ = nullptr;  // the open hidden file; none once committed or discarded
#else
  AtomicFile(std::string path, const FileOps& ops, int fd, std::string tempPath);
  int fd_ = -1;
#endif
  std::string tempPath_;  // empty while the file has no name yet (O_TMPFILE)
};

// Removes the temporary files that a process killed while writing left in
// `folder`; those of a process still writing are locked and stay (without
// locks: those of a process of this machine that is gone go, the rest stay).
void removeStaleTempFiles(const std::string& folder, const FileOps& ops = FileOps::system());

}  // namespace orvandi::platform
