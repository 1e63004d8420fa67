#include "pc-library/web/ranges.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

namespace lyravale::web {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

bool leapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

// A left-to-right reader over a date text; every step fails once any step failed.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && s_.empty(); }

  void literal(std::string_view lit) {
    if (ok_ && s_.starts_with(lit)) {
      s_.remove_prefix(lit.size());
    } else {
      ok_ = false;
    }
  }

  // Exactly `n` decimal digits.
  int digits(std::size_t n) {
    int v = 0;
    if (!ok_ || s_.size() < n) {
      ok_ = false;
      return 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') {
        ok_ = false;
        return 0;
      }
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    return v;
  }

  // The index of the name in `names` that the text continues with.
  template <std::size_t K>
  int name(const std::array<std::string_view, K>& names) {
    if (ok_) {
      for (std::size_t i = 0; i < K; ++i) {
        if (s_.starts_with(names[i])) {
          s_.remove_prefix(names[i].size());
          return static_cast<int>(i);
        }
      }
    }
    ok_ = false;
    return 0;
  }

  // asctime's day of month: a blank and one digit, or two digits.
  int paddedDay() {
    if (ok_ && !s_.empty() && s_[0] == ' ') {
      s_.remove_prefix(1);
      return digits(1);
    }
    return digits(2);
  }

  struct TimeOfDay {
    int hour = 0, minute = 0, second = 0;
  };
  TimeOfDay time() {
    TimeOfDay t;
    t.hour = digits(2);
    literal(":");
    t.minute = digits(2);
    literal(":");
    t.second = digits(2);
    return t;
  }

 private:
  std::string_view s_;
  bool ok_ = true;
};

std::optional<int64_t> toSeconds(int64_t year, int month, int day, DateReader::TimeOfDay t) {
  if (day < 1 || day > daysInMonth(year, month)) return std::nullopt;
  // Second 60 is the leap second the date grammar allows; it counts as the
  // first second of the next minute.
  if (t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;
  return daysFromCivil(year, month, day) * kSecondsPerDay + t.hour * 3600 + t.minute * 60 + t.second;
}

std::optional<int64_t> parseIMFFixdate(std::string_view text) {
  DateReader r(text);
  r.name(kShortDays);
  r.literal(", ");
  const int day = r.digits(2);
  r.literal(" ");
  const int month = r.name(kMonths) + 1;
  r.literal(" ");
  const int year = r.digits(4);
  r.literal(" ");
  const auto t = r.time();
  r.literal(" GMT");
  if (!r.atEnd()) return std::nullopt;
  return toSeconds(year, month, day, t);
}

std::optional<int64_t> parseRFC850(std::string_view text, int64_t now) {
  DateReader r(text);
  r.name(kLongDays);
  r.literal(", ");
  const int day = r.digits(2);
  r.literal("-");
  const int month = r.name(kMonths) + 1;
  r.literal("-");
  const int yy = r.digits(2);
  r.literal(" ");
  const auto t = r.time();
  r.literal(" GMT");
  if (!r.atEnd()) return std::nullopt;
  // The year closest to now's year within (now - 50, now + 50].
  const int64_t nowYear = civilFromDays(floorDiv(now, kSecondsPerDay)).year;
  int64_t year = floorDiv(nowYear, 100) * 100 + yy;
  if (year > nowYear + 50) year -= 100;
  if (year <= nowYear - 50) year += 100;
  return toSeconds(year, month, day, t);
}

std::optional<int64_t> parseAsctime(std::string_view text) {
  DateReader r(text);
  r.name(kShortDays);
  r.literal(" ");
  const int month = r.name(kMonths) + 1;
  r.literal(" ");
  const int day = r.paddedDay();
  r.literal(" ");
  const auto t = r.time();
  r.literal(" ");
  const int year = r.digits(4);
  if (!r.atEnd()) return std::nullopt;
  return toSeconds(year, month, day, t);
}

constexpr std::string_view kRangeBlanks = " \t\r\n";

std::string_view trim(std::string_view s, std::string_view blanks) {
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// A decimal number that fits in int64_t, with an optional sign.
std::optional<int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated as a negative number so that the minimum value fits too.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (v < (kMin + digit) / 10) return std::nullopt;
    v = v * 10 - digit;
  }
  if (!negative) {
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

RangeResult invalidRange() {
  RangeResult r;
  r.kind = RangeResult::Kind::Invalid;
  r.message = "invalid range";
  return r;
}

// Reads one entity tag at the start of `s`: "..." or W/"..." with the characters
// an entity tag may hold. Returns its length, or 0 when `s` does not start with one.
std::size_t entityTagLength(std::string_view s) {
  std::size_t i = s.starts_with("W/") ? 2 : 0;
  if (i >= s.size() || s[i] != '"') return 0;
  for (++i; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return 0;
  }
  return 0;
}

bool isListBlank(char c) { return c == ' ' || c == '\t'; }

std::optional<std::string_view> nonEmpty(std::optional<std::string_view> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int64_t> parseHTTPDate(std::string_view text, int64_t now) {
  text = trim(text, " \t");
  // The forms differ at the fourth character: ',' for IMF-fixdate, ' ' for
  // asctime, a letter of the long weekday name for RFC 850.
  if (text.size() < 4) return std::nullopt;
  switch (text[3]) {
    case ',':
      return parseIMFFixdate(text);
    case ' ':
      return parseAsctime(text);
    default:
      return parseRFC850(text, now);
  }
}

std::string formatHTTPDate(int64_t seconds) {
  const int64_t days = floorDiv(seconds, kSecondsPerDay);
  const int64_t secs = seconds - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);
  const auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);  // day 0 was a Thursday
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kShortDays[weekday].data(),
                              c.day, kMonths[static_cast<std::size_t>(c.month - 1)].data(),
                              static_cast<long long>(c.year), static_cast<int>(secs / 3600),
                              static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return std::string(buf, static_cast<std::size_t>(std::max(n, 0)));
}

std::string contentRange(const Span& span, int64_t size) {
  return "bytes " + std::to_string(span.first) + "-" + std::to_string(span.first + span.length - 1) + "/" +
         std::to_string(size);
}

RangeResult parseRange(std::string_view header, int64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return invalidRange();
  std::string_view list = header.substr(kUnit.size());
  // Counted before anything is parsed, so a hostile list costs one pass.
  if (std::count(list.begin(), list.end(), ',') + 1 > kMaxRangeElements) return {};

  RangeResult result;
  bool dropped = false;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view element = trim(list.substr(0, comma), kRangeBlanks);
    if (!element.empty()) {
      const auto dash = element.find('-');
      if (dash == std::string_view::npos) return invalidRange();
      const std::string_view before = trim(element.substr(0, dash), kRangeBlanks);
      const std::string_view after = trim(element.substr(dash + 1), kRangeBlanks);
      if (before.empty()) {
        // A suffix: the last `after` bytes.
        if (after.empty() || after[0] == '-') return invalidRange();
        const auto n = parseInt64(after);
        if (!n || *n < 0) return invalidRange();
        const int64_t length = std::min(*n, size);
        if (length == 0) {
          // Selects no byte, like a range that starts past the end.
          dropped = true;
        } else {
          result.spans.push_back({size - length, length});
        }
      } else {
        const auto first = parseInt64(before);
        if (!first || *first < 0) return invalidRange();
        if (*first >= size) {
          dropped = true;
        } else if (after.empty()) {
          result.spans.push_back({*first, size - *first});
        } else {
          const auto last = parseInt64(after);
          if (!last || *last < *first) return invalidRange();
          result.spans.push_back({*first, std::min(*last, size - 1) - *first + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }

  if (result.spans.empty()) {
    if (!dropped || size == 0) return {};
    RangeResult r;
    r.kind = RangeResult::Kind::Invalid;
    r.message = "invalid range: failed to overlap";
    r.unsatisfiableSize = size;
    return r;
  }
  int64_t total = 0;
  for (const Span& s : result.spans) {
    // Each length is at most `size`, so comparing before adding cannot overflow.
    if (s.length > size - total) return {};
    total += s.length;
  }
  result.kind = RangeResult::Kind::Spans;
  return result;
}

bool entityTagListReachesStar(std::string_view list) {
  std::size_t i = 0;
  while (true) {
    while (i < list.size() && (isListBlank(list[i]) || list[i] == ',')) ++i;
    if (i == list.size()) return false;
    // The star counts as soon as it is read, whatever follows it ("*x").
    if (list[i] == '*') return true;
    const std::size_t n = entityTagLength(list.substr(i));
    if (n == 0) return false;
    // No separator is needed before the next element: in `"a"*` the star is
    // read right after the tag.
    i += n;
  }
}

ConditionResult evaluateConditions(const ConditionInput& in) {
  using Outcome = ConditionResult::Outcome;
  const bool getOrHead = in.method == "GET" || in.method == "HEAD";
  const auto ifMatch = nonEmpty(in.ifMatch);
  const auto ifUnmodifiedSince = nonEmpty(in.ifUnmodifiedSince);
  const auto ifNoneMatch = nonEmpty(in.ifNoneMatch);
  const auto ifModifiedSince = nonEmpty(in.ifModifiedSince);
  const auto ifRange = nonEmpty(in.ifRange);
  const auto range = nonEmpty(in.range);

  const std::optional<int64_t> dated = in.modified.dated();
  if (ifMatch) {
    if (!entityTagListReachesStar(*ifMatch)) return {Outcome::PreconditionFailed, false};
  } else if (ifUnmodifiedSince && dated) {
    const auto date = parseHTTPDate(*ifUnmodifiedSince, in.now);
    if (date && *dated > *date) return {Outcome::PreconditionFailed, false};
  }

  if (ifNoneMatch) {
    if (entityTagListReachesStar(*ifNoneMatch)) {
      return {getOrHead ? Outcome::NotModified : Outcome::PreconditionFailed, false};
    }
  } else if (getOrHead && ifModifiedSince && dated) {
    const auto date = parseHTTPDate(*ifModifiedSince, in.now);
    if (date && *dated <= *date) return {Outcome::NotModified, false};
  }

  bool useRange = range.has_value();
  if (useRange && getOrHead && ifRange) {
    // An entity tag never matches (replies carry none) and never parses as a
    // date, so only a date equal to the file's time lets the Range through. The
    // epoch is a time here, although Last-Modified leaves it out.
    const std::optional<int64_t> modified = in.modified.comparable();
    const auto date = modified ? parseHTTPDate(*ifRange, in.now) : std::nullopt;
    useRange = date && *date == *modified;
  }
  return {Outcome::Proceed, useRange};
}

}  // namespace lyravale::web
