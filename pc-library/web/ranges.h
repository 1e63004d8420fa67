// The decisions of file serving that need no file: HTTP dates, the Range header
// and the conditional-request headers. Everything here is a pure function of its
// arguments (the clock comes in as a parameter), so it is safe from any thread
// and tested without a socket or a file.
//
// Times are whole seconds since the Unix epoch, UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pc-library/web/file.h"
#include "pc-library/web/http.h"

namespace lyravale::web {

// The most elements a Range header may list; a longer list is ignored whole.
inline constexpr int kMaxRangeElements = 200;

// Parses an HTTP date in any of the three forms a recipient must accept:
// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994").
// Blanks around the text are ignored. A two-digit year is placed within 50 years
// of `now`, never more than 50 years after it. Returns nullopt for anything else,
// including impossible days and times; the weekday name is checked for spelling
// only.
[[nodiscard]] std::optional<int64_t> parseHTTPDate(std::string_view text, int64_t now);

// Formats a time as an IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHTTPDate(int64_t seconds);

// "bytes A-B/N" for the span's first and last byte of a body of `size` bytes.
// Requires span.length > 0.
std::string contentRange(const Span& span, int64_t size);

// The outcome of reading a Range header against a body of known size.
struct [[nodiscard]] RangeResult {
  enum class Kind {
    Whole,    // no range applies: send the whole body with 200
    Spans,    // send `spans` with 206 (multipart when there are several)
    Invalid,  // answer 416 with `message`
  };
  Kind kind = Kind::Whole;
  std::vector<Span> spans;  // Spans only: in request order, each non-empty, never merged
  std::string_view message;  // Invalid only: the reply text
  // Invalid only: set to the body size when no range overlapped the body, so
  // the reply carries "Content-Range: bytes */size".
  std::optional<int64_t> unsatisfiableSize;
};

// Reads a Range header value for a body of `size` bytes (size >= 0). The unit
// must be exactly "bytes=". Malformed elements give Invalid "invalid range". A
// range that selects no byte of the body (one starting at or after its end, a
// suffix of zero bytes, any suffix of an empty body) is dropped; when every range
// was dropped the result is Invalid with unsatisfiableSize set, except for an
// empty body, which gets Whole. A list of more than kMaxRangeElements elements, a
// list without ranges and ranges whose lengths add up to more than `size` give
// Whole as well.
RangeResult parseRange(std::string_view header, int64_t size);

// True when an entity-tag list (the value of If-Match or If-None-Match) reaches
// "*": elements are read one after another, blanks and commas between them
// skipped (none is needed: `"a"*` reaches "*"), and reading stops at the first
// element that is neither "*" nor a well-formed tag ("..." or W/"..."). Tags
// themselves never match, because replies carry none.
[[nodiscard]] bool entityTagListReachesStar(std::string_view list);

// The request headers and file facts that the conditional checks read: nullopt
// for an absent header. A header with an empty value counts as absent too.
struct ConditionInput {
  std::string_view method;  // compared with its case: "GET" and "HEAD" are special
  std::optional<std::string_view> ifMatch;
  std::optional<std::string_view> ifUnmodifiedSince;
  std::optional<std::string_view> ifNoneMatch;
  std::optional<std::string_view> ifModifiedSince;
  std::optional<std::string_view> ifRange;
  std::optional<std::string_view> range;
  FileTime modified;  // the file's modification time
  int64_t now = 0;    // the current time, for two-digit years only
};

struct [[nodiscard]] ConditionResult {
  enum class Outcome {
    Proceed,             // serve the body
    NotModified,         // 304
    PreconditionFailed,  // 412 with an empty body
  };
  Outcome outcome = Outcome::Proceed;
  bool useRange = false;  // Proceed only: the Range header is to be read
};

// Evaluates If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since and
// If-Range, in this order, for a reply that has no entity tag. If-Modified-Since
// and If-Range count only for GET and HEAD. An unparsable date makes a date
// condition count as absent, and so does a file time of zero or the epoch for
// If-Unmodified-Since and If-Modified-Since; If-Range refuses the Range for an
// unparsable date and for the zero time, but compares the epoch like any time.
ConditionResult evaluateConditions(const ConditionInput& in);

}  // namespace lyravale::web
