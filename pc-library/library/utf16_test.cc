#include "pc-library/library/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace lyravale::library {
namespace {

// Code units as numbers, so a failure shows which unit differs.
std::u16string units(std::initializer_list<char16_t> us) { return std::u16string(us); }

TEST(Utf16Test, WidenDecodesAndReplaces) {
  const struct {
    const char* utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"Song.mp3", u"Song.mp3"},
      {"B\xC3\xA9la", u"B\u00E9la"},                                  // 2-byte form
      {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},                  // 3-byte forms
      {"\xF0\x9F\x8E\xB5", units({0xD83C, 0xDFB5})},                  // U+1F3B5 as a pair
      {"\xF4\x8F\xBF\xBF", units({0xDBFF, 0xDFFF})},                  // U+10FFFF, the last
      {"a\xED\xA0\x80z", units({'a', 0xD800, 'z'})},                  // generalised lone high
      {"\xED\xBF\xBF", units({0xDFFF})},                              // generalised lone low
      {"\xED\xA0\xBD\xED\xBE\xB5", units({0xD83D, 0xDFB5})},          // generalised pair: paired
      {"a\xFFz", units({'a', 0xFFFD, 'z'})},                          // byte never in UTF-8
      {"\x80\xBF", units({0xFFFD, 0xFFFD})},                          // stray continuations
      {"\xC0\xAF", units({0xFFFD, 0xFFFD})},                          // overlong "/" is no "/"
      {"\xE0\x80\xAF", units({0xFFFD, 0xFFFD, 0xFFFD})},              // overlong 3-byte form
      {"\xF0\x80\x80\xAF", units({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD})},  // overlong 4-byte
      {"\xF4\x90\x80\x80", units({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD})},  // above U+10FFFF
      {"\xE6\x97z", units({0xFFFD, 'z'})},                            // cut short: one replacement
      {"\xF0\x9F\x8E", units({0xFFFD})},                              // cut short at the end
      {"\xC3", units({0xFFFD})},
      {"\xE6\x97\xC3\xA9", units({0xFFFD, 0xE9})},  // next sequence starts afresh
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.utf8)));
    EXPECT_EQ(widen(c.utf8), c.utf16);
  }
}

TEST(Utf16Test, NarrowWritesUnpairedSurrogatesGeneralised) {
  const struct {
    std::u16string utf16;
    const char* utf8;
  } cases[] = {
      {u"", ""},
      {u"B\u00E9la \u65E5", "B\xC3\xA9la \xE6\x97\xA5"},
      {units({0x7F, 0x80, 0x7FF, 0x800, 0xFFFF}), "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {units({0xD83C, 0xDFB5}), "\xF0\x9F\x8E\xB5"},
      {units({0xD800}), "\xED\xA0\x80"},                                  // lone high at the end
      {units({0xD800, 'x'}), "\xED\xA0\x80x"},                            // high before a non-low
      {units({0xDC00, 0xD800}), "\xED\xB0\x80\xED\xA0\x80"},              // reversed pair: two lone
      {units({0xD800, 0xD800, 0xDC00}), "\xED\xA0\x80\xF0\x90\x80\x80"},  // second pairs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.utf8)));
    EXPECT_EQ(narrow(c.utf16), c.utf8);
  }
  EXPECT_EQ(narrow(units({'a', 0})), std::string("a\0", 2));  // a NUL unit is kept
}

// Any name the system can hand out, valid UTF-16 or not, converts to UTF-8 and
// back to the same units: every unit value alone, and every pair of interesting
// units (surrogates of both kinds, ASCII, the edges of each UTF-8 length).
TEST(Utf16Test, EveryUnitSequenceSurvivesTheRoundTrip) {
  for (uint32_t u = 0; u <= 0xFFFF; ++u) {
    const std::u16string s(1, static_cast<char16_t>(u));
    ASSERT_EQ(widen(narrow(s)), s) << "unit " << u;
  }
  const char16_t edges[] = {0x00,   0x41,   0x7F,   0x80,   0x7FF,  0x800,  0xD7FF, 0xD800,
                            0xDB7F, 0xDBFF, 0xDC00, 0xDCFF, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
  for (char16_t a : edges) {
    for (char16_t b : edges) {
      for (char16_t c : edges) {
        const std::u16string s = {a, b, c};
        ASSERT_EQ(widen(narrow(s)), s) << int{a} << " " << int{b} << " " << int{c};
      }
    }
  }
}

// Well-formed UTF-8 survives the way round through UTF-16 unchanged, so names
// that are valid on both systems keep their bytes (and so their track IDs).
TEST(Utf16Test, ValidUtf8SurvivesTheRoundTrip) {
  for (const char* s : {"", "plain", "Caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x8E\xB5.mp3",
                        "\xEF\xBF\xBD", "\xED\x9F\xBF", "\xEE\x80\x80"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(s)));
    EXPECT_EQ(narrow(widen(s)), s);
  }
}

}  // namespace
}  // namespace lyravale::library
