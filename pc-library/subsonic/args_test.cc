/*
 * Checks Args on parsed query strings: how query and body values combine, when repeats clash, and
 * which texts count as numbers. The number tests run tables of a query, whether it should succeed
 * and the value wanted, with SCOPED_TRACE naming the query of a failing row. The Params are named
 * locals because Args refers to them and does not copy them.
 */
#include "pc-library/subsonic/args.h"

#include <gtest/gtest.h>

#include <string>

namespace lyravale::subsonic {
namespace {

TEST(ArgsTest, BodyParametersFollowTheQueryAndRepeatsMustAgree) {
  const web::Params query = web::parseQuery("id=1&size=5&u=ann");
  const web::Params body = web::parseQuery("id=1&size=6&query=a+b&u=bob");
  const Args args(query, &body);
  EXPECT_EQ(args.first("u"), "ann");
  EXPECT_EQ(args.first("query"), "a b");
  EXPECT_EQ(args.all("u").size(), 2u);

  std::string_view v;
  EXPECT_FALSE(args.one("id", v));
  EXPECT_EQ(v, "1");  // the same value twice is one value
  // size is 5 in the query and 6 in the body, so reading it as a single value fails. u differs
  // too, but first() and all() do not compare values.
  const Failure size = args.one("size", v);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->Code, kGenericError);
  EXPECT_NE(size->Message.find("\"size\""), std::string::npos);

  const Failure missing = args.required("genre", v);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Code, kMissingParameter);

  const Args queryOnly(query, nullptr);
  EXPECT_EQ(queryOnly.first("query"), "");
  // Without the body only size=5 is left, so the same query now reads without a clash.
  EXPECT_FALSE(queryOnly.one("size", v));
}

TEST(ArgsTest, CountsAreDecimalDigitsWithinRange) {
  const struct {
    const char* query;
    bool ok;
    // Compared only in rows where `ok` is true; the 0 in failing rows is a filler.
    int64_t want;
  } cases[] = {
      {"", true, 10},                     // absent: the fallback
      {"n=", true, 10},                   // empty: the fallback
      {"n=0", true, 0},
      {"n=007", true, 7},
      {"n=499", true, 499},
      {"n=501", true, 500},               // cut down to the method's maximum
      {"n=2147483647", true, 500},
      {"n=2147483648", false, 0},         // beyond 32 bits
      {"n=99999999999999999999", false, 0},
      {"n=-1", false, 0},
      {"n=+1", false, 0},
      {"n=1.5", false, 0},
      {"n=ten", false, 0},
      {"n=%201", false, 0},               // a blank is not a digit
      {"n=1&n=2", false, 0},              // two different values
      {"n=3&n=3", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const web::Params q = web::parseQuery(c.query);
    // No row wants -1, so a success that left `out` unset would show up.
    int64_t out = -1;
    const Failure f = Args(q, nullptr).count("n", 10, 500, out);
    EXPECT_EQ(!f, c.ok) << (f ? f->Message : "");
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    }
    if (f) {
      EXPECT_EQ(f->Code, kGenericError);
    }
  }
}

TEST(ArgsTest, IntegersMayBeNegative) {
  const struct {
    const char* query;
    bool ok;
    std::optional<int64_t> want;
  } cases[] = {
      {"", true, std::nullopt},
      {"y=1999", true, 1999},
      {"y=-50", true, -50},
      {"y=-", false, std::nullopt},
      {"y=19x9", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const web::Params q = web::parseQuery(c.query);
    // Starting from 7 makes the first row prove that an absent parameter clears `out` instead of
    // leaving the old value.
    std::optional<int64_t> out = 7;
    const Failure f = Args(q, nullptr).integer("y", out);
    EXPECT_EQ(!f, c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    }
  }
}

}  // namespace
}  // namespace lyravale::subsonic
