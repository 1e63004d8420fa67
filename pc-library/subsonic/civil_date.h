// Days since 1970-01-01 to a date of the proleptic Gregorian calendar, and times
// as ISO 8601, for the times that replies carry (thousands a reply, so no
// library call).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lyravale::subsonic {

struct CivilDate {
  int64_t year;
  int64_t month;  // 1 to 12
  int64_t day;    // 1 to 31
};

// After Howard Hinnant's days_from_civil inverse; any day, before 1970 too.
constexpr CivilDate civilFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

static_assert(civilFromDays(0).year == 1970 && civilFromDays(0).month == 1 && civilFromDays(0).day == 1);
static_assert(civilFromDays(-1).year == 1969 && civilFromDays(-1).month == 12 && civilFromDays(-1).day == 31);
static_assert(civilFromDays(11016).year == 2000 && civilFromDays(11016).month == 2 && civilFromDays(11016).day == 29);

// Milliseconds since the epoch (not before it) as ISO 8601 in UTC
// ("2026-12-31T23:59:59.000Z"), by hand: replies may hold thousands of them.
// Written into `buf`, which the view returned points into.
inline std::string_view isoMs(int64_t ms, char (&buf)[25]) {
  if (ms < 0) ms = 0;
  const int64_t days = ms / 86400000, rest = ms % 86400000;
  const auto [y, m, d] = civilFromDays(days);
  // Two digits at a time from a table of 00 to 99.
  static constexpr auto kPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
      pairs[2 * i] = static_cast<char>('0' + i / 10);
      pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
  }();
  auto pair = [&](int at, int64_t v) { std::memcpy(buf + at, &kPairs[2 * static_cast<std::size_t>(v % 100)], 2); };
  const int64_t secs = rest / 1000, msPart = rest % 1000;
  pair(0, y / 100);
  pair(2, y);
  buf[4] = '-';
  pair(5, m);
  buf[7] = '-';
  pair(8, d);
  buf[10] = 'T';
  pair(11, secs / 3600);
  buf[13] = ':';
  pair(14, secs / 60 % 60);
  buf[16] = ':';
  pair(17, secs % 60);
  buf[19] = '.';
  buf[20] = static_cast<char>('0' + msPart / 100);
  pair(21, msPart);
  buf[23] = 'Z';
  buf[24] = '\0';
  return std::string_view(buf, 24);
}

}  // namespace lyravale::subsonic
