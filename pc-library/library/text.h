// Unicode text helpers used by the scanner and the search handlers. The case
// mapping and White_Space come from the generated tables of unicode_tables.h, the
// same on every platform. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lyravale::library {

// Lower-cases UTF-8 text code point by code point with the Unicode simple
// lower-case mapping. A byte that does not begin a valid UTF-8 sequence becomes
// U+FFFD, so equal inputs always give equal outputs.
std::string lowerText(std::string_view text);

// Appends lowerText(text) to `out`. Lowering pieces that are separated by ASCII
// characters gives the same bytes as lowering the joined text.
void appendLowerText(std::string& out, std::string_view text);

// Decodes the code point at the start of `text`. Returns its length in bytes, or 0
// when the first byte does not begin a well-formed sequence (stray continuation
// byte, truncated or overlong sequence, surrogate, beyond U+10FFFF).
std::size_t decodeUtf8(std::string_view text, char32_t& cp);

// Appends the UTF-8 form of the code point `cp` (below U+110000). A surrogate is
// written in its generalised 3-byte form.
void appendUtf8(std::string& out, char32_t cp);

// Removes Unicode White_Space characters (U+0085 and U+00A0 included) from both ends.
std::string_view trimSpace(std::string_view text);

}  // namespace lyravale::library
