// SPDX-License-Identifier: MIT
#include "platform/gathered_arguments.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "fixtures.h"

namespace orvandi::platform {
namespace {

TEST(GatherName, OneFolderOneNameWhateverItsSpelling) {
  const std::string name = gatherName("ana", "C:\\Users\\ana\\照片");
  EXPECT_EQ(name.rfind("Orvandi.Gather.", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("Orvandi.Gather.").size() + 16) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 15), std::string::npos) << name;

  struct Spelling {
    const char* folder;
    bool same;
  };
  const Spelling spellings[] = {
      {"C:\\Users\\ana\\照片\\", true},   // a trailing separator
      {"C:/Users/ana/照片", true},        // the other separator
      {"C:\\Users\\\\ana\\照片", true},   // a doubled one
#ifdef _WIN32
      {"c:\\USERS\\Ana\\照片", true},     // letter case, which Windows's names ignore
#endif
      {"C:\\Users\\ana\\照片2", false},
      {"C:\\Users\\ana", false},
      {"D:\\Users\\ana\\照片", false},
  };
  for (const Spelling& s : spellings) {
    EXPECT_EQ(gatherName("ana", s.folder) == name, s.same) << s.folder;
  }
  EXPECT_NE(gatherName("bo", "C:\\Users\\ana\\照片"), name);  // another user's instances never meet these
  EXPECT_NE(gatherName("C:", "\\"), gatherName("", "C:\\"));   // the user and the folder stay apart
  EXPECT_EQ(gatherName("ana", "C:\\"), gatherName("ana", "C:"));
  EXPECT_EQ(gatherName("ana", "/"), gatherName("ana", "\\"));  // a root keeps its separator
}

TEST(GatherOrder, InTheFoldersOrderEachPhotoOnce) {
  const std::vector<std::string> gathered = gatheredInOrder({
      "C:\\照片\\海边.jpg",
      "C:\\照片\\IMG_10.jpg",
      "C:/照片/IMG_2.JPG",
      "C:\\照片\\海边.jpg",  // sent twice
      "C:\\照片\\a.jpeg",
#ifdef _WIN32
      "C:\\照片\\img_10.JPG",  // the same file as IMG_10.jpg on Windows
#endif
  });
  const std::vector<std::string> expected = {"C:\\照片\\a.jpeg", "C:/照片/IMG_2.JPG", "C:\\照片\\IMG_10.jpg",
                                             "C:\\照片\\海边.jpg"};
  EXPECT_EQ(gathered, expected);
  EXPECT_TRUE(gatheredInOrder({}).empty());
}

#ifdef _WIN32
using test::TempDir;
using test::u8;

// Starts the probe for `photo` (its waits in milliseconds), its output to
// the file `output`.
HANDLE startProbe(const std::filesystem::path& photo, const std::filesystem::path& output, int quiet, int limit) {
  std::wstring line = L"\"" + u8(ORVANDI_GATHER_PROBE).native() + L"\" \"" + photo.native() + L"\" " +
                      std::to_wstring(quiet) + L" " + std::to_wstring(limit);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE out = ::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(out, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  const BOOL started =
      ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  ::CloseHandle(out);
  EXPECT_TRUE(started) << ::GetLastError();
  if (!started) return nullptr;
  ::CloseHandle(info.hThread);
  return info.hProcess;
}

void finishProbe(HANDLE process) {
  DWORD code = 1;
  if (process) {
    EXPECT_EQ(::WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
  }
  EXPECT_EQ(code, 0u);
}

// The names a probe printed, after the last separator.
std::vector<std::string> printed(const std::filesystem::path& output) {
  std::vector<std::string> names;
  std::ifstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    names.push_back(line.substr(line.find_last_of("\\/") + 1));
  }
  return names;
}

// Runs the probe for each photo at once; the lists that those which did
// not hand their photo over printed, in the order of `photos`.
std::vector<std::vector<std::string>> runTogether(const std::vector<std::filesystem::path>& photos,
                                                  const TempDir& scratch, int quiet, int limit) {
  std::vector<HANDLE> processes;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    processes.push_back(startProbe(photos[i], scratch.path() / ("out" + std::to_string(i) + ".txt"), quiet, limit));
  }
  for (HANDLE process : processes) finishProbe(process);
  std::vector<std::vector<std::string>> reports;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    std::vector<std::string> names = printed(scratch.path() / ("out" + std::to_string(i) + ".txt"));
    if (!names.empty()) reports.push_back(std::move(names));
  }
  return reports;
}

// Probes started at once, as Explorer starts its entry for each photo of a
// selection: three photos of one folder and one of another. The waits are
// generous for a loaded machine under Wine: a probe that started late would
// open a window of its own.
TEST(GatherPhotos, InstancesOfOneFolderMeetInOne) {
  const TempDir scratch;
  const std::filesystem::path first = scratch.path() / u8("照片 甲"), second = scratch.path() / u8("照片 乙");
  std::filesystem::create_directory(first);
  std::filesystem::create_directory(second);
  const std::vector<std::filesystem::path> photos = {first / u8("IMG_10.jpg"), first / u8("海边.jpg"),
                                                     first / u8("IMG_2.jpg"), second / u8("IMG_1.jpg")};
  for (const auto& photo : photos) std::ofstream(photo).put('x');

  std::vector<std::vector<std::string>> reports = runTogether(photos, scratch, 3000, 30000);
  const std::vector<std::vector<std::string>> expected = {{"IMG_2.jpg", "IMG_10.jpg", "海边.jpg"}, {"IMG_1.jpg"}};
  ASSERT_EQ(reports.size(), 2u);
  if (reports[0].size() == 1) std::swap(reports[0], reports[1]);
  EXPECT_EQ(reports, expected);

  // Started once the others have ended, a probe is a first of its own.
  const std::filesystem::path late = scratch.path() / "late.txt";
  finishProbe(startProbe(photos[1], late, 500, 30000));
  EXPECT_EQ(printed(late), std::vector<std::string>{"海边.jpg"});
}

// A first that never makes its window (here: this test holding the
// folder's mutex): the others give up after their limit and go on alone,
// each with its own photo.
TEST(GatherPhotos, NoFirstToHandOverToLeavesEachAlone) {
  const TempDir scratch;
  const std::filesystem::path folder = scratch.path() / u8("照片");
  std::filesystem::create_directory(folder);
  const std::vector<std::filesystem::path> photos = {folder / u8("1.jpg"), folder / u8("2.jpg")};
  for (const auto& photo : photos) std::ofstream(photo).put('x');

  wchar_t user[257];
  DWORD size = 257;
  ASSERT_TRUE(::GetUserNameW(user, &size));
  wchar_t longFolder[MAX_PATH * 4];
  const DWORD n = ::GetLongPathNameW(folder.c_str(), longFolder, MAX_PATH * 4);
  ASSERT_GT(n, 0u);
  const std::string name =
      gatherName(test::utf8(std::filesystem::path(std::wstring(user, size - 1))),
                 test::utf8(std::filesystem::path(std::wstring(longFolder, n))));
  const HANDLE mutex = ::CreateMutexW(nullptr, TRUE, (L"Local\\" + u8(name).native()).c_str());
  ASSERT_NE(mutex, nullptr);

  std::vector<std::vector<std::string>> reports = runTogether(photos, scratch, 3000, 1500);
  ::ReleaseMutex(mutex);
  ::CloseHandle(mutex);
  std::sort(reports.begin(), reports.end());
  const std::vector<std::vector<std::string>> expected = {{"1.jpg"}, {"2.jpg"}};
  EXPECT_EQ(reports, expected);
}
#endif

}  // namespace
}  // namespace orvandi::platform
