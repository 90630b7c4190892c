// SPDX-License-Identifier: MIT
// An output file that appears whole or not at all: it is written under a
// temporary name in the same folder and renamed over its own name only once
// every byte is written. A failure, or the object going away uncommitted,
// removes the temporary file and leaves any earlier file of that name as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace orvandi::platform {

// An open file as the system knows it: a descriptor on Linux, a HANDLE on
// Windows.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// What a call of FileOps tells: 0 when it worked, else the system's own
// number for what went wrong (errno on Linux, GetLastError() on Windows).
using SystemCode = std::uint32_t;

// The system calls through which outputs are created, written and named;
// tests put failing ones in their place (root writes into read-only folders,
// and no file system at hand lacks locks). Paths are UTF-8. FileOps::system()
// has each system's own; each member is one step, the same on every system,
// and does nothing (telling 0) where the system has no such step.
struct FileOps {
  // A new file in the folder of `path` that has no name yet and vanishes
  // with the process (O_TMPFILE); a code that says "unsupported" where the
  // system or the file system has none, or where it could never be named.
  std::function<SystemCode(const std::string& path, FileHandle* file)> createUnnamed;
  // A new hidden file at `path`, open for writing; never an existing file,
  // never through a link.
  std::function<SystemCode(const std::string& path, FileHandle* file)> create;
  // Locks `file` against other batches' clean-up, waiting for the lock or
  // (`wait` false) failing at once when another process holds it. Where
  // creating the file without sharing is its lock (Windows), there is
  // nothing to take.
  std::function<SystemCode(FileHandle file, bool wait)> lock;
  // Whether the file created at a name has lost it since (another batch's
  // clean-up took it before the lock was ours).
  std::function<bool(FileHandle file)> lost;
  // Writes up to `size` bytes at `offset`; `*written` is what was written.
  std::function<SystemCode(FileHandle file, const void* data, std::size_t size, std::int64_t offset,
                           std::size_t* written)>
      write;
  // Sets aside disk space for `size` bytes; a failure gives back what it took.
  std::function<SystemCode(FileHandle file, std::int64_t size)> reserve;
  // What is free on the disk of the folder that `path` is in.
  std::function<SystemCode(const std::string& path, std::int64_t* bytes)> freeSpace;
  // Asks for the failures of writes still on their way to the disk (NFS
  // tells them only when a descriptor of the file is closed).
  std::function<SystemCode(FileHandle file)> flush;
  // Makes the hidden file an ordinary visible one before it gets its name.
  std::function<SystemCode(FileHandle file)> reveal;
  // Gives the unnamed file `file` the name `path` (never replacing a file).
  std::function<SystemCode(FileHandle file, const std::string& path)> link;
  // Gives `file`, now named `from`, the name `to`, replacing a file there.
  std::function<SystemCode(FileHandle file, const std::string& from, const std::string& to)> rename;
  // Removes the file not yet given its name (`path`, or none while it has
  // none) before its lock goes, and closes it.
  std::function<void(FileHandle file, const std::string& path)> discard;
  std::function<SystemCode(FileHandle file)> close;

  static FileOps system();
#ifndef _WIN32
  // The system's own, where the open descriptors show as names in
  // `descriptorFolder` ("/proc/self/fd/"; some containers have no /proc):
  // an unnamed file gets its name through it, so without it hidden named
  // files serve.
  static FileOps system(const std::string& descriptorFolder);
#endif
};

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
  // Writes all of `data` at `offset`. Where the disk fills, the error tells
  // as bytesNeeded (neededAtLeast) the size the file would have reached.
  Result<void> writeAt(std::int64_t offset, const void* data, std::size_t size);
  // Renames the file over path() once what was written is known to be on
  // its way to the disk (NFS tells of failed writes only when a file is
  // closed), then closes it; a symbolic link standing there is replaced,
  // never written through. Once renamed the output counts as written: a
  // failing close after that loses nothing.
  Result<void> commit();

  const std::string& path() const { return path_; }

 private:
  AtomicFile(std::string path, const FileOps& ops, FileHandle file, std::string tempPath);
  Result<void> commitNamed();  // commit() but for running out of memory
  void discard();

  std::string path_;
  FileOps ops_;
  FileHandle file_ = kNoFile;  // the open temporary file; none once committed or discarded
  std::string tempPath_;       // empty while the file has no name yet (O_TMPFILE)
};

// Whether a folder can hold a file named `name` (no folder in it): the
// longest name is 255 bytes here, 255 UTF-16 units on Windows.
bool nameFits(std::string_view name);

// Removes the temporary files that a process killed while writing left in
// `folder`; those of a process still writing are locked and stay (without
// locks: those of a process of this machine that is gone go, the rest stay).
void removeStaleTempFiles(const std::string& folder, const FileOps& ops = FileOps::system());

}  // namespace orvandi::platform
