// The Range header, HTTP dates and the conditional-request decision.
//
// Checks for parseRange: spans lie inside the body, are non-empty, number at most
// 200 and add up to no more than the body; Invalid carries a message, and the
// unsatisfiable size only for a non-empty body; a list of more than 200 elements
// is ignored. For parseHTTPDate: a parsed date formats to an IMF-fixdate that
// parses back to the same second. For evaluateConditions: 304 only for GET and
// HEAD, and the Range is read only when one was sent.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pc-library/web/ranges.h"

namespace {

using lyravale::fuzz::check;
namespace web = lyravale::web;

// 0001-01-01 and 9999-12-31 23:59:59: the years an IMF-fixdate can write.
constexpr int64_t kFirstSecond = -62135596800;
constexpr int64_t kLastSecond = 253402300799;

void checkRange(std::string_view header, int64_t size) {
  const web::RangeResult r = web::parseRange(header, size);
  using Kind = web::RangeResult::Kind;
  if (!header.starts_with("bytes=")) {
    check(r.kind == Kind::Invalid, "another unit is invalid", header);
  }
  const auto elements = std::count(header.begin(), header.end(), ',') + 1;
  if (header.starts_with("bytes=") && elements > web::kMaxRangeElements) {
    check(r.kind == Kind::Whole, "more than 200 elements are ignored", header);
  }
  switch (r.kind) {
    case Kind::Whole:
      check(r.spans.empty(), "Whole has no spans");
      break;
    case Kind::Invalid:
      check(!r.message.empty(), "Invalid has a message", header);
      if (r.unsatisfiableSize) check(*r.unsatisfiableSize == size && size > 0, "unsatisfiable size is the body's");
      break;
    case Kind::Spans: {
      check(!r.spans.empty(), "Spans has spans", header);
      check(r.spans.size() <= static_cast<std::size_t>(web::kMaxRangeElements), "at most 200 spans", header);
      int64_t total = 0;
      for (const web::Span& s : r.spans) {
        check(s.first >= 0 && s.first < size, "span starts inside the body", header);
        check(s.length > 0 && s.length <= size - s.first, "span ends inside the body", header);
        check(total <= size - s.length, "spans add up to at most the body", header);
        total += s.length;
        const std::string cr = web::contentRange(s, size);
        check(cr == "bytes " + std::to_string(s.first) + "-" + std::to_string(s.first + s.length - 1) + "/" +
                        std::to_string(size),
              "Content-Range names the span", cr);
      }
      break;
    }
  }
}

void checkDate(std::string_view text, int64_t now) {
  const auto t = web::parseHTTPDate(text, now);
  if (!t) return;
  check(*t >= kFirstSecond - 86400 * 40000LL && *t <= kLastSecond + 86400 * 40000LL, "date far outside any year",
        text);
  constexpr int64_t kYearZero = -62167219200;  // 0000-01-01, the first four-digit year
  if (*t < kYearZero || *t > kLastSecond) return;
  const std::string formatted = web::formatHTTPDate(*t);
  check(formatted.size() == 29, "IMF-fixdate has 29 characters", formatted);
  const auto again = web::parseHTTPDate(formatted, now);
  check(again && *again == *t, "a formatted date parses back to the same second", formatted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int mode = in.ConsumeIntegral<uint8_t>();
  int64_t bodySize;
  switch (mode & 3) {
    case 0: bodySize = 0; break;
    case 1: bodySize = in.ConsumeIntegralInRange<int64_t>(0, 4096); break;
    case 2: bodySize = in.ConsumeIntegralInRange<int64_t>(0, std::numeric_limits<int64_t>::max()); break;
    default: bodySize = std::numeric_limits<int64_t>::max() - in.ConsumeIntegralInRange<int64_t>(0, 4096); break;
  }
  const int64_t now = in.ConsumeIntegralInRange<int64_t>(kFirstSecond, kLastSecond);
  const std::string first = in.ConsumeRandomLengthString(4096);
  const std::string second = in.ConsumeRandomLengthString(256);
  const std::string third = in.ConsumeRandomLengthString(256);

  // Half the time the unit is given, so the fuzzer spends its effort on the list.
  const std::string header = (mode & 4) ? "bytes=" + first : first;
  checkRange(header, bodySize);
  checkDate(first, now);
  checkDate(second, now);

  (void)web::entityTagListReachesStar(first);
  web::ConditionInput cond;
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "get"};
  cond.method = kMethods[(mode >> 3) & 3];
  const std::string_view texts[] = {first, second, third};
  // Each header is absent or one of the three texts.
  auto pick = [&](int bits) -> std::optional<std::string_view> {
    if (bits == 3) return std::nullopt;
    return texts[bits];
  };
  const uint16_t choice = in.ConsumeIntegral<uint16_t>();
  cond.ifMatch = pick(choice & 3);
  cond.ifUnmodifiedSince = pick((choice >> 2) & 3);
  cond.ifNoneMatch = pick((choice >> 4) & 3);
  cond.ifModifiedSince = pick((choice >> 6) & 3);
  cond.ifRange = pick((choice >> 8) & 3);
  cond.range = pick((choice >> 10) & 3);
  if (choice & 0x1000) {
    cond.modified = web::FileTime::at(in.ConsumeIntegralInRange<int64_t>(kFirstSecond, kLastSecond));
  } else if (choice & 0x2000) {
    cond.modified = web::FileTime::epoch();
  }
  cond.now = now;
  const web::ConditionResult r = web::evaluateConditions(cond);
  using Outcome = web::ConditionResult::Outcome;
  const bool getOrHead = cond.method == "GET" || cond.method == "HEAD";
  check(r.outcome != Outcome::NotModified || getOrHead, "304 only for GET and HEAD");
  check(!r.useRange || (r.outcome == Outcome::Proceed && cond.range && !cond.range->empty()),
        "the Range is read only when one was sent and the body is served");
  if (!cond.ifMatch && !cond.ifUnmodifiedSince && !cond.ifNoneMatch && !cond.ifModifiedSince) {
    check(r.outcome == Outcome::Proceed, "no condition, no 304 or 412");
  }
  return 0;
}
