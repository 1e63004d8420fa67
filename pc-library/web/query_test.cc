#include "pc-library/web/query.h"

#include <gtest/gtest.h>

#include <string>

namespace lyravale::web {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(QueryTest, DecodesByFormRules) {
  const struct {
    const char* raw;
    Pairs want;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"q=a+b%20c", {{"q", "a b c"}}},
      {"%41%6a=%2B", {{"Aj", "+"}}},
      {"flag", {{"flag", ""}}},
      {"flag=", {{"flag", ""}}},
      {"=x", {{"", "x"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},        // a pair holding ";" is skipped
      {"a=%zz&b=1", {{"b", "1"}}},          // bad escape in the value
      {"%g1=1&b=%4", {}},                   // bad escape in the name; truncated escape
      {"a=b=c", {{"a", "b=c"}}},            // only the first "=" splits
      {"%00=%FF", {{std::string("\0", 1), "\xFF"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(parseQuery(c.raw).pairs(), c.want);
  }
}

TEST(QueryTest, FirstValueWinsAndMissingIsEmpty) {
  Params p = parseQuery("f=json&f=xml&x");
  EXPECT_EQ(p.get("f"), "json");
  EXPECT_EQ(p.get("x"), "");
  EXPECT_TRUE(p.has("x"));
  EXPECT_EQ(p.get("nope"), "");
  EXPECT_FALSE(p.has("nope"));
  EXPECT_EQ(p.get("F"), "");  // names keep their case
}

TEST(QueryTest, MoreThanTenThousandPairsReadAsNone) {
  std::string raw = "q=1";
  for (int i = 1; i < 10000; ++i) raw += "&x";
  EXPECT_EQ(parseQuery(raw).get("q"), "1");  // exactly 10,000 pairs
  raw += "&x";
  EXPECT_TRUE(parseQuery(raw).pairs().empty());
  // Empty pairs count too: the limit is on "&" signs, not on what they separate.
  EXPECT_TRUE(parseQuery("q=1" + std::string(10000, '&')).pairs().empty());
}

TEST(QueryTest, EscapeRoundTripsThroughDecoding) {
  const char* values[] = {"secret", "a b+c", "ü/?&=%;#", "-_.~", "\x01\x7F\xFF"};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    std::string raw = "token=" + queryEscape(v);
    EXPECT_EQ(parseQuery(raw).get("token"), v);
  }
  EXPECT_EQ(queryEscape("a b/é~"), "a+b%2F%C3%A9~");
}

}  // namespace
}  // namespace lyravale::web
