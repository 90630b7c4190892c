// SPDX-License-Identifier: MIT
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <map>
#include <functional>
#include <map>
#include <thread>

#include "fixtures.h"
#include "platform/paths.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace orvandi::test {
namespace {

const std::string kSep(1, platform::kPathSeparator);
constexpr int kKill = 9;  // SIGKILL's number, which Windows' headers lack

void setEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value ? value : "");
#else
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

// The programs these tests start speak Chinese, as under a Chinese locale,
// unless a test says otherwise.
const bool kChineseLocale = [] {
  setEnvironment("LC_ALL", nullptr);
  setEnvironment("LC_MESSAGES", nullptr);
  setEnvironment("LANG", "zh_CN.UTF-8");
  return true;
}();

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

#ifdef _WIN32
using Process = HANDLE;

Process startLine(const std::string& line, const TempDir& scratch);

// Starts orvandi-merge with `args`, no shell involved (each argument quoted
// as CommandLineToArgvW reads it back); its output goes to files in `scratch`.
Process start(const std::vector<std::string>& args, const TempDir& scratch) {
  auto quoted = [](const std::string& arg) {
    std::string q = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      q.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      backslashes = 0;
      q += c;
    }
    q.append(2 * backslashes, '\\');
    return q + "\"";
  };
  std::string line;
  for (const std::string& a : args) {
    line += ' ';
    line += quoted(a);
  }
  return startLine(line, scratch);
}

// Starts orvandi-merge with the command line `line` after its name, as a
// shell passes it (cmd passes what was typed).
Process startLine(const std::string& line, const TempDir& scratch) {
  std::wstring wideLine = u8("\"" ORVANDI_MERGE "\"" + line).native();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  auto output = [&](const char* name) {
    return ::CreateFileW((scratch.path() / name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  const HANDLE out = output(".stdout"), err = output(".stderr");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  const BOOL started = ::CreateProcessW(nullptr, wideLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &info);
  ::CloseHandle(out);
  ::CloseHandle(err);
  if (!started) return nullptr;
  ::CloseHandle(info.hThread);
  return info.hProcess;
}

// Waits for a process from start(); its status is its exit code.
Outcome finish(Process process, const TempDir& scratch) {
  Outcome run;
  DWORD code = 0;
  if (process && ::WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 && ::GetExitCodeProcess(process, &code)) {
    run.status = static_cast<int>(code);
  }
  if (process) ::CloseHandle(process);
  auto text = [&](const char* name) {
    auto b = readFile(scratch.path() / name);
    std::filesystem::remove(scratch.path() / name);
    std::string t(b.begin(), b.end());
    std::erase(t, '\r');  // lines end in "\r\n" on Windows
    return t;
  };
  run.out = text(".stdout");
  run.err = text(".stderr");
  return run;
}

// Ends the process at once, as Task Manager does; 137 as a SIGKILL would give.
void killNow(Process process) { ::TerminateProcess(process, 128 + kKill); }

#else
using Process = pid_t;

// Starts orvandi-merge with `args`, no shell involved; its output goes to
// files in `scratch`.
Process start(const std::vector<std::string>& args, const TempDir& scratch) {
  const std::string outPath = scratch.str() + "/.stdout", errPath = scratch.str() + "/.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all{ORVANDI_MERGE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, ORVANDI_MERGE, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for a process from start(); its status is 128 + the signal if one ended it.
Outcome finish(Process pid, const TempDir& scratch) {
  const std::string outPath = scratch.str() + "/.stdout", errPath = scratch.str() + "/.stderr";
  Outcome run;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  auto text = [](const std::string& p) {
    auto b = readFile(p);
    std::filesystem::remove(p);
    return std::string(b.begin(), b.end());
  };
  run.out = text(outPath);
  run.err = text(errPath);
  return run;
}

#endif

Outcome merge(const std::vector<std::string>& args, const TempDir& scratch) {
  return finish(start(args, scratch), scratch);
}

#ifndef _WIN32
// What a run is held to: another user (root is not held to task limits),
// fewer tasks, less memory. Each test takes a user id of its own that no
// other process has, since the task limit counts all of that user's tasks.
struct Limits {
  uid_t user = 0;  // 0: stay who we are
  rlim_t tasks = RLIM_INFINITY;    // processes and threads of that user
  rlim_t address = RLIM_INFINITY;  // bytes of address space
  std::vector<std::string> environment{};  // more variables, "NAME=VALUE"
  const MemoryGroup* group = nullptr;       // a memory control group to run in
};

// Runs orvandi-merge held to `limits`. Another user may not be able to enter
// the folders above the build (a checkout in a home of mode 700), so that user
// runs a copy of the program placed in `scratch`, which openToAll() has opened
// to all. A child that cannot even be started fails the test with the reason.
Outcome mergeWithin(const std::vector<std::string>& args, const TempDir& scratch, const Limits& limits) {
  const std::string outPath = scratch.str() + "/.stdout", errPath = scratch.str() + "/.stderr";
  std::string program = ORVANDI_MERGE;
  if (limits.user != 0) {
    const auto copy = scratch.path() / ".orvandi-merge";
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    program = copy.string();
  }
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Sanitizers' own threads would take the few tasks there are.
  std::vector<std::string> env{"ASAN_OPTIONS=detect_leaks=0", "LANG=zh_CN.UTF-8"};
  env.insert(env.end(), limits.environment.begin(), limits.environment.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child writes the step that failed and its errno here; a successful
  // exec closes the pipe with nothing written.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return {};
  }
  const pid_t pid = fork();
  const int forkError = errno;
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    const auto fail = [&](int step) {
      const int what[2] = {step, errno};
      [[maybe_unused]] const auto written = ::write(report[1], what, sizeof what);
      _exit(127);
    };
    ::close(report[0]);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) fail(0);
    if (limits.address != RLIM_INFINITY) {
      const rlimit as{limits.address, limits.address};
      if (setrlimit(RLIMIT_AS, &as) != 0) fail(1);
    }
    if (limits.group && !limits.group->enter()) fail(5);
    if (limits.user != 0 && (setgid(limits.user) != 0 || setuid(limits.user) != 0)) fail(2);
    if (limits.tasks != RLIM_INFINITY) {
      const rlimit tasks{limits.tasks, limits.tasks};
      if (setrlimit(RLIMIT_NPROC, &tasks) != 0) fail(3);
    }
    execve(argv[0], argv.data(), envp.data());
    fail(4);
  }
  ::close(report[1]);
  int what[2] = {-1, 0};
  ssize_t got = 0;
  while ((got = ::read(report[0], what, sizeof what)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  Outcome run = finish(pid, scratch);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(forkError);
  } else if (got > 0) {
    static constexpr const char* kSteps[] = {"opening its output files", "setting its address limit",
                                             "becoming the other user", "setting its task limit", "executing",
                                             "entering its control group"};
    const int step = what[0] >= 0 && what[0] < 6 ? what[0] : 4;
    ADD_FAILURE() << program << " could not be started (user " << limits.user << "), " << kSteps[step] << ": "
                  << std::strerror(what[1]);
  }
  return run;
}

// A folder that any user may work in.
void openToAll(const TempDir& dir) {
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    std::filesystem::permissions(e.path(), std::filesystem::perms::all);
  }
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // their runtimes need threads and address space of their own
#else
constexpr bool kSanitized = false;
#endif

TEST(Cli, ScarceThreadsNeverAbortTheBatch) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (kSanitized) GTEST_SKIP() << "the sanitizer's runtime needs threads of its own";
  TempDir dir, scratch;
  for (int i = 0; i < 8; ++i) writeJpeg(dir.path() / numbered("p", static_cast<std::size_t>(i), ".jpg"), 60, 40, i + 1);
  openToAll(dir);
  openToAll(scratch);
  // One task: the main thread alone, not one worker.
  constexpr uid_t kUser = 61001;
  Outcome none = mergeWithin({"--jobs", "8", dir.str()}, scratch, {.user = kUser, .tasks = 1});
  EXPECT_EQ(none.status, 1) << none.err;
  EXPECT_EQ(none.err, "无法开始合并：系统不允许再创建线程！\n");
  EXPECT_EQ(listNames(dir.path()).size(), 8u);
  // A few tasks: as many workers as can be had, each pair on one thread.
  for (rlim_t tasks : {2, 3, 5}) {
    Outcome few = mergeWithin({"--jobs", "8", dir.str()}, scratch, {.user = kUser, .tasks = tasks});
    EXPECT_EQ(few.status, 0) << tasks << ": " << few.err;
    EXPECT_EQ(listNames(dir.path()).size(), 12u) << tasks;
    for (int k = 0; k < 4; ++k) {
      const auto out = dir.path() / (numbered("p", 2 * k, ".jpg-") + numbered("p", 2 * k + 1, ".jpg.bmp"));
      EXPECT_EQ(readBmp(out).fault, "") << out;
    }
  }
}

TEST(Cli, AFolderThatCannotBeOpenedIsSaidSo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  TempDir dir, scratch;
  openToAll(scratch);
  std::filesystem::create_directory(dir.path() / "locked");
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::filesystem::permissions(dir.path() / "locked", std::filesystem::perms::none);
  const std::string locked = dir.str() + "/locked";
  Outcome run = mergeWithin({locked}, scratch, {.user = 61002});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, locked + "无法打开：没有打开文件夹的权限！\n");
}

// A progressive photo's coefficients are held whole; where the memory for
// them cannot be had even with the pair alone, the pair is skipped, named
// by its photos and what it needs.
TEST(Cli, OutOfMemoryIsSaidSo) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's runtime needs address space of its own";
  TempDir dir, scratch;
  auto jpeg = encodeJpeg(makePicture(16, 16, 3, 1), {.hSampling = 1, .vSampling = 1, .coding = Coding::Progressive});
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC2) {  // SOF2: claims 18000 x 18000, about 1.9 GB of coefficients
      jpeg[i + 5] = 18000 >> 8, jpeg[i + 6] = 18000 & 0xFF, jpeg[i + 7] = 18000 >> 8, jpeg[i + 8] = 18000 & 0xFF;
      break;
    }
  }
  for (const char* name : {"p0.jpg", "p1.jpg"}) writeFile(dir.path() / name, jpeg);
  Outcome run = mergeWithin({"--vertical", dir.str()}, scratch, {.address = rlim_t{1} << 30});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "已跳过第 1 对（p0.jpg 与 p1.jpg）：p0.jpg与p1.jpg无法合并：内存不足（这一对约需 3.7 GB）！\n");
  EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"p0.jpg", "p1.jpg"}));
}

#ifdef ORVANDI_FAILING_ALLOCATOR
// Every file under `folder` but the photos (`photos`), by its path below
// `folder`, with its bytes.
std::map<std::string, std::vector<std::uint8_t>> outputsIn(const std::filesystem::path& folder,
                                                            const std::vector<std::string>& photos) {
  std::map<std::string, std::vector<std::uint8_t>> outputs;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    const std::string name = utf8(e.path().lexically_relative(folder));
    if (std::find(photos.begin(), photos.end(), name) == photos.end()) outputs[name] = readFile(e.path());
  }
  return outputs;
}

// Memory may run out at any moment of a batch, on any of its threads: from
// the N-th allocation of 1 KiB or more on, every one fails (the failing
// allocator, put before the C library's). For every N from the batch's
// first such allocation to its last, in every format, with one pair at a
// time and with three, the run ends by itself with 0 or 1, never by a
// signal, and what it leaves is what a run with all the memory writes, or
// less: whole outputs, byte for byte, and no temporary file. (Before the
// batch, the folder's listing has its names sorted by ICU's collator, whose
// own allocation failures are its own.)
TEST(Cli, RunningOutOfMemoryAnywhereEndsTheRunAndLeavesOnlyWholeOutputs) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator stands in for malloc";
  TempDir photos, scratch;
  // 304 pixels: side by side the JPEG blocks line up and join losslessly;
  // one above the other (400 rows: not whole MCU rows) they are encoded anew.
  const std::vector<std::string> names{"p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg", "p5.jpg"};
  for (unsigned i = 0; i < names.size(); ++i) writeJpeg(photos.path() / names[i], 304, 400, i + 1);
  const auto run = [&](const std::vector<std::string>& args, const std::vector<std::string>& photosToUse,
                       const std::string& failAfter, std::map<std::string, std::vector<std::uint8_t>>* outputs,
                       long* allocations) {
    TempDir dir;
    for (const std::string& name : photosToUse) std::filesystem::copy_file(photos.path() / name, dir.path() / name);
    const std::string count = scratch.str() + "/.count";
    std::vector<std::string> all = args;
    all.push_back(dir.str());
    std::string failing = "ORVANDI_FAIL_AFTER=", counting = "ORVANDI_COUNT_TO=";
    failing += failAfter;
    counting += count;
    Outcome outcome =
        mergeWithin(all, scratch, {.environment = {"LD_PRELOAD=" ORVANDI_FAILING_ALLOCATOR, failing, counting}});
    if (outputs) *outputs = outputsIn(dir.path(), photosToUse);
    if (allocations) {
      const auto text = readFile(count);
      *allocations = std::stol(std::string(text.begin(), text.end()));
    }
    return outcome;
  };
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"--format", "bmp"}},
      {{"--format", "png"}},
      {{"--format", "jpg"}},
      {{"--format", "jpg", "--vertical"}},
  };
  for (const Case& c : cases) {
    for (const char* jobs : {"1", "3"}) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--jobs", jobs});
      std::string label;
      for (const std::string& a : args) label += a + ' ';
      SCOPED_TRACE(label);
      // The allocations before the batch (three photos: listed, sorted,
      // refused by the count rule), then those of the whole run.
      long before = 0, total = 0;
      std::map<std::string, std::vector<std::uint8_t>> whole;
      run(args, {names[0], names[1], names[2]}, "-1", nullptr, &before);
      const Outcome full = run(args, names, "-1", &whole, &total);
      ASSERT_EQ(full.status, 0) << full.err;
      ASSERT_EQ(whole.size(), 3u);
      ASSERT_GT(total, before);
      const long stride = std::max(1L, (total - before) / 40);
      for (long n = before; n <= total; n += stride) {
        std::map<std::string, std::vector<std::uint8_t>> left;
        const Outcome short_ = run(args, names, std::to_string(n), &left, nullptr);
        EXPECT_TRUE(short_.status == 0 || short_.status == 1) << "N " << n << ": status " << short_.status << "\n"
                                                            << short_.err;
        for (const auto& [name, bytes] : left) {
          const auto expected = whole.find(name);
          EXPECT_TRUE(expected != whole.end() && expected->second == bytes) << "N " << n << ": " << name;
        }
        if (short_.status == 0) {
          EXPECT_EQ(left.size(), whole.size()) << "N " << n;
        }
      }
    }
  }
}
#endif

// In a memory control group of 120 MB (one below the root: the machine's
// free memory is far more), three pairs of large photos into PNG on three
// workers: the batch's budget follows the group, so that the kernel never
// ends the program, and every pair is written.
TEST(Cli, AMemoryControlGroupsLimitIsKept) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's runtime needs memory of its own";
  std::string why;
  const auto group = MemoryGroup::make(120'000'000, &why);
  if (!group) GTEST_SKIP() << why;
  TempDir dir, scratch;
  for (unsigned i = 0; i < 6; ++i) writeJpeg(dir.path() / numbered("p", i, ".jpg"), 3000, 2000, i + 1);
  Outcome run = mergeWithin({"--format", "png", "--jobs", "3", dir.str()}, scratch, {.group = &*group});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(listNames(dir.path()).size(), 9u);
}

// Two large photos in 300 MB of address space (a shell's `ulimit -v`):
// where the PNG writer's buffers or its threads' arenas cannot be had, the
// pair is skipped for its memory, never ending the program; a pair written
// is whole.
TEST(Cli, LittleAddressSpaceSkipsThePairAndNeverEndsTheProgram) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's runtime needs address space of its own";
  TempDir photos, scratch;
  writeJpeg(photos.path() / "p0.jpg", 3000, 2000, 1);
  writeJpeg(photos.path() / "p1.jpg", 3000, 2000, 2);
  const auto outputIn = [](const TempDir& dir) { return dir.path() / "p0.jpg-p1.jpg.png"; };
  TempDir whole;
  for (const char* name : {"p0.jpg", "p1.jpg"}) std::filesystem::copy_file(photos.path() / name, whole.path() / name);
  ASSERT_EQ(merge({"--format", "png", whole.str()}, scratch).status, 0);
  const auto expected = readFile(outputIn(whole));
  for (const char* jobs : {"1", "3"}) {
    for (int round = 0; round < 3; ++round) {
      TempDir dir;
      for (const char* name : {"p0.jpg", "p1.jpg"}) std::filesystem::copy_file(photos.path() / name, dir.path() / name);
      Outcome run = mergeWithin({"--format", "png", "--jobs", jobs, dir.str()}, scratch, {.address = 300000 * 1024});
      SCOPED_TRACE(std::string("--jobs ") + jobs);
      EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status << ": " << run.err;
      if (run.status == 1) {
        EXPECT_NE(run.err.find("内存不足"), std::string::npos) << run.err;
      }
      if (std::filesystem::exists(outputIn(dir))) {
        EXPECT_TRUE(readFile(outputIn(dir)) == expected);
      }
      EXPECT_EQ(listNames(dir.path()).size(), std::filesystem::exists(outputIn(dir)) ? 3u : 2u);
    }
  }
}
#endif

TEST(Cli, MergesTheFolderAndNamesEachOutput) {
  TempDir dir, scratch;
  for (const char* name : {"b.jpg", "a.jpg", "c.jpg", "d.jpg"}) writeJpeg(dir.path() / name, 20, 10);
  Outcome run = merge({"--vertical", "--jobs", "2", dir.str()}, scratch);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, dir.str() + kSep + "a.jpg-b.jpg.bmp\n" + dir.str() + kSep + "c.jpg-d.jpg.bmp\n");
  EXPECT_EQ(readBmp(dir.path() / "a.jpg-b.jpg.bmp").height, 20);
}

// The folder's name reaches the program as it is, in any script (on Windows
// through the UTF-16 command line), and the messages come out in UTF-8.
TEST(Cli, ChineseFolderAndPhotoNames) {
  TempDir parent, scratch;
  const std::string folder = parent.str() + kSep + "相册 2024";
  std::filesystem::create_directory(u8(folder));
  for (const char* name : {"照片 1.jpg", "照片 2.jpg"}) writeJpeg(u8(folder) / u8(name), 16, 12);
  Outcome run = merge({folder}, scratch);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, folder + kSep + "照片 1.jpg-照片 2.jpg.bmp\n");
  EXPECT_EQ(readBmp(u8(folder) / u8("照片 1.jpg-照片 2.jpg.bmp")).width, 32);
  writeJpeg(u8(folder) / u8("照片 3.jpg"), 16, 12);
  Outcome odd = merge({folder}, scratch);
  EXPECT_EQ(odd.status, 1);
  EXPECT_EQ(odd.err, "文件夹“" + folder + "”中图片数列必须为偶数！（共 3 张）\n");
  writeJpeg(u8(folder) / u8("照片 4.jpg"), 12, 16);
  Outcome differs = merge({folder}, scratch);
  EXPECT_EQ(differs.status, 1);
  EXPECT_EQ(differs.err, "文件夹“" + folder + "”中，照片 4.jpg的尺寸不一致！12×16，第一张 照片 1.jpg 为 16×12\n"
                         "（加上 --fit scale 或 --fit pad 可合并尺寸不同的照片）\n");
}

// A photo cut short after its header costs only its pair: the others are
// written and named on standard output, the skipped one gets a line on
// standard error, in the locale's language, and the run exits with 1.
TEST(Cli, ADamagedPhotoCostsOnlyItsPair) {
  struct Case {
    const char* locale;
    const char* format;
    std::string ext;
    std::string err;
  };
  const Case cases[] = {
      {"zh_CN.UTF-8", "bmp", ".bmp",
       "已跳过第 2 对（p2.jpg 与 p3.jpg）：p3.jpg无法读取：JPEG图片不完整，文件在结尾之前就断了！\n"},
      {"C", "png", ".png",
       "Pair 2 (p2.jpg and p3.jpg) skipped: p3.jpg cannot be read: the JPEG picture is cut short (Premature end of "
       "JPEG file).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    TempDir dir, scratch;
    for (std::size_t i = 0; i < 6; ++i) writeJpeg(dir.path() / numbered("p", i, ".jpg"), 200, 150, static_cast<unsigned>(i + 1));
    // The header stays whole, so the check passes; the data ends early.
    auto bytes = readFile(dir.path() / "p3.jpg");
    bytes.resize(bytes.size() * 3 / 5);
    writeFile(dir.path() / "p3.jpg", bytes);
    setEnvironment("LC_ALL", c.locale);
    Outcome run = merge({"--format", c.format, "--jobs", "2", dir.str()}, scratch);
    setEnvironment("LC_ALL", nullptr);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    const std::string d = dir.str() + kSep;
    EXPECT_EQ(run.out, d + "p0.jpg-p1.jpg" + c.ext + "\n" + d + "p4.jpg-p5.jpg" + c.ext + "\n");
    const std::vector<std::string> names = listNames(dir.path());
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [&](const std::string& n) { return !n.starts_with("p") || n.ends_with(c.ext); }), 2)
        << ::testing::PrintToString(names);
  }
}

// Pairs in the order of Explorer on Chinese Windows (pinyin, numbers by
// value, letters without case), whatever the locale the program runs in.
TEST(Cli, PairsInTheOrderAChineseUserSees) {
  TempDir dir, scratch;
  for (const char* name : {"山顶.jpg", "海边.jpg", "春节10.jpg", "春节2.jpg", "春节1.jpg", "IMG_10.jpg", "img_2.JPG", "Beach.jpg"}) {
    writeJpeg(dir.path() / u8(name), 8, 8);
  }
  const std::string d = dir.str() + kSep;
  const std::string pairs = d + "Beach.jpg-img_2.JPG.bmp\n" + d + "IMG_10.jpg-春节1.jpg.bmp\n" + d +
                            "春节2.jpg-春节10.jpg.bmp\n" + d + "海边.jpg-山顶.jpg.bmp\n";
  for (const char* locale : {"C", "zh_CN.UTF-8", "en_US.UTF-8"}) {
    setEnvironment("LC_ALL", locale);
    SCOPED_TRACE(locale);
    Outcome run = merge({dir.str()}, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, pairs);
  }
  setEnvironment("LC_ALL", nullptr);
}

// Under any other locale the messages and the help are English, from the
// same catalogue.
TEST(Cli, SpeaksEnglishOutsideAChineseLocale) {
  TempDir dir, scratch;
  writeJpeg(dir.path() / "a.jpg", 20, 10);
  for (const char* locale : {"C", "en_US.UTF-8", "de_DE.UTF-8"}) {
    setEnvironment("LC_ALL", locale);
    SCOPED_TRACE(locale);
    Outcome odd = merge({dir.str()}, scratch);
    EXPECT_EQ(odd.status, 1);
    EXPECT_EQ(odd.err, "The number of photos in \"" + dir.str() + "\" must be even (and not zero). (1 photo)\n");
    Outcome usage = merge({"--jobs", "0", dir.str()}, scratch);
    EXPECT_EQ(usage.status, 2);
    EXPECT_TRUE(usage.err.starts_with("orvandi-merge: --jobs takes a whole number from 1 to 1024, not \"0\"\n")) << usage.err;
    Outcome help = merge({"--help"}, scratch);
    EXPECT_TRUE(help.out.starts_with("Usage: orvandi-merge [--vertical] [--format bmp|jpg|png] [--orientation shown|stored]\n")) << help.out;
  }
  setEnvironment("LC_ALL", nullptr);
  setEnvironment("LC_MESSAGES", "zh_CN.UTF-8");  // the first of the three that is set decides
  setEnvironment("LANG", "C");
  EXPECT_EQ(merge({dir.str()}, scratch).err, "文件夹“" + dir.str() + "”中图片数列必须为偶数！（共 1 张）\n");
  setEnvironment("LC_MESSAGES", nullptr);
  setEnvironment("LANG", "zh_CN.UTF-8");
}

// Each format from the command line: JPEG outputs go into the subfolder
// the photo list never shows (and say how they were joined), so a second
// run pairs the same photos; --output puts any format's outputs elsewhere.
TEST(Cli, EveryFormatAndWhereItsOutputsGo) {
  TempDir dir, other, scratch;
  for (int i = 0; i < 4; ++i) writeJpeg(dir.path() / numbered("p", static_cast<std::size_t>(i), ".jpg"), 32, 16, i + 1);
  const std::string d = dir.str() + kSep;
  const std::string sub = d + "合并" + kSep;
  for (int run = 0; run < 2; ++run) {
    Outcome jpg = merge({"--format", "jpg", dir.str()}, scratch);
    EXPECT_EQ(jpg.status, 0) << jpg.err;
    EXPECT_EQ(jpg.out, sub + "p0.jpg-p1.jpg.jpg\t无损\n" + sub + "p2.jpg-p3.jpg.jpg\t无损\n") << run;
  }
  Outcome png = merge({"--format=png", dir.str()}, scratch);
  EXPECT_EQ(png.status, 0) << png.err;
  EXPECT_EQ(png.out, d + "p0.jpg-p1.jpg.png\n" + d + "p2.jpg-p3.jpg.png\n");
  Outcome bmp = merge({"--output", other.str(), dir.str()}, scratch);
  EXPECT_EQ(bmp.status, 0) << bmp.err;
  const std::string o = other.str() + kSep;
  EXPECT_EQ(bmp.out, o + "p0.jpg-p1.jpg.bmp\n" + o + "p2.jpg-p3.jpg.bmp\n");
  EXPECT_EQ(readBmp(other.path() / "p0.jpg-p1.jpg.bmp").fault, "");
  EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"p0.jpg", "p0.jpg-p1.jpg.png", "p1.jpg", "p2.jpg",
                                                             "p2.jpg-p3.jpg.png", "p3.jpg", "合并"}));
  Outcome unknown = merge({"--format", "gif", dir.str()}, scratch);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("未知的格式“gif”"), std::string::npos) << unknown.err;
}

// --orientation: shown by default (a portrait photo stored landscape with
// orientation 6 pairs with a true portrait one), stored as the files hold
// the pixels (the sizes then differ), anything else a usage error.
TEST(Cli, OrientationShownOrStored) {
  TempDir dir, scratch;
  writeFile(dir.path() / "a.jpg", withExifOrientation(encodeJpeg(makePicture(32, 16, 3, 1)), 6));
  writeJpeg(dir.path() / "b.jpg", 16, 32, 2);
  const std::string d = dir.str() + kSep;
  for (const std::vector<std::string>& shown : {std::vector<std::string>{dir.str()},
                                               std::vector<std::string>{"--orientation", "shown", dir.str()}}) {
    Outcome written = merge(shown, scratch);
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, d + "a.jpg-b.jpg.bmp\n");
    EXPECT_EQ(readBmp(dir.path() / "a.jpg-b.jpg.bmp").width, 32);
    std::filesystem::remove(dir.path() / "a.jpg-b.jpg.bmp");
  }
  Outcome stored = merge({"--orientation=stored", dir.str()}, scratch);
  EXPECT_EQ(stored.status, 1);
  EXPECT_NE(stored.err.find("b.jpg"), std::string::npos) << stored.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.jpg-b.jpg.bmp"));
  Outcome unknown = merge({"--orientation", "upright", dir.str()}, scratch);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("未知的方向“upright”"), std::string::npos) << unknown.err;
  Outcome missing = merge({dir.str(), "--orientation"}, scratch);
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("--orientation 后面需要 shown 或 stored"), std::string::npos) << missing.err;
}

// Where the outputs may not go, from the command line: each refusal names
// the folder and says what is wrong with it, exits with 1 and leaves the
// photos as they were (a later run meets the same photos); a JPEG batch
// that writes nothing leaves no subfolder behind.
TEST(Cli, OutputFoldersThatCannotTakeTheOutputs) {
  struct Case {
    const char* name;
    // Makes the case in the photos' folder `dir` (its path, no separator);
    // gives the arguments before the folder.
    std::function<std::vector<std::string>(const std::string& dir)> prepare;
    const char* locale;
    std::string err;  // "%d": the photos' folder
    std::vector<std::string> names;
  };
  const std::vector<std::string> photos = {"a.jpg", "a.jpg,.jpg", "a.jpg-a.jpg,.jpg.jpg", "b.jpg"};
  const std::string amongPhotos = "就是照片所在的文件夹，JPEG合并结果放在那里会被当作照片：请换一个输出文件夹！\n";
  auto with = [](std::vector<std::string> names, const std::string& name) {
    names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<Case> cases = {
      {"outputIsThePhotosFolder", [](const std::string& dir) { return std::vector<std::string>{"--format", "jpg", "--output", dir}; },
       "zh_CN.UTF-8", "%d" + amongPhotos, photos},
      {"subfolderIsAFile",
       [](const std::string& dir) {
         writeFile(u8(dir + kSep + "合并"), {'x'});
         return std::vector<std::string>{"--format=jpg"};
       },
       "zh_CN.UTF-8", "输出文件夹%d" + kSep + "合并无法使用：这是一个文件，不是文件夹！\n", with(photos, "合并")},
      {"subfolderIsAFileInEnglish",
       [](const std::string& dir) {
         writeFile(u8(dir + kSep + "合并"), {'x'});
         return std::vector<std::string>{"--format=jpg"};
       },
       "C", "The output folder %d" + kSep + "合并 cannot be used: it is a file, not a folder.\n", with(photos, "合并")},
      {"outputIsAFile",
       [](const std::string& dir) {
         writeFile(u8(dir + kSep + "out.txt"), {'x'});
         return std::vector<std::string>{"--output", dir + kSep + "out.txt"};
       },
       "zh_CN.UTF-8", "输出文件夹%d" + kSep + "out.txt无法使用：这是一个文件，不是文件夹！\n", with(photos, "out.txt")},
      {"aFileOnTheWay",
       [](const std::string& dir) {
         writeFile(u8(dir + kSep + "above"), {'x'});
         return std::vector<std::string>{"--output", dir + kSep + "above" + kSep + "out"};
       },
       "zh_CN.UTF-8", "输出文件夹%d" + kSep + "above" + kSep + "out无法建立：上一级不是文件夹！\n", with(photos, "above")},
      // The check reads the headers, which are whole: each pair is skipped,
      // named on a line of its own.
      {"failedJpegBatchLeavesNoSubfolder",
       [](const std::string& dir) {
         for (const char* photo : {"a.jpg,.jpg", "b.jpg"}) {
           auto bytes = readFile(u8(dir + kSep + photo));
           bytes.resize(bytes.size() * 3 / 5);
           writeFile(u8(dir + kSep + photo), bytes);
         }
         return std::vector<std::string>{"--format", "jpg"};
       },
       "zh_CN.UTF-8",
       "已跳过第 1 对（a.jpg 与 a.jpg,.jpg）：a.jpg,.jpg无法读取：JPEG图片不完整，文件在结尾之前就断了！\n"
       "已跳过第 2 对（a.jpg-a.jpg,.jpg.jpg 与 b.jpg）：b.jpg无法读取：JPEG图片不完整，文件在结尾之前就断了！\n",
       photos},
  };
#ifndef _WIN32
  cases.push_back({"subfolderIsALinkToThePhotosFolder",
                   [](const std::string& dir) {
                     std::filesystem::create_directory_symlink(dir, dir + "/合并");
                     return std::vector<std::string>{"--format", "jpg"};
                   },
                   "zh_CN.UTF-8", "%d/合并" + amongPhotos, with(photos, "合并")});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, scratch;
    for (std::size_t i = 0; i < photos.size(); ++i) {
      writeJpeg(dir.path() / u8(photos[i]), 200, 150, static_cast<unsigned>(i + 1));
    }
    std::vector<std::string> args = c.prepare(dir.str());
    args.push_back(dir.str());
    std::vector<std::vector<std::uint8_t>> before;
    for (const std::string& photo : photos) before.push_back(readFile(dir.path() / u8(photo)));
    setEnvironment("LC_ALL", c.locale);
    std::string err = c.err;
    if (const auto at = err.find("%d"); at != std::string::npos) err.replace(at, 2, dir.str());
    for (int run = 0; run < 2; ++run) {  // the second run meets what the first left
      Outcome outcome = merge(args, scratch);
      EXPECT_EQ(outcome.status, 1) << run;
      EXPECT_EQ(outcome.err, err) << run;
      EXPECT_EQ(outcome.out, "") << run;
      EXPECT_EQ(listNames(dir.path()), c.names) << run;
      for (std::size_t i = 0; i < photos.size(); ++i) EXPECT_EQ(readFile(dir.path() / u8(photos[i])), before[i]) << photos[i];
    }
  }
  setEnvironment("LC_ALL", nullptr);
}

TEST(Cli, RefusalsAndUsageErrors) {
  TempDir dir, scratch;
  writeJpeg(dir.path() / "a.jpg", 20, 10);
  writeFile(dir.path() / "file.txt", {1});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{dir.str()}, 1, "文件夹“" + dir.str() + "”中图片数列必须为偶数！（共 1 张）\n"},
      {{dir.str() + "/missing"}, 2, "“" + dir.str() + "/missing”不存在"},
      {{dir.str() + "/file.txt"}, 2, "“" + dir.str() + "/file.txt”不是文件夹"},
      {{"--jobs", "0", dir.str()}, 2, "--jobs 的值必须是 1 到 1024 之间的整数，不能是“0”"},
      {{"--sideways", dir.str()}, 2, "未知的选项“--sideways”"},
      // A mistyped option, and the one it most likely meant.
      {{"--vertcal", dir.str()}, 2, "未知的选项“--vertcal”（是不是 --vertical？）"},
      {{"--fromat=png", dir.str()}, 2, "未知的选项“--fromat=png”（是不是 --format？）"},
      {{"--orient", "shown", dir.str()}, 2, "未知的选项“--orient”（是不是 --orientation？）"},
      {{}, 2, "没有给出文件夹"},
      {{dir.str(), dir.str()}, 2, "只能给出一个文件夹"},
      {{"--pair-by", "names", dir.str()}, 2, "未知的配对方式“names”（可用 order、name、halves、halves-reversed）"},
      {{dir.str(), "--pair-by"}, 2, "--pair-by 后面需要 order、name、halves 或 halves-reversed"},
      {{"--dry-run", dir.str()}, 1, "文件夹“" + dir.str() + "”中图片数列必须为偶数！（共 1 张）\n"},
  };
  for (const Case& c : cases) {
    Outcome run = merge(c.args, scratch);
    EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    // A usage error is the mistake and one line that points to --help.
    if (c.status == 2) {
      EXPECT_EQ(run.err, "orvandi-merge：" + c.err + "\n运行“orvandi-merge --help”查看用法。\n");
    }
  }
  EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"a.jpg", "file.txt"}));
  Outcome help = merge({"--help"}, scratch);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("用法：orvandi-merge [--vertical] [--format bmp|jpg|png] [--orientation shown|stored]\n")) << help.out;
}

// The options that take a number hold it to whole decimal digits within
// their range, their ends taken; anything else is named as given.
TEST(Cli, NumbersOfTheOptions) {
  TempDir dir, scratch;
  writeJpeg(dir.path() / "a.jpg", 20, 10);
  writeJpeg(dir.path() / "b.jpg", 20, 10);
  const std::string jobs = "--jobs 的值必须是 1 到 1024 之间的整数，不能是", quality = "--quality 的值必须是 1 到 100 之间的整数，不能是";
  const struct {
    std::vector<std::string> args;
    std::string err;  // empty: taken
  } cases[] = {
      {{"--jobs", "1"}, ""},
      {{"--jobs=1024"}, ""},
      {{"--jobs", "1025"}, jobs + "“1025”"},
      {{"--jobs", "-1"}, jobs + "“-1”"},
      {{"--jobs", "+1"}, jobs + "“+1”"},
      {{"--jobs", " 1"}, jobs + "“ 1”"},
      {{"--jobs", "1x"}, jobs + "“1x”"},
      {{"--jobs="}, jobs + "“”"},
      {{"--jobs", "4294967297"}, jobs + "“4294967297”"},  // past 32 bits, 1 after the wrap
      {{"--format", "jpg", "--quality", "1"}, ""},
      {{"--format", "jpg", "--quality=100"}, ""},
      {{"--format", "jpg", "--quality", "0"}, quality + "“0”"},
      {{"--format", "jpg", "--quality", "101"}, quality + "“101”"},
      {{"--format", "jpg", "--quality", "9.5"}, quality + "“9.5”"},
      {{"--gap", "0", "--border=10000"}, ""},
      {{"--gap", "10001"}, "--gap 的值必须是 0 到 10000 之间的整数，不能是“10001”"},
      {{"--border=-1"}, "--border 的值必须是 0 到 10000 之间的整数，不能是“-1”"},
      {{"--border", "0x10"}, "--border 的值必须是 0 到 10000 之间的整数，不能是“0x10”"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args{"--dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(dir.str());
    const Outcome run = merge(args, scratch);
    if (c.err.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
    } else {
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.err, "orvandi-merge：" + c.err + "\n运行“orvandi-merge --help”查看用法。\n");
    }
  }
  EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"a.jpg", "b.jpg"}));
}

// Each file's name and modification time, the folders' own among them.
std::map<std::string, std::filesystem::file_time_type> listingWithTimes(const std::filesystem::path& folder) {
  std::map<std::string, std::filesystem::file_time_type> times{{".", std::filesystem::last_write_time(folder)}};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    times[utf8(std::filesystem::relative(entry.path(), folder))] = entry.last_write_time();
  }
  return times;
}

// A dry run prints each pair (its photos, the output's path, its size and
// how a JPEG would be joined) and leaves the folder as it was; a real run
// then writes exactly those outputs, so.
TEST(Cli, DryRunPrintsThePairsAndWritesNothing) {
  TempDir dir, scratch;
  for (const char* name : {"张三反面.jpg", "张三正面.jpg", "李四背面.jpg", "李四正面.jpg"}) {
    writeJpeg(dir.path() / u8(name), 32, 16, static_cast<unsigned>(listNames(dir.path()).size() + 1));
  }
  for (const char* format : {"bmp", "jpg"}) {
    SCOPED_TRACE(format);
    const auto before = listingWithTimes(dir.path());
    const std::vector<std::string> options{"--pair-by=name", "--swap", "--format", format, dir.str()};
    std::vector<std::string> dry{"-n"};
    dry.insert(dry.end(), options.begin(), options.end());
    const Outcome planned = merge(dry, scratch);
    EXPECT_EQ(planned.status, 0) << planned.err;
    EXPECT_EQ(planned.err, "");
    EXPECT_EQ(listingWithTimes(dir.path()), before);
    const std::string into = std::string(format) == "jpg" ? dir.str() + kSep + "合并" + kSep : dir.str() + kSep;
    const std::string kind = std::string(format) == "jpg" ? "\t无损" : "";
    const std::string ext = std::string(".") + format;
    EXPECT_EQ(planned.out, "李四背面.jpg\t李四正面.jpg\t" + into + "李四背面.jpg-李四正面.jpg" + ext + "\t64x16" + kind +
                               "\n张三反面.jpg\t张三正面.jpg\t" + into + "张三反面.jpg-张三正面.jpg" + ext + "\t64x16" +
                               kind + "\n");
    const Outcome written = merge(options, scratch);
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, into + "李四背面.jpg-李四正面.jpg" + ext + kind + "\n" + into + "张三反面.jpg-张三正面.jpg" +
                               ext + kind + "\n");
  }
  // Refused as a real run is: exit 1, nothing printed or written.
  writeJpeg(dir.path() / u8("王五正面.jpg"), 32, 16);
  const auto before = listingWithTimes(dir.path());
  const Outcome refused = merge({"--dry-run", "--pair-by", "name", dir.str()}, scratch);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("王五正面.jpg找不到与它配对的照片"), std::string::npos) << refused.err;
  EXPECT_EQ(listingWithTimes(dir.path()), before);
  // A pair that a run would skip (a photo its decoder refuses): told so,
  // the rest printed, exit 1 as a run's.
  TempDir skipping;
  for (const char* name : {"a.jpg", "b.jpg", "d.jpg"}) writeJpeg(skipping.path() / name, 24, 16);
  auto lossless = encodeJpeg(makePicture(24, 16, 3, 9));
  lossless[hostile::segments(lossless, 0xC0).at(0) + 1] = 0xC3;  // SOF3: lossless coding
  writeFile(skipping.path() / "c.jpg", lossless);
  const Outcome skipped = merge({"-n", skipping.str()}, scratch);
  EXPECT_EQ(skipped.status, 1);
  EXPECT_EQ(skipped.out, "a.jpg\tb.jpg\t" + skipping.str() + kSep + "a.jpg-b.jpg.bmp\t48x16\n");
  EXPECT_NE(skipped.err.find("将跳过第 2 对（c.jpg 与 d.jpg）：c.jpg无法读取"), std::string::npos) << skipped.err;
  EXPECT_EQ(listNames(skipping.path()), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "d.jpg"}));
}

// A format by its name or its label, in any letter case.
TEST(Cli, FormatsByNameInAnyCase) {
  const struct {
    const char* given;
    const char* extension;  // of the outputs; null: refused
  } cases[] = {{"jpeg", ".jpg"}, {"JPG", ".jpg"}, {"--format=JPEG", ".jpg"}, {"PNG", ".png"},
               {"Bmp", ".bmp"},  {"gif", nullptr}, {"jp", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    TempDir dir, scratch;
    writeJpeg(dir.path() / "a.jpg", 16, 8, 1);
    writeJpeg(dir.path() / "b.jpg", 16, 8, 2);
    std::vector<std::string> args = {"--output", dir.str() + "/out", dir.str()};
    const std::string given = c.given;
    if (given.starts_with("--")) {
      args.insert(args.begin(), given);
    } else {
      args.insert(args.begin(), {"--format", given});
    }
    Outcome run = merge(args, scratch);
    if (!c.extension) {
      EXPECT_EQ(run.status, 2);
      EXPECT_NE(run.err.find("未知的格式“" + given + "”"), std::string::npos) << run.err;
      continue;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(listNames(dir.path() / "out"), std::vector<std::string>{std::string("a.jpg-b.jpg") + c.extension});
  }
}

#ifndef _WIN32
// A standard output that cannot take the names fails the run, whose outputs
// are whole all the same.
TEST(Cli, AStandardOutputThatCannotBeWrittenFailsTheRun) {
  TempDir dir, scratch;
  writeJpeg(dir.path() / "a.jpg", 16, 8, 1);
  writeJpeg(dir.path() / "b.jpg", 16, 8, 2);
  const std::string errPath = scratch.str() + "/.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all{ORVANDI_MERGE, dir.str()};
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, ORVANDI_MERGE, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const auto err = readFile(errPath);
  EXPECT_EQ(std::string(err.begin(), err.end()), "无法写入标准输出：磁盘已满，合并结果的名称没有全部输出！\n");
  EXPECT_EQ(test::readBmp(dir.path() / "a.jpg-b.jpg.bmp").fault, "");
}
#endif

#ifndef _WIN32
// orvandi-merge with its standard output into a pipe (standard error into a
// file in `scratch`). With `held`, the pipe is full before it starts: the
// first output's name then waits in its write until drain() reads, and the
// batch cannot go on to the next pair before that.
struct Piped {
  Process pid = -1;
  int out = -1;  // the pipe's end to read
  std::size_t filler = 0;  // bytes put in before it started
};

Piped startPiped(const std::vector<std::string>& args, const TempDir& scratch, bool held) {
  Piped run;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return run;
  if (held) {
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::vector<char> block(65536, 'x');
    for (std::size_t size : {block.size(), std::size_t{1}}) {
      for (ssize_t n; (n = ::write(ends[1], block.data(), size)) > 0;) run.filler += static_cast<std::size_t>(n);
    }
    ::fcntl(ends[1], F_SETFL, 0);  // the program's writes wait, as they would
  }
  const std::string errPath = scratch.str() + "/.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all{ORVANDI_MERGE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&run.pid, ORVANDI_MERGE, &actions, nullptr, argv.data(), environ) != 0) run.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  run.out = ends[0];
  return run;
}

// Reads the pipe to its end and waits for the program; the filler is not
// part of what it wrote.
Outcome drain(Piped& run, const TempDir& scratch) {
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::read(run.out, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(run.out);
  writeFile(scratch.path() / ".stdout", {});  // what finish() reads for standard output
  Outcome outcome = finish(run.pid, scratch);
  outcome.out = bytes.substr(std::min(run.filler, bytes.size()));
  return outcome;
}

// Sends `signal` while the first output's name waits in its write, so that
// the second pair is under way and cannot be given its name before the
// signal has come.
Outcome signalMidBatch(const TempDir& dir, const TempDir& scratch, int signal) {
  Piped run = startPiped({"--jobs", "1", dir.str()}, scratch, true);
  const auto first = dir.path() / "p0.jpg-p1.jpg.bmp";
  for (int i = 0; i < 60000 && !std::filesystem::exists(first); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EXPECT_TRUE(std::filesystem::exists(first));
  ::kill(run.pid, signal);
  if (signal == SIGKILL) {
    // Dead before the pipe is read: the waiting name never gets out.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOWAIT);
  }
  return drain(run, scratch);
}
#endif

// Every output present is whole, and no temporary file is left (but for a
// killed process's hidden one where `leftover` says so).
void expectOnlyWholeOutputs(const TempDir& dir, bool leftover = false) {
  for (const std::string& name : listNames(dir.path())) {
    if (leftover && name.starts_with(".")) continue;
    EXPECT_NE(name[0], '.') << name;
    if (name.ends_with(".bmp")) {
      EXPECT_EQ(readBmp(dir.path() / name).fault, "") << name;
    }
  }
}

class Interrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    // Large enough that a pair takes a while to write.
    for (int i = 0; i < 4; ++i) writeJpeg(dir.path() / numbered("p", static_cast<std::size_t>(i), ".jpg"), 3000, 2000, i + 1);
  }
  TempDir dir, scratch;
};

#ifndef _WIN32
// Ctrl-C, kill and a closed terminal: 128 + the signal's number, the first
// pair written, and the second one, under way when the signal came, gone.
TEST_F(Interrupted, StopSignalsEndBetweenBlocksAndRemoveThePairUnderWay) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (const std::string& name : listNames(dir.path())) {
      if (name.ends_with(".bmp")) std::filesystem::remove(dir.path() / name);
    }
    Outcome run = signalMidBatch(dir, scratch, signal);
    EXPECT_EQ(run.status, 128 + signal) << run.err;
    EXPECT_EQ(run.out, dir.str() + "/p0.jpg-p1.jpg.bmp\n");
    // The last word says the batch was stopped, and what it wrote.
    EXPECT_EQ(run.err, "合并已停止：已写入 1 张 BMP 图片（共 2 对），保存在“" + dir.str() + "”中\n");
    expectOnlyWholeOutputs(dir);
    EXPECT_EQ(listNames(dir.path()).size(), 5u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "p2.jpg-p3.jpg.bmp"));
  }
}

// A dry run stopped as it prints its pairs: those printed before the
// signal came stay, no pair after them is printed, and the last word says
// it stopped; 128 + the signal's number, as a run's.
TEST(Cli, ADryRunStoppedPrintsThePairsBeforeItThenSaysItStopped) {
  TempDir dir, scratch;
  for (unsigned i = 0; i < 6; ++i) writeJpeg(dir.path() / numbered("p", i, ".jpg"), 16, 8, i + 1);
  Piped run = startPiped({"-n", dir.str()}, scratch, true);
  // The signal comes once the first pair's line waits in its write, the
  // check long done (the system tells the call a process waits in).
  const std::string waiting = std::to_string(SYS_write) + " 0x1 ";
  const std::string calls = "/proc/" + std::to_string(run.pid) + "/syscall";
  std::string call;
  for (int i = 0; i < 60000 && !call.starts_with(waiting); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    const auto bytes = readFile(calls);
    call.assign(bytes.begin(), bytes.end());
  }
  EXPECT_TRUE(call.starts_with(waiting)) << call;
  ::kill(run.pid, SIGINT);
  const Outcome stopped = drain(run, scratch);
  EXPECT_EQ(stopped.status, 128 + SIGINT) << stopped.err;
  EXPECT_EQ(stopped.out, "p0.jpg\tp1.jpg\t" + dir.str() + "/p0.jpg-p1.jpg.bmp\t32x8\n");
  EXPECT_EQ(stopped.err, "合并已停止：未写入任何图片\n");
  EXPECT_EQ(listNames(dir.path()).size(), 6u);
}

// Killed while the second pair is under way: the first output is whole,
// the second leaves nothing (its file has no name until it is whole), and
// the next run writes both.
TEST_F(Interrupted, KillLeavesNothingHalfWrittenAndTheNextRunCompletes) {
  Outcome killed = signalMidBatch(dir, scratch, SIGKILL);
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  EXPECT_EQ(killed.out, "");  // the name never got out of its write
  expectOnlyWholeOutputs(dir);
  EXPECT_EQ(listNames(dir.path()).size(), 5u);
  Outcome again = merge({dir.str()}, scratch);
  EXPECT_EQ(again.status, 0) << again.err;
  expectOnlyWholeOutputs(dir);
  EXPECT_EQ(listNames(dir.path()).size(), 6u);
}

// Names with control characters: a terminal is shown them escaped as ls
// shows them (Chinese as it is), a pipe gets them byte for byte, and with
// --null each ends in a NUL.
class OddNames : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& name : {kRetitle, kNewline, kTab, kDel}) writeJpeg(dir.path() / name, 16, 12);
  }
  const std::string kRetitle = "a\x1b]0;title\a\x1b[31mred.jpg";
  const std::string kNewline = "b\n照片.jpg";
  const std::string kTab = "c\t.jpg";
  const std::string kDel = "d\x7f\xc2\x9b" "1.jpg";  // DEL and U+009B (a C1 control: CSI)
  TempDir dir, scratch;
};

// Runs orvandi-merge on a pseudo-terminal: standard output and standard
// error both; what the terminal got.
Outcome onTerminal(const std::vector<std::string>& args) {
  std::vector<std::string> all{ORVANDI_MERGE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execv(ORVANDI_MERGE, argv.data());
    _exit(126);
  }
  Outcome run;
  if (pid < 0) return run;
  char buffer[4096];
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 60000) <= 0) break;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program has closed the terminal
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::string text;  // the terminal's "\r\n" as "\n"
  for (std::size_t i = 0; i < run.out.size(); ++i) {
    if (run.out.compare(i, 2, "\r\n") != 0) text += run.out[i];
  }
  run.out = text;
  return run;
}

TEST_F(OddNames, ATerminalIsShownControlCharactersEscaped) {
  Outcome run = onTerminal({dir.str()});
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string first = dir.str() + "/a\\033]0;title\\a\\033[31mred.jpg-b\\n照片.jpg.bmp\n";
  const std::string second = dir.str() + "/c\\t.jpg-d\\177\\302\\2331.jpg.bmp\n";
  EXPECT_NE(run.out.find(first), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(second), std::string::npos) << run.out;
  for (const char* raw : {"\x1b]", "\x1b[31m", "\a", "\t", "\x7f", "\xc2\x9b"}) {
    EXPECT_EQ(run.out.find(raw), std::string::npos) << ::testing::PrintToString(std::string(raw));
  }
  // A message naming a damaged photo: on standard error, escaped as well.
  auto bytes = readFile(dir.path() / kTab);
  bytes.resize(bytes.size() / 2);
  writeFile(dir.path() / kTab, bytes);
  Outcome failed = onTerminal({dir.str()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("c\\t.jpg无法读取："), std::string::npos) << failed.out;
  EXPECT_EQ(failed.out.find("\t"), std::string::npos) << failed.out;
}

// On a terminal the last line says how many pictures were written, in what
// format and where.
TEST(Cli, ATerminalIsToldWhatWasWrittenAndWhere) {
  TempDir dir;
  for (int i = 0; i < 4; ++i) writeJpeg(dir.path() / test::numbered("p", static_cast<std::size_t>(i), ".jpg"), 16, 8, i + 1);
  const struct {
    std::vector<std::string> args;
    std::string last;
  } cases[] = {
      {{dir.str()}, "已写入 2 张 BMP 图片，保存在“" + dir.str() + "”中\n"},
      {{"--format", "jpeg", dir.str()}, "已写入 2 张 JPEG 图片，保存在“" + dir.str() + "/合并”中\n"},
  };
  for (const auto& c : cases) {
    Outcome run = onTerminal(c.args);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(run.out.ends_with(c.last)) << run.out;
  }
}

TEST_F(OddNames, APipeGetsTheNamesByteForByteAndNullEndsEachWithANul) {
  const std::string first = dir.str() + "/" + kRetitle + "-" + kNewline + ".bmp";
  const std::string second = dir.str() + "/" + kTab + "-" + kDel + ".bmp";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{dir.str()}, first + '\n' + second + '\n'},
      {{"--null", dir.str()}, first + '\0' + second + '\0'},
      {{"-0", "--jobs", "1", dir.str()}, first + '\0' + second + '\0'},
  };
  for (const Case& c : cases) {
    Piped piped = startPiped(c.args, scratch, false);
    Outcome run = drain(piped, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.err, "");
  }
}
#else
// A folder typed in cmd with its closing backslash inside the quotes
// ("D:\家庭 相册\"), last or before other options, is that folder: no
// quote is ever part of a name on Windows.
TEST(Cli, AFolderTypedWithItsClosingBackslashInQuotes) {
  TempDir parent, scratch;
  const std::string folder = parent.str() + "\\家庭 相册\\";
  std::filesystem::create_directory(u8(folder));
  for (const char* name : {"照片 1.jpg", "照片 2.jpg"}) writeJpeg(u8(folder) / u8(name), 16, 12);
  for (const std::string& line : {" \"" + folder + "\"", " \"" + folder + "\" --vertical --jobs 1"}) {
    SCOPED_TRACE(line);
    Outcome run = finish(startLine(line, scratch), scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, folder + "照片 1.jpg-照片 2.jpg.bmp\n");
  }
  EXPECT_EQ(readBmp(u8(folder) / u8("照片 1.jpg-照片 2.jpg.bmp")).height, 24);
}

// Ends orvandi-merge at once as soon as its first output exists, while the
// second pair (of two 3000 x 2000 photos, far longer to write than a poll
// takes) is being written.
TEST_F(Interrupted, KillLeavesNothingHalfWrittenAndTheNextRunCompletes) {
  const Process pid = start({"--jobs", "1", dir.str()}, scratch);
  const auto first = dir.path() / "p0.jpg-p1.jpg.bmp";
  for (int i = 0; i < 60000 && !std::filesystem::exists(first); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  killNow(pid);
  Outcome killed = finish(pid, scratch);
  EXPECT_EQ(killed.status, 128 + kKill);
  expectOnlyWholeOutputs(dir, true);
  Outcome again = merge({dir.str()}, scratch);
  EXPECT_EQ(again.status, 0) << again.err;
  expectOnlyWholeOutputs(dir);
  EXPECT_EQ(listNames(dir.path()).size(), 6u);
}

// The text on the screen of the console this process is attached to.
std::wstring screenText(HANDLE screen) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(screen, &info)) return {};
  std::wstring text(static_cast<std::size_t>(info.dwSize.X) * info.dwSize.Y, L' ');
  DWORD read = 0;
  ::ReadConsoleOutputCharacterW(screen, text.data(), static_cast<DWORD>(text.size()), {0, 0}, &read);
  text.resize(read);
  return text;
}

// orvandi-merge started as Explorer starts it on a double click: no
// arguments, a console of its own, nothing redirected. What its console
// showed once this test had joined it `after` ms after the start, and
// whether it then waited for a key (ended by the key this test pressed, with
// 0) or ended by itself (`selfEnded`, its exit status in `status`).
struct DoubleClicked {
  std::wstring shown;
  bool waited = false;
  bool selfEnded = false;
  DWORD status = 0;
};

DoubleClicked doubleClick(DWORD after) {
  DoubleClicked result;
  std::wstring line = u8("\"" ORVANDI_MERGE "\"").native();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, &startup,
                        &info)) {
    ADD_FAILURE() << "orvandi-merge did not start (" << ::GetLastError() << ")";
    return result;
  }
  ::CloseHandle(info.hThread);
  const HANDLE process = info.hProcess;
  auto running = [&] { return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT; };
  auto end = [&] {
    if (running()) ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, INFINITE);
    ::GetExitCodeProcess(process, &result.status);
    ::CloseHandle(process);
  };

  // Joining its console makes it one of two programs there: it is joined
  // only after it has looked.
  ::Sleep(after);
  bool attached = false;
  for (int i = 0; i < 600 && !attached && running(); ++i) {
    attached = ::AttachConsole(info.dwProcessId);
    if (!attached) ::Sleep(100);
  }
  if (!attached) {
    result.selfEnded = !running();
    end();
    return result;
  }
  const HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
  const HANDLE keys = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  // Until the help is on the screen (a bound on the wait, not a measure).
  for (int i = 0; i < 600 && running(); ++i) {
    result.shown = screenText(screen);
    if (result.shown.find(L"orvandi.exe") != std::wstring::npos) break;
    ::Sleep(100);
  }
  result.selfEnded = !running();
  if (!result.selfEnded) {
    INPUT_RECORD press[2] = {};
    for (int k = 0; k < 2; ++k) {
      press[k].EventType = KEY_EVENT;
      press[k].Event.KeyEvent.bKeyDown = k == 0;
      press[k].Event.KeyEvent.wRepeatCount = 1;
      press[k].Event.KeyEvent.wVirtualKeyCode = VK_SPACE;
      press[k].Event.KeyEvent.uChar.UnicodeChar = L' ';
    }
    // Pressed again while it runs: a key that comes before its wait starts
    // is dropped, as keys pressed before the prompt are.
    for (int i = 0; i < 300 && !result.waited; ++i) {
      DWORD written = 0;
      if (!::WriteConsoleInputW(keys, press, 2, &written)) {
        ADD_FAILURE() << "no key could be given to its console (" << ::GetLastError() << ")";
        break;
      }
      result.waited = ::WaitForSingleObject(process, 200) == WAIT_OBJECT_0;
    }
  }
  ::CloseHandle(keys);
  ::CloseHandle(screen);
  ::FreeConsole();
  end();
  return result;
}

// Started by a double click in Explorer, orvandi-merge is the only program
// in a console window of its own, which closes the moment it ends: it shows
// its help and what it is for until a key is pressed, then ends with 0.
TEST(DoubleClick, TheHelpStaysUntilAKeyIsPressed) {
  ::FreeConsole();
  if (!::AllocConsole()) GTEST_SKIP() << "no console can be made here (" << ::GetLastError() << ")";
  const HANDLE probe = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  const bool hasScreen = probe != INVALID_HANDLE_VALUE && ::GetConsoleMode(probe, &mode);
  if (probe != INVALID_HANDLE_VALUE) ::CloseHandle(probe);
  ::FreeConsole();
  if (!hasScreen) GTEST_SKIP() << "a console made here has no screen (Wine without a display)";

  // A program that starts slowly may look only after this test joined its
  // console, and then rightly finds a second program there (a usage error,
  // 2): it is tried again, joined later each time.
  DoubleClicked run;
  for (DWORD after = 250; after <= 16000; after *= 2) {
    run = doubleClick(after);
    if (!(run.selfEnded && run.status == 2)) break;
  }
  EXPECT_NE(run.shown.find(L"orvandi-merge [--vertical]"), std::wstring::npos) << "the help is not on the screen";
  EXPECT_NE(run.shown.find(L"PowerShell"), std::wstring::npos) << "nor what the program is for";
  EXPECT_FALSE(run.selfEnded) << "it ended (exit status " << run.status << ") without waiting for a key";
  EXPECT_TRUE(run.waited) << "the key did not end it";
  EXPECT_EQ(run.status, 0u);
}
#endif

}  // namespace
}  // namespace orvandi::test
