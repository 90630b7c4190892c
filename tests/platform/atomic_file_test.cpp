// SPDX-License-Identifier: MIT
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

#include <cerrno>
#include <filesystem>

#include "fixtures.h"

namespace orvandi::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Result<void> writeWhole(const std::string& path, const Bytes& bytes, const FileOps& ops) {
  auto file = AtomicFile::create(path, ops);
  if (!file) return file.error();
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

// The three ways an output comes to be: an unnamed file; a hidden named one
// where the file system has no unnamed files; and the same where the
// descriptors cannot be named (no /proc).
enum class Way { Tmpfile, HiddenName, NoProc };

FileOps opsFor(Way way) {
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
  EXPECT_EQ(result.error().sysErrno, EISDIR);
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
  ops.open = [open = ops.open, folder = dir.str(), first = true](const char* path, int flags, mode_t mode) mutable {
    const int fd = open(path, flags, mode);
    if ((flags & O_CREAT) && std::exchange(first, false)) removeStaleTempFiles(folder);  // a named one
    return fd;
  };
  ops.rename = [rename = ops.rename, folder = dir.str()](const char* from, const char* to) {
    removeStaleTempFiles(folder);
    return rename(from, to);
  };
  const Bytes bytes = {1, 2, 3};
  auto result = writeWhole(out.string(), bytes, ops);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(test::readFile(out), bytes);
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"a.jpg-b.jpg.bmp"}));
}

INSTANTIATE_TEST_SUITE_P(Ways, AtomicFileOps, ::testing::Values(Way::Tmpfile, Way::HiddenName, Way::NoProc),
                         [](const auto& info) {
                           switch (info.param) {
                             case Way::Tmpfile: return "Tmpfile";
                             case Way::HiddenName: return "HiddenName";
                             case Way::NoProc: return "NoProc";
                           }
                           return "";
                         });

TEST(AtomicFile, FailedCallsKeepTheOldFileAndNameTheReason) {
  struct Case {
    const char* name;
    int openErrno;   // 0: open works
    int writeErrno;  // 0: writes work
  };
  for (const Case c : {Case{"read-only folder", EROFS, 0}, Case{"full disk", 0, ENOSPC}}) {
    test::TempDir dir;
    const auto out = dir.path() / "out.bmp";
    test::writeFile(out, Bytes(3, 1));
    FileOps ops = FileOps::system();
    if (c.openErrno) ops.open = [&](const char*, int, mode_t) { errno = c.openErrno; return -1; };
    if (c.writeErrno) ops.pwrite = [&](int, const void*, std::size_t, off_t) -> ssize_t { errno = c.writeErrno; return -1; };
    auto result = writeWhole(out.string(), {5, 6, 7, 8}, ops);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().file, out.string()) << c.name;
    EXPECT_EQ(result.error().sysErrno, c.openErrno ? c.openErrno : c.writeErrno) << c.name;
    EXPECT_EQ(test::readFile(out), Bytes(3, 1)) << c.name;
    EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"out.bmp"})) << c.name;
  }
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
  EXPECT_EQ(result.error().sysErrno, EISDIR);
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
    int sysErrno;              // what the Chinese wording goes by
  };
  for (const Case c : {Case{"write-protected", ERROR_WRITE_PROTECT, 0, EROFS},
                       Case{"no permission", ERROR_ACCESS_DENIED, 0, EACCES},
                       Case{"full disk", 0, ERROR_DISK_FULL, ENOSPC},
                       Case{"failing disk", 0, ERROR_CRC, EIO}}) {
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
    EXPECT_EQ(result.error().sysErrno, c.sysErrno) << c.name;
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
    int sysErrno;
  };
  for (const Case c : {Case{"open in a viewer", true, 0, EBUSY},
                       Case{"open in a viewer, access denied", true, ERROR_ACCESS_DENIED, EBUSY},
                       Case{"access denied", false, ERROR_ACCESS_DENIED, EACCES}}) {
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
    EXPECT_EQ(result.error().sysErrno, c.sysErrno) << c.name;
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
  EXPECT_EQ(result.error().sysErrno, EACCES);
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
