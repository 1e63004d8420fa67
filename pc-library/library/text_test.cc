#include "pc-library/library/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lyravale::library {
namespace {

constexpr const char* kFFFD = "\xEF\xBF\xBD";

TEST(LowerTextTest, SimpleMappingPerCodePoint) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"ABC xyz 09", "abc xyz 09"},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // É -> é
      {"\xC4\xB0", "i"},                           // U+0130 -> U+0069, no dot
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},    // ΣΑ -> σα: no final-sigma rule
      {"\xE1\xBA\x9E", "\xC3\x9F"},                // U+1E9E -> ß
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},    // U+10400 -> U+10428
      {"\xE2\x84\xAA", "k"},                       // KELVIN SIGN
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lowerText(c.in), c.out);
  }
}

TEST(LowerTextTest, InvalidBytesBecomeReplacementCharacter) {
  const std::string r = kFFFD;
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\xFF" "B", "a" + r + "b"},
      {"\x80", r},                                // stray continuation byte
      {"x\xC3", "x" + r},                         // truncated at the end
      {"\xE2\x82" "A", r + r + "a"},              // truncated: each byte replaced
      {"\xC0\xAF", r + r},                        // overlong
      {"\xED\xA0\x80", r + r + r},                // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},        // beyond U+10FFFF
      {"\xC3\xC3\x89", r + "\xC3\xA9"},           // decoding resumes at the next byte
      {"\xFF\xFE/x", r + r + "/x"},                // the bytes of a UTF-16 byte-order mark
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(lowerText(c.in), c.out);
  }
}

TEST(LowerTextTest, AppendAddsToExistingText) {
  std::string out = "Keep ";
  appendLowerText(out, "\xC3\x89T\xC3\x89");
  EXPECT_EQ(out, "Keep \xC3\xA9t\xC3\xA9");
}

TEST(TrimSpaceTest, UnicodeWhiteSpaceAtBothEnds) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"  abc  ", "abc"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\x85" "a\xC2\xA0", "a"},              // U+0085, U+00A0
      {"\xE3\x80\x80" "b\xE2\x80\x83", "b"},       // U+3000, U+2003
      {"a b", "a b"},                              // inner blanks stay
      {"\xE2\x80\x8B" "c", "\xE2\x80\x8B" "c"},    // U+200B is not White_Space
      {"c\xA0", "c\xA0"},                          // a lone byte A0 is not U+00A0
      {" \xC2", "\xC2"},                           // truncated sequence is not space
      {" \xC2\xA0 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(trimSpace(c.in), c.out);
  }
}

// Names in several scripts, written as characters: the source is UTF-8.
struct ScriptCase {
  const char* in;
  const char* lower;
};
constexpr ScriptCase kScripts[] = {
    {"Édith Piaf – Non, Je Ne Regrette Rien", "édith piaf – non, je ne regrette rien"},  // dash stays
    {"ÅNGSTRÖM ÇA Ÿ", "ångström ça ÿ"},
    {"ΟΔΥΣΣΕΥΣ Άλφα", "οδυσσευσ άλφα"},  // simple mapping: no final ς at a word's end
    {"ς Σ", "ς σ"},
    {"МОСКВА Ёлка Їжак", "москва ёлка їжак"},
    {"İSTANBUL", "istanbul"},  // İ U+0130 gives plain i, one byte shorter
    {"ıI", "ıi"},               // dotless ı stays; I gives i, never ı
    {"STRAẞE Straße", "straße straße"},  // ẞ U+1E9E gives ß; ß stays
    {"ＡＢＣ１ ｘ", "ａｂｃ１ ｘ"},  // full-width Latin
    {"Ǆ ǅ ǆ", "ǆ ǆ ǆ"},          // the title-case digraph lowers too
    {"東京 ＤＪ", "東京 ｄｊ"},
};

TEST(TextScriptsTest, SourceIsReadAsUtf8) {
  EXPECT_EQ(std::string_view("É"), "\xC3\x89");
  EXPECT_EQ(std::string_view("ẞ"), "\xE1\xBA\x9E");
}

TEST(TextScriptsTest, LowerTextPerScript) {
  for (const auto& c : kScripts) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lowerText(c.in), c.lower);
    EXPECT_EQ(lowerText(c.lower), c.lower);  // lowering twice changes nothing more
  }
}

TEST(TextScriptsTest, PiecesJoinedByAsciiLowerAsTheWhole) {
  // The track search text is lowered piece by piece, the search text in one go.
  std::string joined, pieces, want;
  for (const auto& c : kScripts) {
    joined.append(c.in).append(" / ");
    appendLowerText(pieces, c.in);
    pieces.append(" / ");
    want.append(c.lower).append(" / ");
  }
  EXPECT_EQ(pieces, want);
  EXPECT_EQ(lowerText(joined), want);
}

TEST(TextScriptsTest, TrimSpaceThenLowerAsTheSearchDoes) {
  const struct {
    const char* in;
    const char* trimmed;
    const char* searched;
  } cases[] = {
      {"\u00A0\u3000ＫＯＲＮ\u3000\u00A0", "ＫＯＲＮ", "ｋｏｒｎ"},
      {" \u3000İstanbul Ölü\t", "İstanbul Ölü", "istanbul ölü"},
      {"Ａ\u3000Ｂ", "Ａ\u3000Ｂ", "ａ\u3000ｂ"},  // inner blanks stay
      {"\u2003Σ\u00A0ς\u0085", "Σ\u00A0ς", "σ\u00A0ς"},
      {"\u200BΜ\u200B", "\u200BΜ\u200B", "\u200Bμ\u200B"},  // U+200B is not white space
      {"\u3000\u00A0 \u2029", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.trimmed);
    EXPECT_EQ(lowerText(trimSpace(c.in)), c.searched);
  }
}

}  // namespace
}  // namespace lyravale::library
