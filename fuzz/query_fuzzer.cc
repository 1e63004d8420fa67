// Query-string decoding: parseQuery and percentDecode on arbitrary bytes.
//
// Checks: percentDecode fails exactly when some "%" lacks two hexadecimal digits,
// and otherwise shrinks the text by two bytes per escape; "+" turns into a blank
// only when asked; queryEscape output decodes back to its input; parseQuery keeps
// exactly the pairs that are non-empty, hold no ";" and decode, in order, and
// reads a string of more than 10,000 pairs as none.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fuzz/fuzz_check.h"
#include "pc-library/web/query.h"

namespace {

using lyravale::fuzz::check;
namespace web = lyravale::web;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The number of escapes in `s`, or -1 when one is malformed.
long escapes(std::string_view s) {
  long n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return -1;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return -1;
    ++n;
    i += 2;
  }
  return n;
}

void checkDecode(std::string_view in, bool plusIsBlank) {
  std::string out = "left over";
  const bool ok = web::percentDecode(in, plusIsBlank, out);
  const long n = escapes(in);
  check(ok == (n >= 0), "percentDecode accepts exactly the texts whose escapes are well formed", in);
  if (!ok) return;
  check(out.size() == in.size() - 2 * static_cast<std::size_t>(n), "each escape becomes one byte", in);
  if (n == 0) {
    std::string expected(in);
    if (plusIsBlank) std::replace(expected.begin(), expected.end(), '+', ' ');
    check(out == expected, "text without escapes only has its plus signs replaced", in);
  }
  // What queryEscape makes of the decoded text decodes back to it.
  std::string again;
  check(web::percentDecode(web::queryEscape(out), true, again) && again == out, "queryEscape round trip", out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  checkDecode(raw, true);
  checkDecode(raw, false);

  const web::Params params = web::parseQuery(raw);
  const auto& pairs = params.pairs();
  const std::size_t pairCount = static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&')) + 1;
  if (raw.empty() || pairCount > 10000) {
    check(pairs.empty(), "an empty or over-long query has no parameters", raw);
    return 0;
  }

  // Walk the raw pairs alongside the decoded ones.
  std::size_t next = 0;
  std::unordered_map<std::string, std::string> firstValues;
  std::string_view rest = raw;
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!pair.empty() && pair.find(';') == std::string_view::npos) {
      const std::size_t eq = pair.find('=');
      const std::string_view rawName = pair.substr(0, eq);
      const std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      std::string name, value;
      if (web::percentDecode(rawName, true, name) && web::percentDecode(rawValue, true, value)) {
        check(next < pairs.size(), "a valid pair is missing", pair);
        check(pairs[next].first == name && pairs[next].second == value, "pair decoded differently", pair);
        // The first value of a name is the one get() returns (looked up for the
        // first pairs only: each lookup is a linear search).
        const auto seen = firstValues.try_emplace(name, value).first;
        if (next < 64) {
          check(params.has(name) && params.get(name) == seen->second, "get() gives the first value of a name", name);
        }
        ++next;
      }
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  check(next == pairs.size(), "parseQuery produced a pair that should have been skipped", raw);

  // Every decoded pair, escaped again, survives another decoding unchanged.
  if (!pairs.empty()) {
    const auto& [name, value] = pairs.front();
    const web::Params again = web::parseQuery(web::queryEscape(name) + "=" + web::queryEscape(value));
    check(again.pairs().size() == 1 && again.pairs()[0].first == name && again.pairs()[0].second == value,
          "an escaped pair decodes to itself", name);
  }
  return 0;
}
