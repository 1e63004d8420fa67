#include "pc-library/web/ranges.h"

#include <gtest/gtest.h>

#include <string>

namespace lyravale::web {
namespace {

// 2024-01-01 00:00:00 UTC: the reference clock for two-digit years.
constexpr int64_t kNow = 1704067200;
// Sun, 06 Nov 1994 08:49:37 GMT.
constexpr int64_t kNov1994 = 784111777;

// A result as one line: "whole", "a-b,c-d" (first and last byte of each span),
// or the 416 message with " */N" when the result carries an unsatisfiable size.
std::string describe(const RangeResult& r) {
  switch (r.kind) {
    case RangeResult::Kind::Whole:
      return "whole";
    case RangeResult::Kind::Invalid:
      return std::string(r.message) + (r.unsatisfiableSize ? " */" + std::to_string(*r.unsatisfiableSize) : "");
    case RangeResult::Kind::Spans:
      break;
  }
  std::string out;
  for (const Span& s : r.spans) {
    if (!out.empty()) out += ",";
    out += std::to_string(s.first) + "-" + std::to_string(s.first + s.length - 1);
  }
  return out;
}

std::string repeatedList(std::string_view element, int count) {
  std::string out = "bytes=";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += element;
  }
  return out;
}

TEST(RangeTest, Table) {
  const struct {
    const char* header;
    int64_t size;
    const char* want;
  } cases[] = {
      {"bytes=0-", 1000, "0-999"},
      {"bytes=0-499", 1000, "0-499"},
      {"bytes=999-999", 1000, "999-999"},
      {"bytes=-500", 1000, "500-999"},
      {"bytes=-5000", 1000, "0-999"},   // a suffix longer than the file is the whole file
      {"bytes=500-5000", 1000, "500-999"},  // the end is cut to the last byte
      {"bytes=0-0", 1, "0-0"},
      {"bytes=5-9,0-1", 1000, "5-9,0-1"},  // request order is kept
      {"bytes=0-5,3-8", 1000, "0-5,3-8"},  // overlaps are neither merged nor dropped
      {"bytes=0-499,500-999", 1000, "0-499,500-999"},  // lengths adding up to the size are fine
      {"bytes=0-499,499-999", 1000, "whole"},          // one byte too many
      {"bytes=0-,0-", 1000, "whole"},
      // Blanks around elements and halves, and empty elements.
      {"bytes= 0 - 1 ,\t2-3\r\n", 1000, "0-1,2-3"},
      {"bytes=0-1,,2-3,", 1000, "0-1,2-3"},
      {"bytes=", 1000, "whole"},
      {"bytes= , ,", 1000, "whole"},
      // Plus signs and the limits of 64-bit numbers.
      {"bytes=+5-+9", 1000, "5-9"},
      {"bytes=-+5", 1000, "995-999"},
      {"bytes=0-9223372036854775807", 1000, "0-999"},
      {"bytes=-9223372036854775807", 1000, "0-999"},
      {"bytes=0-9223372036854775808", 1000, "invalid range"},
      {"bytes=9223372036854775808-", 1000, "invalid range"},
      {"bytes=-99999999999999999999", 1000, "invalid range"},
      // Malformed elements.
      {"Bytes=0-1", 1000, "invalid range"},
      {"bytes =0-1", 1000, "invalid range"},
      {"items=0-1", 1000, "invalid range"},
      {"0-1", 1000, "invalid range"},
      {"bytes=5", 1000, "invalid range"},
      {"bytes=5-1", 1000, "invalid range"},
      {"bytes=-", 1000, "invalid range"},
      {"bytes=--5", 1000, "invalid range"},
      {"bytes=5--3", 1000, "invalid range"},
      {"bytes=+-5", 1000, "invalid range"},
      {"bytes=1x-2", 1000, "invalid range"},
      {"bytes=0x10-", 1000, "invalid range"},
      {"bytes=0-1,x", 1000, "invalid range"},   // one bad element spoils the list
      {"bytes=1000-,5-1", 1000, "invalid range"},  // and beats a dropped one
      // Ranges that select no byte are dropped; all dropped is unsatisfiable.
      {"bytes=1000-", 1000, "invalid range: failed to overlap */1000"},
      {"bytes=1000-2000, 5000-", 1000, "invalid range: failed to overlap */1000"},
      {"bytes=-0", 1000, "invalid range: failed to overlap */1000"},
      {"bytes=2000-1", 1000, "invalid range: failed to overlap */1000"},  // the end is not read
      {"bytes=1000-,0-1", 1000, "0-1"},
      {"bytes=-0,10-", 1000, "10-999"},
      // An empty file: nothing can overlap, so the header is ignored.
      {"bytes=0-", 0, "whole"},
      {"bytes=-5", 0, "whole"},
      {"bytes=5", 0, "invalid range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.header << " size " << c.size);
    EXPECT_EQ(describe(parseRange(c.header, c.size)), c.want);
  }
}

TEST(RangeTest, ElementLimitCountsCommasBeforeParsing) {
  const struct {
    std::string header;
    const char* want;
  } cases[] = {
      {repeatedList("0-0", kMaxRangeElements), ""},  // at the limit: every span kept
      {repeatedList("0-0", kMaxRangeElements + 1), "whole"},
      {repeatedList("x", kMaxRangeElements + 1), "whole"},  // ignored before any element is read
      {repeatedList("", 5000), "whole"},
      {repeatedList("1-0", 100000), "whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.substr(0, 40));
    const RangeResult r = parseRange(c.header, 1000);
    if (*c.want == '\0') {
      ASSERT_EQ(r.kind, RangeResult::Kind::Spans);
      EXPECT_EQ(r.spans.size(), static_cast<std::size_t>(kMaxRangeElements));
    } else {
      EXPECT_EQ(describe(r), c.want);
    }
  }
}

TEST(ContentRangeTest, NamesFirstAndLastByte) {
  EXPECT_EQ(contentRange({0, 1000}, 1000), "bytes 0-999/1000");
  EXPECT_EQ(contentRange({500, 1}, 1000), "bytes 500-500/1000");
}

TEST(HTTPDateTest, ParsesTheThreeForms) {
  const struct {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},
      {"Sun Nov  6 08:49:37 1994", kNov1994},
      {"Sun Nov 06 08:49:37 1994", kNov1994},  // asctime with a two-digit day
      {"Sun Nov 16 08:49:37 1994", kNov1994 + 10 * 86400},
      {" Sun, 06 Nov 1994 08:49:37 GMT\t", kNov1994},
      {"Mon, 06 Nov 1994 08:49:37 GMT", kNov1994},  // a wrong weekday is not checked
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},  // a leap second reads as the next second
      // Two-digit years fall within 50 years of 2024.
      {"Wednesday, 01-Jan-70 00:00:00 GMT", 3155760000},  // 2070, not 1970
      {"Monday, 01-Jan-74 00:00:00 GMT", 3281990400},  // exactly 50 years ahead: still ahead
      {"Wednesday, 01-Jan-75 00:00:00 GMT", 157766400},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      // Not dates.
      {"", std::nullopt},
      {"784111777", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},  // names keep their case
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Abc 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 29 Feb 1900 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseHTTPDate(c.text, kNow), c.want);
  }
}

TEST(HTTPDateTest, TwoDigitYearFollowsTheClock) {
  // In mid-2090 the years read run from 2041 to 2140.
  const int64_t mid2090 = 3799958400;
  EXPECT_EQ(parseHTTPDate("Friday, 01-Jan-40 00:00:00 GMT", mid2090), 5364662400);   // 2140
  EXPECT_EQ(parseHTTPDate("Tuesday, 01-Jan-41 00:00:00 GMT", mid2090), 2240611200);  // 2041
}

TEST(HTTPDateTest, FormatsIMFFixdate) {
  const struct {
    int64_t seconds;
    const char* want;
  } cases[] = {
      {kNov1994, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(formatHTTPDate(c.seconds), c.want);
  }
}

TEST(HTTPDateTest, FormattedDatesParseBack) {
  // Steps of a little over 9 days walk through every weekday, month and leap rule.
  for (int64_t t = -2208988800; t < 4102444800; t += 790003) {
    ASSERT_EQ(parseHTTPDate(formatHTTPDate(t), kNow), t) << formatHTTPDate(t);
  }
}

TEST(EntityTagListTest, ReachesStarOnlyThroughWellFormedElements) {
  const struct {
    const char* list;
    bool want;
  } cases[] = {
      {"*", true},
      {" \t*", true},
      {",, *", true},
      {"\"a\", *", true},
      {"W/\"a\",*", true},
      {"\"a\" \"b\" *", true},
      {"\"\", *", true},  // an empty opaque tag is well formed
      {"\"\x80\", *", true},
      {"", false},
      {"\"a\"", false},
      {"W/\"a\", \"b\"", false},
      {"\"a, *", false},        // unterminated: the rest is inside the tag
      {"abc, *", false},        // not a tag: reading stops here
      {"\"a\"x, *", false},
      {"\"a b\", *", false},    // a blank is not a tag character
      {"W/ \"a\", *", false},
      {"w/\"a\", *", false},
      {"*x", true},  // the star counts before the text glued to it is read
      {"\"a\"*", true},  // no separator is needed between elements
      {"\"a\"W/\"b\"*", true},
      {"\"a\"\"b\"", false},
      {"\"a\"x*", false},
      {"**", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(entityTagListReachesStar(c.list), c.want);
  }
}

TEST(ConditionsTest, Table) {
  using Outcome = ConditionResult::Outcome;
  const std::string at = formatHTTPDate(kNov1994);
  const std::string before = formatHTTPDate(kNov1994 - 1);
  const std::string after = formatHTTPDate(kNov1994 + 1);
  const std::string epochDate = formatHTTPDate(0);
  const char* const range = "bytes=0-1";
  const FileTime known = FileTime::at(kNov1994);
  const FileTime zero = FileTime::zero();
  const FileTime epoch = FileTime::epoch();
  const FileTime atEpoch = FileTime::at(0);  // the epoch plus a fraction of a second
  const struct {
    const char* method;
    const char* ifMatch;
    const char* ifUnmodifiedSince;
    const char* ifNoneMatch;
    const char* ifModifiedSince;
    const char* ifRange;
    const char* range;
    FileTime modified;
    Outcome want;
    bool wantRange;
  } cases[] = {
      {"GET", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, known, Outcome::Proceed, false},
      {"GET", nullptr, nullptr, nullptr, nullptr, nullptr, range, known, Outcome::Proceed, true},
      {"GET", nullptr, nullptr, nullptr, nullptr, nullptr, "", known, Outcome::Proceed, false},
      {"POST", nullptr, nullptr, nullptr, nullptr, nullptr, range, known, Outcome::Proceed, true},
      // If-Modified-Since: GET and HEAD only, and only with a known time.
      {"GET", nullptr, nullptr, nullptr, at.c_str(), nullptr, nullptr, known, Outcome::NotModified, false},
      {"HEAD", nullptr, nullptr, nullptr, at.c_str(), nullptr, nullptr, known, Outcome::NotModified, false},
      {"GET", nullptr, nullptr, nullptr, after.c_str(), nullptr, range, known, Outcome::NotModified, false},
      {"GET", nullptr, nullptr, nullptr, before.c_str(), nullptr, nullptr, known, Outcome::Proceed, false},
      {"POST", nullptr, nullptr, nullptr, at.c_str(), nullptr, nullptr, known, Outcome::Proceed, false},
      {"get", nullptr, nullptr, nullptr, at.c_str(), nullptr, nullptr, known, Outcome::Proceed, false},  // method case counts
      {"GET", nullptr, nullptr, nullptr, at.c_str(), nullptr, nullptr, zero, Outcome::Proceed, false},
      {"GET", nullptr, nullptr, nullptr, "yesterday", nullptr, nullptr, known, Outcome::Proceed, false},
      {"GET", nullptr, nullptr, nullptr, "Sunday, 06-Nov-94 08:49:37 GMT", nullptr, nullptr, known,
       Outcome::NotModified, false},
      // If-None-Match.
      {"GET", nullptr, nullptr, "*", nullptr, nullptr, nullptr, known, Outcome::NotModified, false},
      {"HEAD", nullptr, nullptr, "*", nullptr, nullptr, nullptr, known, Outcome::NotModified, false},
      {"POST", nullptr, nullptr, "*", nullptr, nullptr, nullptr, known, Outcome::PreconditionFailed, false},
      {"GET", nullptr, nullptr, "\"a\", *", nullptr, nullptr, nullptr, known, Outcome::NotModified, false},
      {"GET", nullptr, nullptr, "\"a\"", after.c_str(), nullptr, nullptr, known, Outcome::Proceed, false},  // hides If-Modified-Since
      {"GET", nullptr, nullptr, "", at.c_str(), nullptr, nullptr, known, Outcome::NotModified, false},  // empty counts as absent
      // If-Match and If-Unmodified-Since.
      {"GET", "\"a\"", nullptr, nullptr, nullptr, nullptr, nullptr, known, Outcome::PreconditionFailed, false},
      {"HEAD", "\"a\", \"b\"", nullptr, nullptr, nullptr, nullptr, nullptr, known, Outcome::PreconditionFailed, false},
      {"GET", "*", nullptr, nullptr, nullptr, nullptr, range, known, Outcome::Proceed, true},
      {"GET", "*", before.c_str(), nullptr, nullptr, nullptr, nullptr, known, Outcome::Proceed, false},  // hides If-Unmodified-Since
      {"GET", nullptr, before.c_str(), nullptr, nullptr, nullptr, nullptr, known, Outcome::PreconditionFailed, false},
      {"POST", nullptr, before.c_str(), nullptr, nullptr, nullptr, nullptr, known, Outcome::PreconditionFailed, false},
      {"GET", nullptr, at.c_str(), nullptr, nullptr, nullptr, nullptr, known, Outcome::Proceed, false},
      {"GET", nullptr, before.c_str(), nullptr, nullptr, nullptr, nullptr, zero, Outcome::Proceed, false},
      {"GET", nullptr, "soon", nullptr, nullptr, nullptr, nullptr, known, Outcome::Proceed, false},
      // 412 is decided before 304.
      {"GET", "\"a\"", nullptr, "*", nullptr, nullptr, nullptr, known, Outcome::PreconditionFailed, false},
      {"GET", nullptr, before.c_str(), nullptr, at.c_str(), nullptr, nullptr, known, Outcome::PreconditionFailed, false},
      // If-Range: only an equal date lets the Range through, for GET and HEAD.
      {"GET", nullptr, nullptr, nullptr, nullptr, at.c_str(), range, known, Outcome::Proceed, true},
      {"HEAD", nullptr, nullptr, nullptr, nullptr, "Sun Nov  6 08:49:37 1994", range, known, Outcome::Proceed, true},
      {"GET", nullptr, nullptr, nullptr, nullptr, before.c_str(), range, known, Outcome::Proceed, false},
      {"GET", nullptr, nullptr, nullptr, nullptr, after.c_str(), range, known, Outcome::Proceed, false},
      {"GET", nullptr, nullptr, nullptr, nullptr, "\"a\"", range, known, Outcome::Proceed, false},
      {"GET", nullptr, nullptr, nullptr, nullptr, "garbage", range, known, Outcome::Proceed, false},
      {"GET", nullptr, nullptr, nullptr, nullptr, at.c_str(), range, zero, Outcome::Proceed, false},
      {"GET", nullptr, nullptr, nullptr, nullptr, at.c_str(), nullptr, known, Outcome::Proceed, false},
      {"POST", nullptr, nullptr, nullptr, nullptr, before.c_str(), range, known, Outcome::Proceed, true},
      // A file dated exactly the epoch: no time for the date conditions, a time for If-Range.
      {"GET", nullptr, nullptr, nullptr, epochDate.c_str(), nullptr, nullptr, epoch, Outcome::Proceed, false},
      {"GET", nullptr, "Wed, 31 Dec 1969 23:59:59 GMT", nullptr, nullptr, nullptr, nullptr, epoch, Outcome::Proceed,
       false},
      {"GET", nullptr, nullptr, nullptr, nullptr, epochDate.c_str(), range, epoch, Outcome::Proceed, true},
      {"HEAD", nullptr, nullptr, nullptr, nullptr, "Thu Jan  1 00:00:00 1970", range, epoch, Outcome::Proceed,
       true},
      {"GET", nullptr, nullptr, nullptr, nullptr, at.c_str(), range, epoch, Outcome::Proceed, false},
      {"GET", nullptr, nullptr, nullptr, nullptr, epochDate.c_str(), range, zero, Outcome::Proceed, false},
      // Second 0 with a fraction is a time like any other.
      {"GET", nullptr, nullptr, nullptr, epochDate.c_str(), nullptr, nullptr, atEpoch, Outcome::NotModified, false},
      {"GET", nullptr, "Wed, 31 Dec 1969 23:59:59 GMT", nullptr, nullptr, nullptr, nullptr, atEpoch,
       Outcome::PreconditionFailed, false},
      {"GET", nullptr, nullptr, nullptr, nullptr, epochDate.c_str(), range, atEpoch, Outcome::Proceed, true},
  };
  auto opt = [](const char* v) { return v ? std::optional<std::string_view>(v) : std::nullopt; };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << row++ << " " << c.method);
    ConditionInput in;
    in.method = c.method;
    in.ifMatch = opt(c.ifMatch);
    in.ifUnmodifiedSince = opt(c.ifUnmodifiedSince);
    in.ifNoneMatch = opt(c.ifNoneMatch);
    in.ifModifiedSince = opt(c.ifModifiedSince);
    in.ifRange = opt(c.ifRange);
    in.range = opt(c.range);
    in.modified = c.modified;
    in.now = kNow;
    const ConditionResult r = evaluateConditions(in);
    EXPECT_EQ(r.outcome, c.want);
    EXPECT_EQ(r.useRange, c.wantRange);
  }
}

}  // namespace
}  // namespace lyravale::web
