// The generated Unicode tables against ICU, code point by code point. Built only
// where ICU exists; the tables must then agree with it for all of U+0000..U+10FFFF.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "pc-library/library/text.h"
#include "pc-library/library/unicode_tables.h"

namespace lyravale::library {
namespace {

constexpr char32_t kLast = 0x10FFFF;
constexpr int kShownMismatches = 10;

bool isSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// UTF-8 by ICU's own encoder, so a fault in ours cannot hide on both sides.
std::string icuUtf8(char32_t cp) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(cp));
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string hex(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

// The generalised 3-byte form of a surrogate, which is not valid UTF-8.
std::string surrogateBytes(char32_t cp) {
  return {'\xED', static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
}

// Runs `check` for every code point; it returns the empty text when the code point
// passes, else what went wrong. Reports the first few failures and their count.
template <typename Check>
void everyCodePoint(Check check) {
  int mismatches = 0;
  for (char32_t cp = 0; cp <= kLast; ++cp) {
    const std::string why = check(cp);
    if (why.empty()) continue;
    if (++mismatches <= kShownMismatches) ADD_FAILURE() << hex(cp) << ": " << why;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(UnicodeTablesIcuTest, SameUnicodeVersionAsIcu) {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(v, text);
  std::string icu = text;
  // ICU drops trailing zero parts ("15.0"); the tables name all three ("15.0.0").
  while (std::count(icu.begin(), icu.end(), '.') < 2) icu += ".0";
  EXPECT_EQ(icu, unicode::kUnicodeVersion);
}

TEST(UnicodeTablesIcuTest, LowerCodePointMatchesIcuEverywhere) {
  everyCodePoint([](char32_t cp) -> std::string {
    const auto icu = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
    const char32_t ours = lowerCodePoint(cp);
    if (ours == icu) return {};
    return "tables give " + hex(ours) + ", ICU " + hex(icu);
  });
}

TEST(UnicodeTablesIcuTest, WhiteSpaceMatchesIcuEverywhere) {
  everyCodePoint([](char32_t cp) -> std::string {
    const bool icu = u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
    if (isWhiteSpace(cp) == icu) return {};
    return icu ? "ICU says White_Space, the tables not" : "the tables say White_Space, ICU not";
  });
}

TEST(UnicodeTablesIcuTest, LowerTextOfEachCodePointIsUtf8OfIcuLower) {
  // Surrogates have no UTF-8 form: their generalised 3-byte form is three invalid
  // bytes, each replaced.
  everyCodePoint([](char32_t cp) -> std::string {
    const std::string in = isSurrogate(cp) ? surrogateBytes(cp) : icuUtf8(cp);
    const std::string want = isSurrogate(cp) ? "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                             : icuUtf8(static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    const std::string got = lowerText(in);
    if (got == want) return {};
    return "lowerText gives " + testing::PrintToString(got) + ", want " + testing::PrintToString(want);
  });
}

TEST(UnicodeTablesIcuTest, TrimSpaceRemovesExactlyIcuWhiteSpace) {
  // Alone, between letters and at both ends, so both directions of the trim decode it.
  everyCodePoint([](char32_t cp) -> std::string {
    if (isSurrogate(cp)) return {};
    const std::string c = icuUtf8(cp);
    const bool space = u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
    const std::string padded = c + "a" + c + "b" + c;
    const std::string want = space ? "a" + c + "b" : padded;
    if (trimSpace(c).empty() == space && trimSpace(padded) == want) return {};
    return "trimSpace of " + testing::PrintToString(padded) + " gives " +
           testing::PrintToString(std::string(trimSpace(padded)));
  });
}

}  // namespace
}  // namespace lyravale::library
