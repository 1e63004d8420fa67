// The local time of log lines on Windows: the system's clock and zone, even when TZ
// holds a value that the C runtime would parse on its own.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pc-library/main/log.h"
#include "pc-library/main/platform.h"

namespace lyravale::main {
namespace {

// Seconds since 1970 of a calendar date and time taken as it stands, in no zone.
long long civilSeconds(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  const sys_days date{std::chrono::year{year} / static_cast<unsigned>(month) / static_cast<unsigned>(day)};
  return date.time_since_epoch().count() * 86400LL + hour * 3600LL + minute * 60LL + second;
}

long long seconds(const std::tm& t) {
  return civilSeconds(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

long long seconds(const SYSTEMTIME& s) {
  return civilSeconds(s.wYear, s.wMonth, s.wDay, s.wHour, s.wMinute, s.wSecond);
}

long long systemLocalSeconds() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return seconds(now);
}

// TZ for the C runtime while the object lives; the old value comes back after.
class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    _putenv_s("TZ", value);
    _tzset();
  }
  ~ScopedTz() {
    _putenv_s("TZ", old_ ? old_->c_str() : "");  // the empty value removes it
    _tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalNowTest, FollowsTheSystemZoneWhateverTzSays) {
  const char* const zones[] = {
      "Etc/GMT-3",  // a zone name the C runtime does not know: it reads UTC
      "LYR-5",      // POSIX-like texts it parses itself: UTC+5 and UTC-7
      "LYR+7",
  };
  bool runtimeDiffered = false;
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    const ScopedTz tz(zone);
    // What the C runtime makes of TZ: the fault this guards against, when it is
    // an hour or more away from the system's own local time.
    const std::time_t t = std::time(nullptr);
    std::tm runtime{};
    localtime_s(&runtime, &t);
    if (std::llabs(seconds(runtime) - systemLocalSeconds()) >= 3600) runtimeDiffered = true;

    const long long before = systemLocalSeconds();
    const long long now = seconds(localNow());
    const long long after = systemLocalSeconds();
    EXPECT_GE(now, before - 2);
    EXPECT_LE(now, after + 2);

    // The log line's prefix carries the same time.
    testing::internal::CaptureStderr();
    logLine("tick");
    const std::string line = testing::internal::GetCapturedStderr();
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%4d/%2d/%2d %2d:%2d:%2d ", &y, &mo, &d, &h, &mi, &s), 6) << line;
    EXPECT_LE(std::llabs(civilSeconds(y, mo, d, h, mi, s) - systemLocalSeconds()), 2) << line;
  }
  // At least one zone must differ from the system's, or the test could not fail.
  EXPECT_TRUE(runtimeDiffered);
}

}  // namespace
}  // namespace lyravale::main
