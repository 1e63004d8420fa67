/*
 * Decides whether a request's header token or parameters hold the passcode. checkCredentials()
 * reads the parameters through Args, lets an apiKey settle the outcome by itself, reports when no
 * credentials were given, and otherwise tries each remaining form and accepts if one matches.
 * hexValue() supports both the enc: decoding and the token check, and the comparisons with the
 * passcode or its salted digest go through constantTimeEquals(). Nothing is kept between calls.
 */
#include "pc-library/subsonic/auth.h"

#include <string>

#include "pc-library/subsonic/md5.h"

namespace lyravale::subsonic {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes that "enc:" hexadecimal digits stand for, or nullopt when the digits
// are not pairs of hexadecimal digits.
std::optional<std::string> decodeEnc(std::string_view hex) {
  // An even length also guarantees that hex[i + 1] exists in the loop. The pair "73" becomes 7 *
  // 16 + 3 = 115, the letter s; empty input gives an empty string, not nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// A token in lower case, or nullopt when it is not 32 hexadecimal digits.
std::optional<std::string> normalToken(std::string_view t) {
  // Lower case is needed because the result is compared byte for byte with the output of md5Hex().
  if (t.size() != 32) return std::nullopt;
  std::string out(t);
  for (char& c : out) {
    if (hexValue(c) < 0) return std::nullopt;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

ssError wrong(std::string message) { return ssError{kWrongCredentials, std::move(message)}; }

}  // namespace

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differing bits are gathered with OR and stay set to the end; volatile keeps the compiler from
  // ending the loop once one is found.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Failure checkCredentials(const Args& args, std::string_view headerToken, std::string_view passcode) {
  std::string_view apiKey, p, t, s, token, u;
  for (auto [name, out] : {std::pair{"apiKey", &apiKey}, {"p", &p}, {"t", &t}, {"s", &s}, {"token", &token}}) {
    if (Failure f = args.one(name, *out)) return f;
  }
  // u is read with first() and not one(), so repeated user names that differ are no error.
  u = args.first("u");

  if (!apiKey.empty()) {
    if (!p.empty() || !t.empty() || !u.empty()) {
      return ssError{kConflictingCredentials, "apiKey cannot be combined with u, p or t"};
    }
    if (constantTimeEquals(apiKey, passcode)) return std::nullopt;
    return wrong("wrong API key");
  }
  // The salt s is not looked at here because it proves nothing alone: a request with only s counts
  // as giving no credentials.
  if (headerToken.empty() && token.empty() && p.empty() && t.empty()) {
    return ssError{kMissingParameter, "required credentials are missing: give p, t and s, or apiKey"};
  }

  // Every given form is checked, so a right passcode in any of them is enough.
  bool ok = false;
  std::string_view problem;
  if (!headerToken.empty()) ok |= constantTimeEquals(headerToken, passcode);
  if (!token.empty()) ok |= constantTimeEquals(token, passcode);
  if (!p.empty()) {
    // The whole text is compared first, so a passcode that itself begins with "enc:" still works
    // in plain form.
    ok |= constantTimeEquals(p, passcode);
    if (p.starts_with("enc:")) {
      if (std::optional<std::string> bytes = decodeEnc(p.substr(4))) {
        ok |= constantTimeEquals(*bytes, passcode);
      } else {
        problem = "the enc: password is not an even number of hexadecimal digits";
      }
    }
  }
  if (!t.empty()) {
    if (s.empty()) {
      ok |= constantTimeEquals(t, passcode);
    } else if (std::optional<std::string> lower = normalToken(t)) {
      std::string salted(passcode);
      salted.append(s);
      ok |= constantTimeEquals(*lower, md5Hex(salted));
    } else {
      problem = "the token t is not 32 hexadecimal digits";
    }
  }
  if (ok) return std::nullopt;
  // A malformed form is reported only when no other form matched; if both enc: and t are
  // malformed, the message about t wins.
  return wrong(problem.empty() ? "wrong username or password" : std::string(problem));
}

}  // namespace lyravale::subsonic
