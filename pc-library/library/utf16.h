// Conversion between UTF-8, the form in which every text crosses the platform
// seams, and UTF-16, the form of Windows file names and system calls.
//
// File names on Windows are sequences of 16-bit units that need not be valid
// UTF-16. An unpaired surrogate is carried in UTF-8 in its generalised 3-byte form
// (WTF-8: ED A0..BF 80..BF), so every name read from the system converts back to
// exactly the same name. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace lyravale::library {

// UTF-8 to UTF-16. A lone surrogate written in the generalised 3-byte form comes
// back as that surrogate; every other ill-formed sequence (stray continuation
// bytes, overlong forms, truncated sequences, values above U+10FFFF) becomes one
// U+FFFD per maximal ill-formed subpart.
std::u16string widen(std::string_view utf8);

// UTF-16 to UTF-8. A high surrogate followed by a low one becomes one 4-byte
// sequence; an unpaired surrogate is written in its generalised 3-byte form, so
// widen(narrow(s)) == s for every s.
std::string narrow(std::u16string_view utf16);

}  // namespace lyravale::library
