/*
 * Turns a raw query string into decoded name/value pairs and encodes single values for the way
 * back. parseQuery cuts the raw text first and runs percentDecode on each piece afterwards, so an
 * escaped "&" or "=" stays data. Lookups in Params then scan the pairs in order and compare names
 * exactly.
 */
#include "pc-library/web/query.h"

#include <algorithm>

namespace lyravale::web {
namespace {

constexpr std::size_t kMaxPairs = 10000;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// On failure `out` keeps whatever was decoded before the bad escape.
bool percentDecode(std::string_view in, bool plusIsBlank, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2B" gives 2 * 16 + 11 = 43, a "+" that is stored directly and so never becomes a blank.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

Params parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (raw.empty()) return Params();
  if (static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&')) + 1 > kMaxPairs) return Params();
  std::string name, value;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the last pair would be read forever.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Tested before decoding, so "%3B" in a value is accepted.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!percentDecode(rawName, true, name) || !percentDecode(rawValue, true, value)) continue;
    pairs.emplace_back(std::move(name), std::move(value));
    name = std::string();
    value = std::string();
  }
  return Params(std::move(pairs));
}

// The view points into pairs_, so it must not outlive this object.
std::string_view Params::get(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    if (n == name) return v;
  }
  return {};
}

bool Params::has(std::string_view name) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == name; });
}

std::string queryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Unsigned, so that c >> 4 stays within 0..15 for bytes from 0x80 up: 0xC3 gives "%C3".
  for (unsigned char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace lyravale::web
