/*
 * Supplies the POSIX half of the shared file test helpers, setting times with utimensat and
 * finding open files through /proc/self/fd, and checks that openForReading() refuses pipes and
 * devices without blocking and marks its descriptor close-on-exec.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "pc-library/web/file.h"
#include "pc-library/web/file_testing.h"

namespace lyravale::web {

namespace testing_files {

bool setModifiedTime(const std::string& path, int64_t seconds, int64_t nanoseconds) {
  const timespec t{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)};
  // The array holds access time first, then modification time; both get the same value.
  const timespec times[2] = {t, t};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool fileIsOpen(const std::string& path) {
  std::error_code ec;
  // The links in /proc/self/fd hold resolved absolute paths, so the wanted path is resolved too; a
  // path that no longer exists gives false.
  const std::filesystem::path want = std::filesystem::canonical(path, ec);
  if (ec) return false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    // An unreadable link yields an empty path, which matches nothing, and the scan goes on.
    if (std::filesystem::read_symlink(entry.path(), linkError) == want) return true;
  }
  return false;
}

}  // namespace testing_files

namespace {

using testing_files::TempFolder;

// A pipe named like a track must neither block the open nor be served, and
// neither may a device; nothing stays open afterwards.
TEST(OpenForReadingPosixTest, PipesAndDevicesAreRefusedAtOnce) {
  TempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string fifo = dir.path("pipe.mp3");
  // This pipe has no writer, so a blocking read-only open would wait here for one.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& path : {fifo, std::string("/dev/null"), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(openForReading(path).has_value());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(testing_files::fileIsOpen(fifo));  // the devices may be this process's standard streams
}

TEST(OpenForReadingPosixTest, HandleIsClosedOnExec) {
  TempFolder dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(testing_files::writeFile(dir.path("a.mp3"), "x"));
  const auto opened = openForReading(dir.path("a.mp3"));
  ASSERT_TRUE(opened.has_value());
  const int flags = fcntl(opened->file->native(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
}

}  // namespace
}  // namespace lyravale::web
