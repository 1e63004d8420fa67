/*
 * Checks the format of log lines and the way fatal exits write and end the process. The prefix is
 * compared exactly for fixed times, but only by shape where the current clock supplies it. Exits
 * are run as death tests, since the calls under test end the process.
 */
#include "pc-library/main/log.h"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "pc-library/main/settings.h"

namespace lyravale::main {
namespace {

// std::tm counts years from 1900 and months from 0, so 2024 and January are stored as 124 and 0;
// formatLogPrefix() adds the offsets back.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(LogTest, PrefixPadsEveryField) {
  EXPECT_EQ(formatLogPrefix(at(2024, 1, 2, 3, 4, 5)), "2024/01/02 03:04:05 ");
  EXPECT_EQ(formatLogPrefix(at(1999, 12, 31, 23, 59, 59)), "1999/12/31 23:59:59 ");
}

// Whether `out` is one log line: "YYYY/MM/DD HH:MM:SS ", `message`, a line feed.
bool isLogLine(const std::string& out, const std::string& message) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  // The length check comes first so that the loop can index out without running past its end. For
  // "hello" it demands 20 + 5 + 1 = 26 characters.
  if (out.size() != shape.size() + message.size() + 1 || out.back() != '\n') return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? (out[i] < '0' || out[i] > '9') : out[i] != shape[i]) return false;
  }
  return out.compare(shape.size(), message.size(), message) == 0;
}

TEST(LogTest, LineIsPrefixMessageAndOneLineFeed) {
  for (const char* message : {"hello", "hello\n"}) {
    SCOPED_TRACE(message);
    testing::internal::CaptureStderr();
    logLine(message);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(isLogLine(out, "hello")) << out;
  }
}

// The dots in the patterns stand for the unknown date and time. The Usage cases start matching at
// the text itself, which proves that no prefix is written for them.
TEST(LogDeathTest, ExitWithWritesByKind) {
  EXPECT_EXIT(logFatal("boom"), testing::ExitedWithCode(1), "^..../../.. ..:..:.. boom\n$");
  EXPECT_EXIT(exitWith(Failure{Failure::Kind::Fatal, 1, "bad config"}), testing::ExitedWithCode(1),
              "^..../../.. ..:..:.. bad config\n$");
  EXPECT_EXIT(exitWith(Failure{Failure::Kind::Usage, 2, "flag x\nUsage of p:\n"}), testing::ExitedWithCode(2),
              "^flag x\nUsage of p:\n$");
  EXPECT_EXIT(exitWith(Failure{Failure::Kind::Usage, 0, "Usage of p:\n"}), testing::ExitedWithCode(0),
              "^Usage of p:\n$");
}

}  // namespace
}  // namespace lyravale::main
