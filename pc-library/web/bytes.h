// Byte-level helpers shared by the JSON and XML escapers: UTF-8 validation, the
// replacement character, and a test of eight bytes at a time so that runs of
// plain text are copied in one piece. Pure; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace lyravale::web {

// U+FFFD, written in place of a byte that does not begin a valid UTF-8 sequence.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length (2 to 4) of the valid multi-byte UTF-8 sequence at the start of `p`
// (`n` bytes available), or 0 when the byte at `p` does not begin one. Overlong
// forms, encoded surrogates (U+D800 to U+DFFF) and values above U+10FFFF are
// invalid. ASCII bytes are not handled here: callers deal with them first.
inline std::size_t utf8SequenceLength(const unsigned char* p, std::size_t n) {
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(p[2])) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F would be overlong
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // ED A0..BF would be a surrogate
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(p[2]) || !cont(p[3])) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // F0 80..8F would be overlong
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // F4 90.. would pass U+10FFFF
    return p[1] >= lo && p[1] <= hi ? 4 : 0;
  }
  return 0;
}

// Word-at-a-time tests over 8 bytes packed in a uint64_t: hasByte() sets bit 7
// of a result byte where `w` may hold `c`; each partial test is exact about
// whether any byte hits, which is all that the escapers ask of it.
inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;
constexpr uint64_t hasByte(uint64_t w, unsigned char c) {
  const uint64_t v = w ^ (kOnes * c);
  return (v - kOnes) & ~v;
}
// Bit 7 of a result byte is set where `w` holds a control byte or a byte >= 0x80.
constexpr uint64_t controlOrHigh(uint64_t w) { return ((w - kOnes * 0x20) & ~w) | w; }

// Appends `text` to `out`, copying runs of bytes that need nothing in one piece.
// `plain[b]` is true for a byte that is always copied as it is; `plain8(w)` is true
// when none of the 8 bytes packed in `w` needs attention. For every other byte,
// `special(p, left, used)` is asked about the character at `p` (with `left` bytes
// in the text): it sets `used` to the character's length and returns what to
// write instead, or nullopt to keep the character as part of the run.
template <typename Plain8, typename Special>
void appendEscaped(std::string& out, std::string_view text, const std::array<bool, 256>& plain, Plain8 plain8,
                   Special special) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    // Skip plain text eight bytes at a time, then byte by byte up to the byte that
    // needs attention (or the end).
    for (uint64_t w; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      if (!plain8(w)) break;
    }
    while (i < n && plain[p[i]]) ++i;
    if (i == n) break;
    std::size_t used = 1;
    const std::optional<std::string_view> replacement = special(p + i, n - i, used);
    if (replacement) {
      out.append(text.data() + run, i - run);
      out.append(*replacement);
      run = i + used;
    }
    i += used;
  }
  out.append(text.data() + run, n - run);
}

}  // namespace lyravale::web
