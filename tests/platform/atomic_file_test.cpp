// SPDX-License-Identifier: MIT
#include "platform/atomic_file.h"
#include "platform/system_error.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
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

// The same fault in each system's own code: the errno value on Linux, the
// GetLastError() code on Windows.
#ifdef _WIN32
#define BY_SYSTEM(posix, windows) (windows)
#else
#define BY_SYSTEM(posix, windows) (posix)
#endif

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

// The ways an output comes to be: a hidden named file, everywhere (Windows
// has no other); and on Linux an unnamed file, a hidden named one where the
// descriptors cannot be named (no /proc), and a hidden one that no lock can
// keep (NFS without its lock manager, which has no unnamed files either).
enum class Way { HiddenName, Tmpfile, NoProc, NoLocks };

FileOps opsFor([[maybe_unused]] Way way) {
  FileOps ops = FileOps::system();
#ifndef _WIN32
  if (way == Way::NoProc) return FileOps::system("/nonexistent-proc/self/fd/");
  if (way == Way::Tmpfile) return ops;
  ops.createUnnamed = [](const std::string&, FileHandle*) -> SystemCode { return EOPNOTSUPP; };
  if (way == Way::NoLocks) ops.lock = [](FileHandle, bool) -> SystemCode { return ENOLCK; };
#endif
  return ops;
}

const char* wayName(Way way) {
  switch (way) {
    case Way::HiddenName: return "HiddenName";
    case Way::Tmpfile: return "Tmpfile";
    case Way::NoProc: return "NoProc";
    case Way::NoLocks: return "NoLocks";
  }
  return "";
}

void PrintTo(Way way, std::ostream* os) { *os << wayName(way); }

#ifdef _WIN32
const Way kWays[] = {Way::HiddenName};
#else
const Way kWays[] = {Way::Tmpfile, Way::HiddenName, Way::NoProc, Way::NoLocks};
#endif

class AtomicFileOps : public ::testing::TestWithParam<Way> {
 protected:
  FileOps ops() const { return opsFor(GetParam()); }
};

TEST_P(AtomicFileOps, CommitReplacesTheOldFileAndLeavesAVisibleOne) {
  test::TempDir dir;
  const auto out = dir.path() / test::u8("照片 1.jpg-照片 2.jpg.bmp");
  test::writeFile(out, Bytes(100, 7));
  const Bytes bytes = {1, 2, 3, 4, 5};
  ASSERT_TRUE(writeWhole(test::utf8(out), bytes, ops()));
  EXPECT_EQ(test::readFile(out), bytes);
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"照片 1.jpg-照片 2.jpg.bmp"}));
#ifdef _WIN32
  const DWORD attributes = ::GetFileAttributesW(out.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
#endif
}

TEST_P(AtomicFileOps, UncommittedFileLeavesTheOldOneAsItWas) {
  test::TempDir dir;
  const auto out = dir.path() / "out.bmp";
  test::writeFile(out, Bytes(10, 7));
  {
    auto file = AtomicFile::create(test::utf8(out), ops());
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeAt(0, "xyz", 3));
    // The hidden file being written, where it has a name.
    EXPECT_EQ(test::listNames(dir.path()).size(), GetParam() == Way::Tmpfile ? 1u : 2u);
  }
  EXPECT_EQ(test::readFile(out), Bytes(10, 7));
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"out.bmp"}));
}

#ifndef _WIN32
TEST_P(AtomicFileOps, SymbolicLinkIsReplacedNotWrittenThrough) {
  test::TempDir dir;
  test::writeFile(dir.path() / "target", Bytes(4, 9));
  fs::create_symlink("target", dir.path() / "out.bmp");
  ASSERT_TRUE(writeWhole((dir.path() / "out.bmp").string(), {1}, ops()));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "out.bmp"));
  EXPECT_EQ(test::readFile(dir.path() / "out.bmp"), Bytes{1});
  EXPECT_EQ(test::readFile(dir.path() / "target"), Bytes(4, 9));
}
#endif

TEST_P(AtomicFileOps, DirectoryAtTheNameFailsAndKeepsIt) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "out.bmp");
  auto result = writeWhole(test::utf8(dir.path() / "out.bmp"), {1, 2}, ops());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().cause, Cause::IsFolder);
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"out.bmp"}));
  EXPECT_TRUE(fs::is_directory(dir.path() / "out.bmp"));
}

// Two batches in one folder: the other one's clean-up runs at the worst
// moments, just after the file is created (before it is locked) and just
// before it gets its name, and still takes nothing that is being written.
TEST_P(AtomicFileOps, AnotherBatchsCleanUpNeverTakesAFileBeingWritten) {
  test::TempDir dir;
  const auto out = dir.path() / "a.jpg-b.jpg.bmp";
  FileOps ops = this->ops();
  const FileOps theirs = ops;
  ops.create = [create = ops.create, theirs, folder = dir.str(), first = true](const std::string& path,
                                                                               FileHandle* file) mutable {
    const SystemCode code = create(path, file);
    if (std::exchange(first, false)) removeStaleTempFiles(folder, theirs);
    return code;
  };
  ops.rename = [rename = ops.rename, theirs, folder = dir.str()](FileHandle file, const std::string& from,
                                                                 const std::string& to) {
    removeStaleTempFiles(folder, theirs);
    return rename(file, from, to);
  };
  const Bytes bytes = {1, 2, 3};
  auto result = writeWhole(test::utf8(out), bytes, ops);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(test::readFile(out), bytes);
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"a.jpg-b.jpg.bmp"}));
}

// Once the output has its name, it is written: a close failing after that
// loses nothing and is no failure.
TEST_P(AtomicFileOps, CloseFailingAfterTheRenameStillCountsAsWritten) {
  test::TempDir dir;
  const auto out = dir.path() / "out.bmp";
  FileOps ops = this->ops();
  auto renamed = std::make_shared<bool>(false);
  ops.rename = [rename = ops.rename, renamed](FileHandle file, const std::string& from, const std::string& to) {
    const SystemCode code = rename(file, from, to);
    *renamed = code == 0;
    return code;
  };
  ops.close = [close = ops.close, renamed](FileHandle file) {
    const SystemCode code = close(file);
    return *renamed ? BY_SYSTEM(EIO, ERROR_WRITE_FAULT) : code;
  };
  auto result = writeWhole(test::utf8(out), {1, 2, 3}, ops);
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(test::readFile(out), (Bytes{1, 2, 3}));
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"out.bmp"}));
}

INSTANTIATE_TEST_SUITE_P(Ways, AtomicFileOps, ::testing::ValuesIn(kWays),
                         [](const auto& info) { return wayName(info.param); });

TEST(AtomicFile, StaleTemporaryFilesGoButThoseBeingWrittenStay) {
  test::TempDir dir;
  const std::string stale = ".a.jpg-b.jpg.bmp.abcdefgh" + std::string(kTempSuffix);
  test::writeFile(dir.path() / stale, Bytes(8, 0));            // left by a killed process
  test::writeFile(dir.path() / ".keep.orvandi", Bytes(1, 0));  // not ours
  auto writing = AtomicFile::create(test::utf8(dir.path() / "c.bmp"), opsFor(Way::HiddenName));
  ASSERT_TRUE(writing);
  ASSERT_EQ(test::listNames(dir.path()).size(), 3u);

  removeStaleTempFiles(dir.str());
  auto names = test::listNames(dir.path());
  EXPECT_EQ(std::count(names.begin(), names.end(), stale), 0);
  EXPECT_EQ(names.size(), 2u);  // ".keep.orvandi" and the locked file being written
  EXPECT_TRUE(writing->commit());
  EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{".keep.orvandi", "c.bmp"}));
}

// Each step of the seam failing in turn, on every way an output comes to
// be: the old file stays, nothing else is left, and the error is the
// step's own, in the system's words.
TEST(AtomicFile, FailedCallsKeepTheOldFileAndNameTheReason) {
  enum class Reach { Any, Named, Unnamed };  // the ways on which the step is taken
  struct Case {
    const char* name;
    Reach reach;
    std::function<void(FileOps&, SystemCode)> fault;
    SystemCode code;
    int sysErrno;  // the errno value whose cause the user's words go by
  };
  const Case cases[] = {
      {"read-only folder", Reach::Named, [](FileOps& ops, SystemCode code) {
         ops.create = [code](const std::string&, FileHandle*) { return code; };
       }, BY_SYSTEM(EROFS, ERROR_WRITE_PROTECT), EROFS},
      {"read-only folder, unnamed", Reach::Unnamed, [](FileOps& ops, SystemCode code) {
         ops.createUnnamed = [code](const std::string&, FileHandle*) { return code; };
       }, EROFS, EROFS},
      {"no permission", Reach::Named, [](FileOps& ops, SystemCode code) {
         ops.create = [code](const std::string&, FileHandle*) { return code; };
       }, BY_SYSTEM(EACCES, ERROR_ACCESS_DENIED), EACCES},
      {"full disk while writing", Reach::Any, [](FileOps& ops, SystemCode code) {
         ops.write = [code](FileHandle, const void*, std::size_t, std::int64_t, std::size_t* written) {
           *written = 0;
           return code;
         };
       }, BY_SYSTEM(ENOSPC, ERROR_DISK_FULL), ENOSPC},
      {"failing disk", Reach::Any, [](FileOps& ops, SystemCode code) {
         ops.write = [code](FileHandle, const void*, std::size_t, std::int64_t, std::size_t* written) {
           *written = 0;
           return code;
         };
       }, BY_SYSTEM(EIO, ERROR_CRC), EIO},
      {"full disk on reserving", Reach::Any, [](FileOps& ops, SystemCode code) {
         ops.reserve = [code](FileHandle, std::int64_t) { return code; };
       }, BY_SYSTEM(ENOSPC, ERROR_DISK_FULL), ENOSPC},
      {"over quota on reserving", Reach::Any, [](FileOps& ops, SystemCode code) {
         ops.reserve = [code](FileHandle, std::int64_t) { return code; };
       }, BY_SYSTEM(EDQUOT, ERROR_HANDLE_DISK_FULL), BY_SYSTEM(EDQUOT, ENOSPC)},
      {"no room for the hidden name", Reach::Unnamed, [](FileOps& ops, SystemCode code) {
         ops.link = [code](FileHandle, const std::string&) { return code; };
       }, ENOSPC, ENOSPC},
      // Writes found failed when the file is closed, as NFS tells them.
      {"failed writes told at close", Reach::Any, [](FileOps& ops, SystemCode code) {
         ops.flush = [code](FileHandle) { return code; };
       }, BY_SYSTEM(EIO, ERROR_WRITE_FAULT), EIO},
      // An output that would stay hidden replaces nothing.
      {"cannot be shown", Reach::Any, [](FileOps& ops, SystemCode code) {
         ops.reveal = [code](FileHandle) { return code; };
       }, BY_SYSTEM(EACCES, ERROR_ACCESS_DENIED), EACCES},
      {"renaming", Reach::Any, [](FileOps& ops, SystemCode code) {
         ops.rename = [code](FileHandle, const std::string&, const std::string&) { return code; };
       }, BY_SYSTEM(EACCES, ERROR_ACCESS_DENIED), EACCES},
  };
  for (const Way way : kWays) {
    for (const Case& c : cases) {
      if (c.reach != Reach::Any && (c.reach == Reach::Unnamed) != (way == Way::Tmpfile)) continue;
      const std::string label = std::string(c.name) + ", " + wayName(way);
      test::TempDir dir;
      const auto out = dir.path() / "out.bmp";
      test::writeFile(out, Bytes(3, 1));
      FileOps ops = opsFor(way);
      c.fault(ops, c.code);
      auto result = writeWhole(test::utf8(out), {5, 6, 7, 8}, ops);
      ASSERT_FALSE(result) << label;
      EXPECT_EQ(result.error().file, test::utf8(out)) << label;
      EXPECT_EQ(result.error().cause, causeOfErrno(c.sysErrno)) << label;
      EXPECT_FALSE(result.error().reason.empty()) << label;  // the system's own words
      EXPECT_EQ(test::readFile(out), Bytes(3, 1)) << label;
      EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"out.bmp"})) << label;
    }
  }
}

// A failed reservation tells what the file needed and what was free.
TEST(AtomicFile, FullDiskTellsTheSpaceNeededAndFree) {
  test::TempDir dir;
  FileOps ops = FileOps::system();
  ops.reserve = [](FileHandle, std::int64_t) -> SystemCode { return BY_SYSTEM(ENOSPC, ERROR_DISK_FULL); };
  ops.freeSpace = [](const std::string&, std::int64_t* bytes) -> SystemCode {
    *bytes = 3 * 4096;
    return 0;
  };
  auto file = AtomicFile::create(test::utf8(dir.path() / "out.bmp"), ops);
  ASSERT_TRUE(file);
  auto reserved = file->reserve(360054);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().cause, Cause::DiskFull);
  EXPECT_EQ(reserved.error().bytesNeeded, 360054);
  EXPECT_EQ(reserved.error().bytesFree, 3 * 4096);
}

#ifndef _WIN32
// Without locks, a hidden file is a leftover only when a process of this
// machine wrote it and is gone: another machine's, one of unknown origin and
// one being written stay.
TEST(AtomicFile, WithoutLocksOnlyTheFilesOfProcessesGoneAreLeftovers) {
  test::TempDir dir;
  const FileOps ops = opsFor(Way::NoLocks);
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
#else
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
    if (c.renameCode) {
      ops.rename = [&](FileHandle, const std::string&, const std::string&) { return c.renameCode; };
    }
    auto result = writeWhole(test::utf8(out), {5, 6}, ops);
    if (viewer != INVALID_HANDLE_VALUE) ::CloseHandle(viewer);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().file, test::utf8(out)) << c.name;
    EXPECT_EQ(result.error().cause, c.cause) << c.name;
    EXPECT_EQ(test::readFile(out), Bytes(3, 1)) << c.name;
    EXPECT_EQ(test::listNames(dir.path()), (std::vector<std::string>{"a.jpg-b.jpg.bmp"})) << c.name;
  }
}
#endif

}  // namespace
}  // namespace orvandi::platform
