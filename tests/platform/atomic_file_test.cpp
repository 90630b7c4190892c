// SPDX-License-Identifier: MIT
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "fixtures.h"

namespace orvandi::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Result<void> writeWhole(const std::string& path, const Bytes& bytes, const FileOps& ops) {
  auto file = AtomicFile::create(path, ops);
  if (!file) return file.error();
  if (auto reserved = file->reserve(static_cast<std::int64_t>(bytes.size())); !reserved) return reserved;
  // Back to front, as BMP rows are written.
  for (std::size_t i = bytes.size(); i > 0; i -= 1) {
    if (auto w = file->writeAt(static_cast<std::int64_t>(i - 1), &bytes[i - 1], 1); !w) return w;
  }
  return file->commit();
}

#ifndef _WIN32
// The system's calls, but O_TMPFILE unsupported, as on some file systems.
FileOps withoutTmpfile() {
  FileOps ops = FileOps::system();
  auto open = ops.open;
  ops.open = [open](const char* path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return open(path, flags, mode);
  };
  return ops;
}

// A file system without locks and without O_TMPFILE (NFS without its lock
// manager): every flock fails.
FileOps withoutLocks() {
  FileOps ops = withoutTmpfile();
  ops.flock = [](int, int) {
    errno = ENOLCK;
    return -1;
  };
  return ops;
}

// The ways an output comes to be: an unnamed file; a hidden named one where
// the file system has no unnamed files; the same where the descriptors
// cannot be named (no /proc); and a hidden one that no lock can keep.
enum class Way { Tmpfile, HiddenName, NoProc, NoLocks };

FileOps opsFor(Way way) {
  if (way == Way::NoLocks) return withoutLocks();
  FileOps ops = way == Way::HiddenName ? withoutTmpfile() : FileOps::system();
  if (way == Way::NoProc) ops.descriptorFolder = "/nonexistent-proc/self/fd/";
  return ops;
}

class AtomicFileOps : public ::testing::TestWithParam<Way> {
 protected:
  FileOps ops() const { return opsFor(GetParam()); }
};

TEST_P(AtomicFileOps, CommitReplacesTheOldFileAndLeavesNothingElse) {
  test::TempDir dir;
  const auto out = dir.path() / "a.jpg-b.jpg.bmp";
  test::writeFile(out, Bytes(100, 7));
  const Bytes bytes = {1, 2, 3, 4, 5};
  ASSERT_TRUE(writeWhole(out.string(), bytes, ops()));
  EXPECT_EQ(test::readFile(out), bytes);
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"a.jpg-b.jpg.bmp"}));
}

TEST_P(AtomicFileOps, UncommittedFileLeavesTheOldOneAsItWas) {
  test::TempDir dir;
  const auto out = dir.path() / "out.bmp";
  test::writeFile(out, Bytes(10, 7));
  {
    auto file = AtomicFile::create(out.string(), ops());
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeAt(0, "xyz", 3));
  }
  EXPECT_EQ(test::readFile(out), Bytes(10, 7));
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"out.bmp"}));
}

TEST_P(AtomicFileOps, SymbolicLinkIsReplacedNotWrittenThrough) {
  test::TempDir dir;
  test::writeFile(dir.path() / "target", Bytes(4, 9));
  fs::create_symlink("target", dir.path() / "out.bmp");
  ASSERT_TRUE(writeWhole((dir.path() / "out.bmp").string(), {1}, ops()));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "out.bmp"));
  EXPECT_EQ(test::readFile(dir.path() / "out.bmp"), Bytes{1});
  EXPECT_EQ(test::readFile(dir.path() / "target"), Bytes(4, 9));
}

TEST_P(AtomicFileOps, DirectoryAtTheNameFailsAndKeepsIt) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "out.bmp");
  auto result = writeWhole((dir.path() / "out.bmp").string(), {1, 2}, ops());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().cause, Cause::IsFolder);
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"out.bmp"}));
  EXPECT_TRUE(fs::is_directory(dir.path() / "out.bmp"));
}

// Two batches in one folder: the other one's clean-up runs at the worst
// moments, just after the file is created and just before it gets its name,
// and still takes nothing that is being written.
TEST_P(AtomicFileOps, AnotherBatchsCleanUpNeverTakesAFileBeingWritten) {
  test::TempDir dir;
  const auto out = dir.path() / "a.jpg-b.jpg.bmp";
  FileOps ops = this->ops();
  const FileOps theirs = ops;
  ops.open = [open = ops.open, theirs, folder = dir.str(), first = true](const char* path, int flags,
                                                                         mode_t mode) mutable {
    const int fd = open(path, flags, mode);
    if ((flags & O_CREAT) && std::exchange(first, false)) removeStaleTempFiles(folder, theirs);  // a named one
    return fd;
  };
  ops.rename = [rename = ops.rename, theirs, folder = dir.str()](const char* from, const char* to) {
    removeStaleTempFiles(folder, theirs);
    return rename(from, to);
  };
  const Bytes bytes = {1, 2, 3};
  auto result = writeWhole(out.string(), bytes, ops);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(test::readFile(out), bytes);
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"a.jpg-b.jpg.bmp"}));
}

INSTANTIATE_TEST_SUITE_P(Ways, AtomicFileOps,
                         ::testing::Values(Way::Tmpfile, Way::HiddenName, Way::NoProc, Way::NoLocks),
                         [](const auto& info) {
                           switch (info.param) {
                             case Way::Tmpfile: return "Tmpfile";
                             case Way::HiddenName: return "HiddenName";
                             case Way::NoProc: return "NoProc";
                             case Way::NoLocks: return "NoLocks";
                           }
                           return "";
                         });

// Each system call of the seam failing in turn: the old file stays, nothing
// else is left, and the error is the call's own.
TEST(AtomicFile, FailedCallsKeepTheOldFileAndNameTheReason) {
  auto failing = [](int err) {
    return [err](auto...) {
      errno = err;
      return -1;
    };
  };
  struct Case {
    const char* name;
    std::function<void(FileOps&)> fault;
    Cause cause;
  };
  const Case cases[] = {
      {"read-only folder", [&](FileOps& ops) { ops.open = failing(EROFS); }, Cause::ReadOnly},
      {"full disk while writing", [&](FileOps& ops) { ops.pwrite = failing(ENOSPC); }, Cause::DiskFull},
      {"full disk on reserving", [&](FileOps& ops) { ops.fallocate = failing(ENOSPC); }, Cause::DiskFull},
      {"over quota on reserving", [&](FileOps& ops) { ops.fallocate = failing(EDQUOT); }, Cause::OverQuota},
      {"no room for the hidden name", [&](FileOps& ops) { ops.linkat = failing(ENOSPC); }, Cause::DiskFull},
      // Writes found failed when the file is closed, as NFS tells them.
      {"failed writes told at close", [&](FileOps& ops) { ops.close = failing(EIO); }, Cause::DiskError},
      {"renaming", [&](FileOps& ops) { ops.rename = failing(EACCES); }, Cause::NoPermission},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const auto out = dir.path() / "out.bmp";
    test::writeFile(out, Bytes(3, 1));
    FileOps ops = FileOps::system();
    c.fault(ops);
    auto result = writeWhole(out.string(), {5, 6, 7, 8}, ops);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().file, out.string()) << c.name;
    EXPECT_EQ(result.error().cause, c.cause) << c.name;
    EXPECT_EQ(test::readFile(out), Bytes(3, 1)) << c.name;
    EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"out.bmp"})) << c.name;
  }
}

// A failed reservation tells what the file needed and what was free.
TEST(AtomicFile, FullDiskTellsTheSpaceNeededAndFree) {
  test::TempDir dir;
  FileOps ops = FileOps::system();
  ops.fallocate = [](int, int, off_t, off_t) {
    errno = ENOSPC;
    return -1;
  };
  ops.fstatvfs = [](int, struct statvfs* info) {
    *info = {};
    info->f_frsize = 4096;
    info->f_bavail = 3;
    return 0;
  };
  auto file = AtomicFile::create((dir.path() / "out.bmp").string(), ops);
  ASSERT_TRUE(file);
  auto reserved = file->reserve(360054);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().cause, Cause::DiskFull);
  EXPECT_EQ(reserved.error().bytesNeeded, 360054);
  EXPECT_EQ(reserved.error().bytesFree, 3 * 4096);
}

// Once the output has its name, it is written: a close failing after that
// loses nothing and is no failure.
TEST(AtomicFile, CloseFailingAfterTheRenameStillCountsAsWritten) {
  for (Way way : {Way::Tmpfile, Way::NoLocks}) {
    test::TempDir dir;
    const auto out = dir.path() / "out.bmp";
    FileOps ops = opsFor(way);
    auto renamed = std::make_shared<bool>(false);
    ops.rename = [rename = ops.rename, renamed](const char* from, const char* to) {
      const int r = rename(from, to);
      *renamed = r == 0;
      return r;
    };
    ops.close = [close = ops.close, renamed](int fd) {
      const int r = close(fd);
      if (!*renamed) return r;
      errno = EIO;
      return -1;
    };
    auto result = writeWhole(out.string(), {1, 2, 3}, ops);
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_EQ(test::readFile(out), (Bytes{1, 2, 3}));
    EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"out.bmp"}));
  }
}

// Without locks, a hidden file is a leftover only when a process of this
// machine wrote it and is gone: another machine's, one of unknown origin and
// one being written stay.
TEST(AtomicFile, WithoutLocksOnlyTheFilesOfProcessesGoneAreLeftovers) {
  test::TempDir dir;
  const FileOps ops = withoutLocks();
  auto writing = AtomicFile::create((dir.path() / "c.bmp").string(), ops);
  ASSERT_TRUE(writing);
  const std::string own = test::listNames(dir.path()).at(0);  // ".c.bmp.<random>.<machine>-<process>.orvandi-tmp"
  const std::string tag = own.substr(0, own.size() - std::strlen(kTempSuffix));
  const std::string machine = tag.substr(tag.rfind('.') + 1, 8);
  ASSERT_EQ(tag.substr(tag.rfind('-') + 1), std::to_string(::getpid())) << own;
  const pid_t gone = ::fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string leftover = ".a.bmp.abcdefgh." + machine + "-" + std::to_string(gone) + kTempSuffix;
  const std::string otherMachine = ".b.bmp.abcdefgh." + std::string(machine == "00000000" ? "00000001" : "00000000") +
                                   "-" + std::to_string(gone) + kTempSuffix;
  const std::string unknown = ".d.bmp.abcdefgh" + std::string(kTempSuffix);
  for (const std::string& name : {leftover, otherMachine, unknown}) test::writeFile(dir.path() / name, Bytes(8, 0));

  removeStaleTempFiles(dir.str(), ops);
  auto names = test::listNames(dir.path());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{otherMachine, own, unknown};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(writing->commit());
}

TEST(AtomicFile, StaleTemporaryFilesGoButThoseBeingWrittenStay) {
  test::TempDir dir;
  const std::string stale = ".a.jpg-b.jpg.bmp.abcdefgh" + std::string(kTempSuffix);
  test::writeFile(dir.path() / stale, Bytes(8, 0));                     // left by a killed process
  test::writeFile(dir.path() / ".keep.orvandi", Bytes(1, 0));           // not ours
  auto writing = AtomicFile::create((dir.path() / "c.bmp").string(), withoutTmpfile());
  ASSERT_TRUE(writing);
  ASSERT_EQ(test::listNames(dir.path()).size(), 3u);

  removeStaleTempFiles(dir.str());
  auto names = test::listNames(dir.path());
  EXPECT_EQ(std::count(names.begin(), names.end(), stale), 0);
  EXPECT_EQ(names.size(), 2u);  // ".keep.orvandi" and the locked file being written
  EXPECT_TRUE(writing->commit());
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{".keep.orvandi", "c.bmp"}));
}

#else
// Windows: a hidden file, created without sharing, renamed through its handle.

TEST(AtomicFile, CommitReplacesTheOldFileAndLeavesAVisibleOne) {
  test::TempDir dir;
  const auto out = dir.path() / test::u8("照片 1.jpg-照片 2.jpg.bmp");
  test::writeFile(out, Bytes(100, 7));
  const Bytes bytes = {1, 2, 3, 4, 5};
  ASSERT_TRUE(writeWhole(test::utf8(out), bytes, FileOps::system()));
  EXPECT_EQ(test::readFile(out), bytes);
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"照片 1.jpg-照片 2.jpg.bmp"}));
  const DWORD attributes = ::GetFileAttributesW(out.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST(AtomicFile, UncommittedFileLeavesTheOldOneAsItWas) {
  test::TempDir dir;
  const auto out = dir.path() / "out.bmp";
  test::writeFile(out, Bytes(10, 7));
  {
    auto file = AtomicFile::create(test::utf8(out), FileOps::system());
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeAt(0, "xyz", 3));
    EXPECT_EQ(test::listNames(dir.path()).size(), 2u);  // the hidden file being written
  }
  EXPECT_EQ(test::readFile(out), Bytes(10, 7));
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"out.bmp"}));
}

TEST(AtomicFile, DirectoryAtTheNameFailsAndKeepsIt) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "out.bmp");
  auto result = writeWhole(test::utf8(dir.path() / "out.bmp"), {1, 2}, FileOps::system());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().cause, Cause::IsFolder);
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"out.bmp"}));
  EXPECT_TRUE(fs::is_directory(dir.path() / "out.bmp"));
}

// Two batches in one folder: the other one's clean-up runs just after the
// file is created and just before it gets its name, and takes nothing.
TEST(AtomicFile, AnotherBatchsCleanUpNeverTakesAFileBeingWritten) {
  test::TempDir dir;
  const auto out = dir.path() / "a.jpg-b.jpg.bmp";
  FileOps ops = FileOps::system();
  ops.create = [create = ops.create, folder = dir.str()](const std::wstring& path, void** handle) {
    const std::uint32_t code = create(path, handle);
    removeStaleTempFiles(folder);
    return code;
  };
  ops.rename = [rename = ops.rename, folder = dir.str()](void* handle, const std::wstring& name) {
    removeStaleTempFiles(folder);
    return rename(handle, name);
  };
  const Bytes bytes = {1, 2, 3};
  auto result = writeWhole(test::utf8(out), bytes, ops);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(test::readFile(out), bytes);
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"a.jpg-b.jpg.bmp"}));
}

TEST(AtomicFile, FailedCallsKeepTheOldFileAndNameTheReason) {
  struct Case {
    const char* name;
    std::uint32_t createCode;  // 0: creating works
    std::uint32_t writeCode;   // 0: writes work
    Cause cause;               // what the words go by
  };
  for (const Case c : {Case{"write-protected", ERROR_WRITE_PROTECT, 0, Cause::ReadOnly},
                       Case{"no permission", ERROR_ACCESS_DENIED, 0, Cause::NoPermission},
                       Case{"full disk", 0, ERROR_DISK_FULL, Cause::DiskFull},
                       Case{"failing disk", 0, ERROR_CRC, Cause::DiskError}}) {
    test::TempDir dir;
    const auto out = dir.path() / "out.bmp";
    test::writeFile(out, Bytes(3, 1));
    FileOps ops = FileOps::system();
    if (c.createCode) ops.create = [&](const std::wstring&, void**) { return c.createCode; };
    if (c.writeCode) {
      ops.write = [&](void*, const void*, std::uint32_t, std::int64_t, std::uint32_t* written) {
        *written = 0;
        return c.writeCode;
      };
    }
    auto result = writeWhole(test::utf8(out), {5, 6, 7, 8}, ops);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().file, test::utf8(out)) << c.name;
    EXPECT_EQ(result.error().cause, c.cause) << c.name;
    EXPECT_FALSE(result.error().reason.empty()) << c.name;  // the system's own words
    EXPECT_EQ(test::readFile(out), Bytes(3, 1)) << c.name;
    EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"out.bmp"})) << c.name;
  }
}

// An earlier output open in a viewer (which lets others read it, not delete
// it) cannot be replaced: the file is in use, whether the system says so
// or, as NTFS does, says "access denied"; without a viewer that is a
// permission problem.
TEST(AtomicFile, OutputOpenInAViewerIsInUse) {
  struct Case {
    const char* name;
    bool viewer;
    std::uint32_t renameCode;  // 0: the system's own rename
    Cause cause;
  };
  for (const Case c : {Case{"open in a viewer", true, 0, Cause::InUse},
                       Case{"open in a viewer, access denied", true, ERROR_ACCESS_DENIED, Cause::InUse},
                       Case{"access denied", false, ERROR_ACCESS_DENIED, Cause::NoPermission}}) {
    test::TempDir dir;
    const auto out = dir.path() / "a.jpg-b.jpg.bmp";
    test::writeFile(out, Bytes(3, 1));
    HANDLE viewer = INVALID_HANDLE_VALUE;
    if (c.viewer) {
      viewer = ::CreateFileW(out.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(viewer, INVALID_HANDLE_VALUE) << c.name;
    }
    FileOps ops = FileOps::system();
    if (c.renameCode) ops.rename = [&](void*, const std::wstring&) { return c.renameCode; };
    auto result = writeWhole(test::utf8(out), {5, 6}, ops);
    if (viewer != INVALID_HANDLE_VALUE) ::CloseHandle(viewer);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().file, test::utf8(out)) << c.name;
    EXPECT_EQ(result.error().cause, c.cause) << c.name;
    EXPECT_EQ(test::readFile(out), Bytes(3, 1)) << c.name;
    EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"a.jpg-b.jpg.bmp"})) << c.name;
  }
}

// An output that would stay hidden replaces nothing.
TEST(AtomicFile, OutputThatCannotBeShownLeavesTheOldOne) {
  test::TempDir dir;
  const auto out = dir.path() / "out.bmp";
  test::writeFile(out, Bytes(3, 1));
  FileOps ops = FileOps::system();
  ops.reveal = [](void*) -> std::uint32_t { return ERROR_ACCESS_DENIED; };
  auto result = writeWhole(test::utf8(out), {5, 6}, ops);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().file, test::utf8(out));
  EXPECT_EQ(result.error().cause, Cause::NoPermission);
  EXPECT_EQ(test::readFile(out), Bytes(3, 1));
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"out.bmp"}));
}

TEST(AtomicFile, StaleTemporaryFilesGoButThoseBeingWrittenStay) {
  test::TempDir dir;
  const std::string stale = ".a.jpg-b.jpg.bmp.abcdefgh" + std::string(kTempSuffix);
  test::writeFile(dir.path() / stale, Bytes(8, 0));            // left by a killed process
  test::writeFile(dir.path() / ".keep.orvandi", Bytes(1, 0));  // not ours
  auto writing = AtomicFile::create(test::utf8(dir.path() / "c.bmp"), FileOps::system());
  ASSERT_TRUE(writing);
  ASSERT_EQ(test::listNames(dir.path()).size(), 3u);

  removeStaleTempFiles(dir.str());
  auto names = test::listNames(dir.path());
  EXPECT_EQ(std::count(names.begin(), names.end(), stale), 0);
  EXPECT_EQ(names.size(), 2u);  // ".keep.orvandi" and the file being written
  EXPECT_TRUE(writing->commit());
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{".keep.orvandi", "c.bmp"}));
}
#endif

}  // namespace
}  // namespace orvandi::platform
