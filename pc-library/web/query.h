// Query-string decoding by the HTML form rules: pairs split at "&", "+" is a
// blank, percent escapes decoded, a name without "=" has the empty value. A pair
// holding ";" or a bad escape is skipped; more than 10,000 pairs read as none.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lyravale::web {

// The decoded pairs of one query string, in the order they were sent.
class Params {
 public:
  Params() = default;
  explicit Params(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}
  // The first value given for `name`, or the empty text when it is absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Decodes a raw query string (without the "?").
Params parseQuery(std::string_view raw);

// Decodes percent escapes, and "+" as a blank when `plusIsBlank`. Returns false
// when an escape is malformed ("%" not followed by two hexadecimal digits).
bool percentDecode(std::string_view in, bool plusIsBlank, std::string& out);

// Encodes a text as a query value: ASCII letters, digits and "-_.~" stay, a blank
// becomes "+", every other byte "%XX" with upper-case hexadecimal digits.
std::string queryEscape(std::string_view value);

}  // namespace lyravale::web
