#include "pc-library/web/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pc-library/web/bytes.h"

namespace lyravale::web {
namespace {

using namespace std::literals;

// The replacement character as it appears in the output: raw bytes, not an escape.
#define FFFD "\xEF\xBF\xBD"

std::string quoted(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(JsonStringTest, EscapeTable) {
  const struct {
    std::string_view in;
    std::string_view want;  // without the surrounding quotes
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\0"sv, "\\u0000"},
      {"\x01\x0b\x1f", "\\u0001\\u000b\\u001f"},  // lower-case hex digits
      {"<>&", "\\u003c\\u003e\\u0026"},
      {"x<y>z&", "x\\u003cy\\u003ez\\u0026"},  // runs between escapes are kept
      {"a/b\x7F", "a/b\x7F"},  // "/" and DEL stay
      // Specials after eight or more plain bytes, where plain text is skipped by words.
      {"12345678<12345678>12345678&", "12345678\\u003c12345678\\u003e12345678\\u0026"},
      {"12345678\"12345678\\12345678\x1f", "12345678\\\"12345678\\\\12345678\\u001f"},
      {"12345678\x7F\xC3\xA9" "12345678\xE2\x80\xA8", "12345678\x7F\xC3\xA9" "12345678\\u2028"},
      {"'", "'"},
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xE2\x80\xA9", "\\u2029"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},  // the neighbours of U+2028/9
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},  // U+D7FF, U+E000
      {"\xEF\xBF\xBD\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBF"},  // U+FFFD, U+FFFF
      {"\xF0\x9F\x8E\xB5\xF4\x8F\xBF\xBF", "\xF0\x9F\x8E\xB5\xF4\x8F\xBF\xBF"},  // U+1F3B5, U+10FFFF
      {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},  // U+0080, U+07FF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(quoted(c.in), "\"" + std::string(c.want) + "\"");
  }
}

TEST(JsonStringTest, InvalidUtf8BecomesReplacementPerByte) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"\xE9", FFFD},  // a Latin-1 byte
      {"a\xE9" "b", "a" FFFD "b"},
      {"\x80", FFFD},  // lone continuation byte
      {"\xBF\x80", FFFD FFFD},
      {"\xE2\x82", FFFD FFFD},  // truncated at the end
      {"\xE2\x82" "a", FFFD FFFD "a"},  // truncated before a plain byte
      {"\xF0\x9F\x8E", FFFD FFFD FFFD},
      {"\xF0\x9F\x8E" "<", FFFD FFFD FFFD "\\u003c"},  // truncated before an escaped byte
      {"\xC3\xC3\xA9", FFFD "\xC3\xA9"},  // decoding resumes at the next byte
      {"\xC0\xAF", FFFD FFFD},  // overlong "/"
      {"\xC1\xBF", FFFD FFFD},
      {"\xE0\x80\xAF", FFFD FFFD FFFD},  // overlong three-byte form
      {"\xE0\x9F\xBF", FFFD FFFD FFFD},
      {"\xF0\x8F\xBF\xBF", FFFD FFFD FFFD FFFD},  // overlong four-byte form
      {"\xED\xA0\x80", FFFD FFFD FFFD},  // U+D800 encoded
      {"\xED\xBF\xBF", FFFD FFFD FFFD},  // U+DFFF encoded
      {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},  // U+110000
      {"\xF5\x80\x80\x80", FFFD FFFD FFFD FFFD},
      {"\xFE\xFF", FFFD FFFD},
      {"abcdefgh\xE9" "abcdefgh\xED\xA0\x80", "abcdefgh" FFFD "abcdefgh" FFFD FFFD FFFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(quoted(c.in), "\"" + std::string(c.want) + "\"");
  }
}

// Texts made of pieces that the escapers treat differently: plain ASCII of
// several lengths, escaped ASCII, controls, valid and invalid UTF-8, and the
// characters that only one of the two forms escapes.
std::vector<std::string> trickyTexts(std::size_t count) {
  const std::vector<std::string> pieces = {
      "a", "Zo\xC3\xAB", " ", "abcdefghijklmnop", "0123456", "&", "\"", "'", "<", ">", "\\", "\x7F", "\x1F",
      "\t", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xEF\xBF\xBD", "\xC3",
      "\x80", "\xED\xA0\x80", "\xF0\x9F\x8E\xB5", "\xF4\x90\x80\x80", "\xE0\x80\xAF",
  };
  std::mt19937 rng(11);
  std::vector<std::string> texts = {""};
  while (texts.size() < count) {
    std::string t;
    const std::size_t n = rng() % 12;
    // Mostly plain, as real names are, so that long plain runs meet a piece of
    // interest at every offset.
    for (std::size_t i = 0; i < n; ++i) t += pieces[rng() % 4 == 0 ? rng() % pieces.size() : rng() % 5];
    texts.push_back(t);
  }
  return texts;
}

TEST(JsonStringTest, UnchangedExactlyWhenTheEscaperCopiesTheText) {
  for (const std::string& t : trickyTexts(5000)) {
    SCOPED_TRACE(testing::PrintToString(t));
    const bool copied = quoted(std::string_view(t)) == "\"" + t + "\"";
    EXPECT_EQ(jsonUnchanged(t), copied);
  }
}

TEST(JsonStringTest, EscapedCharacterIsFoundAtEveryOffsetOfALongText) {
  for (std::string_view special : {"\"", "\\", "<", ">", "&", "\x01", "\x1F", "\xC3", "\xE2\x80\xA8"}) {
    for (std::size_t at = 0; at <= 40; ++at) {
      std::string t(40, 'x');
      t.insert(at, special);
      SCOPED_TRACE(testing::PrintToString(t));
      EXPECT_NE(quoted(std::string_view(t)), "\"" + t + "\"");
      EXPECT_FALSE(jsonUnchanged(t));
    }
  }
}

TEST(CopyShortTest, CopiesExactlyTheBytesAtEveryLength) {
  std::string source(200, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('A' + i % 57);
  for (std::size_t n = 0; n <= 130; ++n) {
    SCOPED_TRACE(n);
    std::string dest(n + 32, '#');
    copyShort(dest.data() + 16, source.data() + 3, n);
    EXPECT_EQ(dest, std::string(16, '#') + source.substr(3, n) + std::string(16, '#'));
  }
}

TEST(JsonStringTest, AppendsToExistingText) {
  std::string out = "[";
  appendJsonString(out, "a");
  EXPECT_EQ(out, "[\"a\"");
}

TEST(JsonWriterTest, NestedValuesAreCompactWithCommasInPlace) {
  JsonWriter w;
  w.beginObject();
  w.key("list");
  w.beginArray();
  w.integer(-12);
  w.integer(0);
  w.boolean(true);
  w.boolean(false);
  w.null();
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.string("x");
  w.endArray();
  w.key("k\"<");  // names are escaped like any text
  w.string("");
  w.key("inner");
  w.beginObject();
  w.key("min");
  w.integer(std::numeric_limits<int64_t>::min());
  w.key("max");
  w.integer(std::numeric_limits<int64_t>::max());
  w.plainKey("plain");
  w.beginArray();
  w.endArray();
  w.endObject();
  w.plainKey("last");
  w.string("a/b");
  w.endObject();
  EXPECT_EQ(w.text(),
            R"({"list":[-12,0,true,false,null,{},[],"x"],"k\"\u003c":"",)"
            R"("inner":{"min":-9223372036854775808,"max":9223372036854775807,"plain":[]},"last":"a/b"})");
}

TEST(JsonReplyTest, WritesTextAndOneLineFeed) {
  JsonWriter w;
  w.beginObject();
  w.key("ok");
  w.boolean(true);
  w.endObject();
  Reply reply;
  jsonReply(reply, std::move(w));
  EXPECT_EQ(reply.body, "{\"ok\":true}\n");
  EXPECT_FALSE(reply.headers.has("Content-Type"));  // the caller chooses it
}

TEST(JsonReplyTest, AppendsAfterEarlierBody) {
  JsonWriter w;
  w.null();
  Reply reply;
  reply.body = "x";
  jsonReply(reply, std::move(w));
  EXPECT_EQ(reply.body, "xnull\n");
}

#undef FFFD

}  // namespace
}  // namespace lyravale::web
