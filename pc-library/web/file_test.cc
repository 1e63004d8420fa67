#include "pc-library/web/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "pc-library/web/file_testing.h"

namespace lyravale::web {
namespace {

using testing_files::TempFolder;
using testing_files::writeFile;

constexpr uint64_t kEpochTicks = 116444736000000000;  // 1970-01-01 in FILETIME ticks

std::string describe(const FileTime& t) {
  switch (t.kind) {
    case FileTime::Kind::Zero:
      return "zero";
    case FileTime::Kind::Epoch:
      return "epoch";
    case FileTime::Kind::At:
      break;
  }
  return "at " + std::to_string(t.seconds);
}

// 1000 bytes that differ from their neighbours, so a misplaced offset shows.
std::string pattern(std::size_t n = 1000) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(i * 7 % 251);
  return out;
}

TEST(FileTimeTest, FromUnix) {
  const struct {
    int64_t seconds;
    int64_t nanoseconds;
    const char* want;
  } cases[] = {
      {0, 0, "epoch"},
      {0, 1, "at 0"},  // a fraction after the epoch is a time like any other
      {0, 999999999, "at 0"},
      {-1, 999999999, "at -1"},
      {1700000000, 700000000, "at 1700000000"},  // cut to whole seconds
      {-2208988800, 0, "at -2208988800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << "." << c.nanoseconds);
    EXPECT_EQ(describe(fileTimeFromUnix(c.seconds, c.nanoseconds)), c.want);
  }
}

TEST(FileTimeTest, FromWindowsTicks) {
  const struct {
    uint64_t ticks;
    const char* want;
  } cases[] = {
      {0, "zero"},
      {kEpochTicks, "epoch"},
      {kEpochTicks + 1, "at 0"},
      {kEpochTicks - 1, "at -1"},  // rounded down, not toward zero
      {kEpochTicks + 10000000, "at 1"},
      {kEpochTicks + 17000000007000000, "at 1700000000"},
      {1, "at -11644473600"},  // the first tick of 1601
      {0x7fffffffffffffff, "at 910692730085"},
      {0x8000000000000000, "zero"},  // the top bit set is no time
      {0xffffffffffffffff, "zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks);
    EXPECT_EQ(describe(fileTimeFromWindowsTicks(c.ticks)), c.want);
  }
}

class OpenForReadingTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(writeFile(dir_.path("song.mp3"), pattern()));
    ASSERT_TRUE(writeFile(dir_.path("empty.mp3"), ""));
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::path(dir_.path("folder.mp3")), ec));
  }

  TempFolder dir_;
};

TEST_F(OpenForReadingTest, GivesSizeAndTimeOfTheFile) {
  ASSERT_TRUE(testing_files::setModifiedTime(dir_.path("song.mp3"), 1700000000, 700000000));
  const auto opened = openForReading(dir_.path("song.mp3"));
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->file);
  EXPECT_EQ(opened->size, 1000);
  EXPECT_EQ(describe(opened->modified), "at 1700000000");

  const auto empty = openForReading(dir_.path("empty.mp3"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size, 0);
}

// The file system's own times, through the whole seam: the epoch exactly, a
// fraction after it, and a time before it.
TEST_F(OpenForReadingTest, TimesNearTheEpoch) {
  const struct {
    int64_t seconds;
    int64_t nanoseconds;
    const char* want;
  } cases[] = {
      {0, 0, "epoch"},
      {0, 500000000, "at 0"},
      {-1, 500000000, "at -1"},
      {784111777, 0, "at 784111777"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << "." << c.nanoseconds);
    ASSERT_TRUE(testing_files::setModifiedTime(dir_.path("song.mp3"), c.seconds, c.nanoseconds));
    const auto opened = openForReading(dir_.path("song.mp3"));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(describe(opened->modified), c.want);
  }
}

TEST_F(OpenForReadingTest, RefusesWhatIsNoRegularFile) {
  for (const char* rel : {"missing.mp3", "folder.mp3", "folder.mp3/inside.mp3", ""}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(openForReading(dir_.path(rel)).has_value());
  }
  EXPECT_FALSE(testing_files::fileIsOpen(dir_.path("folder.mp3")));  // nothing left open on the way out
}

TEST_F(OpenForReadingTest, TheLastOwnerClosesTheFile) {
  const std::string path = dir_.path("song.mp3");
  std::shared_ptr<OpenFile> kept;
  {
    const auto opened = openForReading(path);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(testing_files::fileIsOpen(path));
    kept = opened->file;
  }
  EXPECT_TRUE(testing_files::fileIsOpen(path));
  kept.reset();
  EXPECT_FALSE(testing_files::fileIsOpen(path));
}

TEST_F(OpenForReadingTest, ReadAtNamesItsOffset) {
  const std::string want = pattern();
  const auto opened = openForReading(dir_.path("song.mp3"));
  ASSERT_TRUE(opened.has_value());
  const struct {
    int64_t offset;
    std::size_t n;
    std::size_t got;
  } cases[] = {
      {0, 1000, 1000},
      {500, 10, 10},
      {0, 1, 1},  // after a read further on: no position is carried over
      {990, 100, 10},  // stops at the end of the file
      {999, 1, 1},
      {1000, 5, 0},
      {5000, 5, 0},
      {3, 0, 0},
      {int64_t{1} << 40, 5, 0},  // far beyond the end, past what 32 bits can name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.n);
    std::string buf(c.n, '\0');
    const auto got = opened->file->readAt(c.offset, buf.data(), c.n);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, c.got);
    if (c.got > 0) {
      EXPECT_EQ(buf.substr(0, c.got), want.substr(static_cast<std::size_t>(c.offset), c.got));
    }
  }
}

// A file being played must not stop the user from renaming, moving or deleting
// it, and the open file goes on reading what it opened.
TEST_F(OpenForReadingTest, OpenFileCanBeMovedAndDeleted) {
  const auto opened = openForReading(dir_.path("song.mp3"));
  ASSERT_TRUE(opened.has_value());
  const std::filesystem::path moved(dir_.path("folder.mp3/moved.mp3"));
  std::error_code ec;
  std::filesystem::rename(std::filesystem::path(dir_.path("song.mp3")), moved, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(writeFile(dir_.path("song.mp3"), "replaced"));  // a new file under the old name
  EXPECT_TRUE(std::filesystem::remove(moved, ec)) << ec.message();

  std::string buf(1000, '\0');
  EXPECT_EQ(opened->file->readAt(0, buf.data(), buf.size()), 1000u);
  EXPECT_EQ(buf, pattern());
  EXPECT_EQ(opened->size, 1000);
}

TEST_F(OpenForReadingTest, OpenFileCanBeDeletedInPlace) {
  const auto opened = openForReading(dir_.path("song.mp3"));
  ASSERT_TRUE(opened.has_value());
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::remove(std::filesystem::path(dir_.path("song.mp3")), ec)) << ec.message();
  std::string buf(10, '\0');
  EXPECT_EQ(opened->file->readAt(990, buf.data(), buf.size()), 10u);
  EXPECT_EQ(buf, pattern().substr(990));
}

}  // namespace
}  // namespace lyravale::web
