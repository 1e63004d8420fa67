/*
 * Checks the option parser, its usage listing and the quoting of defaults. Most tests walk a table
 * of cases, naming the current row through SCOPED_TRACE so that a failure shows its input. A parse
 * yields one of two types, so each test first asserts which one it got and then compares the
 * contents. Errors and help requests are compared with the full text of usage(), whose own layout
 * is pinned down by a separate test with a literal listing.
 */
#include "pc-library/main/flags.h"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace lyravale::main {
namespace {

// The defaults "M" and "L" differ from every value passed in the tables, so a row can tell an
// untouched option from one that was set.
FlagSet twoOptions() {
  FlagSet flags("prog");
  flags.add("music", "M", "music folder");
  flags.add("listen", "L", "listen address");
  return flags;
}

// The brackets keep empty words visible in a trace: an empty word followed by "a" prints as [][a].
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += "[" + w + "]";
  return out;
}

// Each row gives the arguments, the expected value of both options and the words left over. For
// "-music a -- --", the first "--" ends the options and is dropped, so the second one stays as the
// only leftover word.
TEST(FlagSetTest, ParsesOptionSyntax) {
  const struct {
    std::vector<std::string> args;
    const char* music;
    const char* listen;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "M", "L", {}},
      {{"-music", "a"}, "a", "L", {}},
      {{"--music", "a"}, "a", "L", {}},
      {{"-music=a"}, "a", "L", {}},
      {{"--music=a=b"}, "a=b", "L", {}},           // only the first "=" splits
      {{"-music="}, "", "L", {}},                  // an empty value is still a value
      {{"-music", "-listen"}, "-listen", "L", {}},  // next argument taken even with a dash
      {{"-music", "--"}, "--", "L", {}},
      {{"-music", "a", "--music=b", "-listen", "x"}, "b", "x", {}},  // last value wins
      {{"-music", "D:\\M", "extra", "-listen", "x"}, "D:\\M", "L", {"extra", "-listen", "x"}},
      {{"-", "-music", "a"}, "M", "L", {"-", "-music", "a"}},  // a lone dash stops, kept
      {{"--", "-music", "a"}, "M", "L", {"-music", "a"}},      // "--" stops and is consumed
      {{"-music", "a", "--", "--"}, "a", "L", {"--"}},
      {{"", "-music", "a"}, "M", "L", {"", "-music", "a"}},
  };
  const FlagSet flags = twoOptions();
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const FlagResult result = flags.parse(c.args);
    // A fatal assertion, because std::get on the wrong alternative would throw. It also ends the
    // whole test, so later rows do not run after such a failure.
    ASSERT_TRUE(std::holds_alternative<ParsedFlags>(result));
    const auto& parsed = std::get<ParsedFlags>(result);
    EXPECT_EQ(parsed.value("music"), c.music);
    EXPECT_EQ(parsed.value("listen"), c.listen);
    EXPECT_EQ(parsed.rest, c.rest);
  }
}

// The message names an option with a single dash however it was typed, while a syntax error
// repeats the argument unchanged. Both forms appear in the rows.
TEST(FlagSetTest, ErrorsGiveOneLineThenTheListingWithStatus2) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},  // the name without its value
      {{"-Music", "a"}, "flag provided but not defined: -Music"},  // names match exactly
      {{"-music"}, "flag needs an argument: -music"},
      {{"-music", "a", "--listen"}, "flag needs an argument: -listen"},
      {{"---music", "a"}, "bad flag syntax: ---music"},
      {{"-=a"}, "bad flag syntax: -=a"},
      {{"--=a"}, "bad flag syntax: --=a"},
      {{"-music", "a", "-nope", "-h"}, "flag provided but not defined: -nope"},  // first error ends it
  };
  const FlagSet flags = twoOptions();
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const FlagResult result = flags.parse(c.args);
    ASSERT_TRUE(std::holds_alternative<FlagStop>(result));
    const auto& stop = std::get<FlagStop>(result);
    EXPECT_EQ(stop.exitStatus, 2);
    // Comparing the whole text also proves that exactly one line feed separates the message from
    // the listing.
    EXPECT_EQ(stop.text, std::string(c.message) + "\n" + flags.usage());
  }
}

TEST(FlagSetTest, HelpRequestGivesTheListingWithStatus0) {
  const FlagSet flags = twoOptions();
  // "-help=yes" counts as a request because the name is split from its value before it is looked
  // up. In the last row "-h" returns at once, so the undefined "-nope" behind it is never
  // reported.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=yes"}, {"-music", "a", "-h", "-nope"}}) {
    SCOPED_TRACE(joined(args));
    const FlagResult result = flags.parse(args);
    ASSERT_TRUE(std::holds_alternative<FlagStop>(result));
    EXPECT_EQ(std::get<FlagStop>(result).exitStatus, 0);
    EXPECT_EQ(std::get<FlagStop>(result).text, flags.usage());
  }
  // As a value, or after the options have ended, "-h" is no help request.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-music", "-h"}, {"x", "-h"}, {"--", "-help"}}) {
    SCOPED_TRACE(joined(args));
    EXPECT_TRUE(std::holds_alternative<ParsedFlags>(flags.parse(args)));
  }
}

// Here "-h" takes the next word "x" as its value instead of producing the listing, because the
// registered name is found before the built-in help check.
TEST(FlagSetTest, RegisteredHelpNameIsAnOrdinaryOption) {
  FlagSet flags("prog");
  flags.add("h", "", "host");
  const FlagResult result = flags.parse(std::vector<std::string>{"-h", "x"});
  ASSERT_TRUE(std::holds_alternative<ParsedFlags>(result));
  EXPECT_EQ(std::get<ParsedFlags>(result).value("h"), "x");
}

// The options are added out of order to show that the listing sorts them. "alpha" has an empty
// default and "secret" has showDefault off, so neither line ends in a default.
TEST(FlagSetTest, UsageListsOptionsByNameWithShownDefaults) {
  FlagSet flags("./bin/pc-library");
  flags.add("zeta", "z\"q", "last one");
  flags.add("alpha", "", "empty default");
  flags.add("secret", "hidden", "not shown", /*showDefault=*/false);
  flags.add("beta", "C:\\Music", "a path");
  // The literal is escaped twice: the default C:\Music holds one backslash, quote() doubles it,
  // and the source text needs four to spell those two.
  EXPECT_EQ(flags.usage(),
            "Usage of ./bin/pc-library:\n"
            "  -alpha string\n"
            "    \tempty default\n"
            "  -beta string\n"
            "    \ta path (default \"C:\\\\Music\")\n"
            "  -secret string\n"
            "    \tnot shown\n"
            "  -zeta string\n"
            "    \tlast one (default \"z\\\"q\")\n");
}

// Raw strings spell the expected escapes just as they are printed. The printable UTF-8 row needs
// an ordinary literal instead, since its \xc3\xa9 must become real bytes on both sides.
TEST(QuoteTest, EscapesBackslashQuoteAndUnsafeBytes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"C:\\Users\\ann\\Music\\Lyravale", R"("C:\\Users\\ann\\Music\\Lyravale")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"Beyonc\xc3\xa9 \xe2\x99\xab", "\"Beyonc\xc3\xa9 \xe2\x99\xab\""},  // printable UTF-8 stays
      {"\xc2\x85", R"("\u0085")"},                                         // C1 control
      {"a\xff", R"("a\xff")"},                                             // not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},                                       // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                               // surrogate
      {"\xe2\x99", R"("\xe2\x99")"},                                       // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace lyravale::main
