// Unicode character properties from tables generated out of the Unicode Character
// Database (unicode_tables.inc, made by scripts/gen_unicode_tables.py), so that every
// platform lower-cases and trims alike without a Unicode library. Constant data and
// pure functions; safe from any thread.
#pragma once

#include <cstdint>

namespace lyravale::library {
namespace unicode {
#include "pc-library/library/unicode_tables.inc"
}  // namespace unicode

// The simple (one-to-one) lower-case mapping of `cp`, as UnicodeData.txt gives it:
// U+0130 gives U+0069, U+00DF and U+03C2 stay. A value that is not a code point, or
// has no mapping, comes back unchanged.
constexpr char32_t lowerCodePoint(char32_t cp) {
  using namespace unicode;
  if (cp >= kLowerLimit) return cp;
  const char32_t slot = (char32_t{kLowerIndex[cp >> kLowerShift]} << kLowerShift) | (cp & kLowerMask);
  return static_cast<char32_t>(static_cast<int32_t>(cp) + kLowerDeltas[kLowerBlocks[slot]]);
}

// Whether `cp` has the White_Space property (ASCII tab to carriage return, blank,
// U+0085, U+00A0, U+3000 and the other Unicode spaces; not U+200B).
constexpr bool isWhiteSpace(char32_t cp) {
  for (const auto& range : unicode::kWhiteSpace) {
    if (cp < range[0]) return false;
    if (cp <= range[1]) return true;
  }
  return false;
}

}  // namespace lyravale::library
