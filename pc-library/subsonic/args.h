// The parameters of one request of the compatible mode: those of the query
// string, then those of a POST form body, decoded by the same rules. A parameter
// that a method reads once may be repeated only with the same value; numbers are
// plain decimal digits. Values are views into the request, which outlives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pc-library/web/query.h"

namespace lyravale::subsonic {

// The value of plain decimal digits, at most `maxDigits` of them, or nullopt.
std::optional<int64_t> decimalDigits(std::string_view text, std::size_t maxDigits);
// A value as error messages quote it: enough of it to recognise it (40 bytes,
// then "..."), so that a message never grows with the request.
std::string quotedValue(std::string_view text);

// A failure as the error envelope carries it.
struct ssError {
  int Code = 0;
  std::string Message;
};

// The error codes of the Subsonic API that this server gives.
inline constexpr int kGenericError = 0;
inline constexpr int kMissingParameter = 10;
inline constexpr int kWrongCredentials = 40;
inline constexpr int kConflictingCredentials = 43;
inline constexpr int kNotFound = 70;

using Failure = std::optional<ssError>;

class Args {
 public:
  // `query` first, then `body` (may be null); both must outlive the Args.
  Args(const web::Params& query, const web::Params* body);

  // The first value of `name`, or the empty text.
  std::string_view first(std::string_view name) const;
  bool has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> all(std::string_view name) const;

  // Sets `out` to the value of `name` (empty when absent). Fails when the name is
  // given more than once with different values.
  [[nodiscard]] Failure one(std::string_view name, std::string_view& out) const;
  // Like one(), and fails with error 10 when the value is empty or absent.
  [[nodiscard]] Failure required(std::string_view name, std::string_view& out) const;
  // A count or offset: `fallback` when absent or empty, else decimal digits naming
  // 0 to 2,147,483,647, cut down to `max`. Anything else fails, naming the value.
  [[nodiscard]] Failure count(std::string_view name, int64_t fallback, int64_t max, int64_t& out) const;
  // A year or other whole number that may be negative; nullopt when absent.
  [[nodiscard]] Failure integer(std::string_view name, std::optional<int64_t>& out) const;

 private:
  const web::Params& query_;
  const web::Params* body_;
};

}  // namespace lyravale::subsonic
