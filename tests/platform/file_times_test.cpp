// SPDX-License-Identifier: MIT
// A file's times given to another.
#include "platform/file_times.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "fixtures.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvandi::platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// The file's creation time, in 100 ns since 1601.
std::uint64_t creationTime(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return std::uint64_t{data.ftCreationTime.dwHighDateTime} << 32 | data.ftCreationTime.dwLowDateTime;
}
#endif

// The output takes the photo's modification time (on Windows its creation
// time too), to the file system's precision; the photo stays as it was.
TEST(FileTimes, TheSecondFileTakesTheFirstOnesTimes) {
  test::TempDir dir;
  const fs::path photo = dir.path() / test::u8("照片.jpg"), output = dir.path() / "out.jpg";
  test::writeFile(photo, {1, 2, 3});
  const auto then = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(photo, then);
  const auto photoTime = fs::last_write_time(photo);  // to the file system's precision
#ifdef _WIN32
  ::Sleep(20);  // a creation time of its own for the output
#endif
  test::writeFile(output, {4});
  ASSERT_NE(fs::last_write_time(output), fs::last_write_time(photo));
  ASSERT_TRUE(copyFileTimes(test::utf8(photo), test::utf8(output)));
  EXPECT_EQ(fs::last_write_time(output), photoTime);
  EXPECT_EQ(fs::last_write_time(photo), photoTime);
#ifdef _WIN32
  EXPECT_EQ(creationTime(output), creationTime(photo));
#endif
}

TEST(FileTimes, AMissingFileIsNamed) {
  test::TempDir dir;
  const std::string there = test::utf8(dir.path() / "there.jpg"), gone = test::utf8(dir.path() / "gone.jpg");
  test::writeFile(dir.path() / "there.jpg", {1});
  for (const auto& [from, to, named] : {std::tuple{gone, there, gone}, std::tuple{there, gone, gone}}) {
    const auto copied = copyFileTimes(from, to);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().file, named);
    EXPECT_EQ(copied.error().cause, Cause::NotFound);
  }
}

}  // namespace
}  // namespace orvandi::platform
