/*
 * Tests the packed storage of Headers through its public methods: lookup, replacing and removing,
 * long lengths and memory use. Most tests build a list with make, change it and compare the result
 * of listed, so that order, spelling and values are checked together.
 */
#include "pc-library/web/http.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lyravale::web {
namespace {

// The fields as "name=value" texts, in order.
std::vector<std::string> listed(const Headers& h) {
  // Copies the views into strings, so the result stays valid when the Headers is changed or
  // destroyed.
  std::vector<std::string> out;
  for (const Headers::Field f : h) out.push_back(std::string(f.name) + "=" + std::string(f.value));
  return out;
}

Headers make(std::vector<std::pair<std::string, std::string>> fields) {
  Headers h;
  // Uses add and not set, so that repeated names stay in the list as separate fields.
  for (const auto& [name, value] : fields) h.add(name, value);
  return h;
}

TEST(HeadersTest, LookupIgnoresCaseAndTakesFirstValue) {
  const Headers h = make({{"Accept", "a"}, {"X-Empty", ""}, {"accept", "b"}});
  EXPECT_EQ(h.find("ACCEPT"), "a");
  EXPECT_EQ(h.get("x-empty"), "");
  EXPECT_TRUE(h.has("X-EMPTY"));  // present with an empty value
  // A mere prefix of a stored name is no match.
  EXPECT_FALSE(h.has("Accep"));
  EXPECT_EQ(h.find("Range"), std::nullopt);
  EXPECT_EQ(h.get("Range"), "");
}

// Each row gives the fields before, one change and the fields expected after it. The changes are
// lambdas without captures, which convert to the plain function pointer. The 300-character values
// need a two-byte length, so replacing them also changes the size of the prefix.
TEST(HeadersTest, SetAndRemoveKeepOrder) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;
    void (*change)(Headers&);
    std::vector<std::string> after;
  } cases[] = {
      {"set appends a new name", {{"A", "1"}}, [](Headers& h) { h.set("B", "2"); }, {"A=1", "B=2"}},
      // The first old field's place is kept, later ones go, the new spelling wins.
      {"set replaces every value in place",
       {{"a", "1"}, {"B", "2"}, {"A", "3"}, {"C", "4"}, {"a", "5"}},
       [](Headers& h) { h.set("A", "new"); },
       {"A=new", "B=2", "C=4"}},
      {"set to a longer value", {{"A", "1"}, {"B", "2"}}, [](Headers& h) { h.set("a", std::string(300, 'x')); },
       {"a=" + std::string(300, 'x'), "B=2"}},
      {"set to a shorter value", {{"A", std::string(300, 'x')}, {"B", "2"}}, [](Headers& h) { h.set("A", ""); },
       {"A=", "B=2"}},
      {"remove every field of a name", {{"A", "1"}, {"B", "2"}, {"a", "3"}, {"C", "4"}},
       [](Headers& h) { h.remove("A"); }, {"B=2", "C=4"}},
      {"remove a missing name", {{"A", "1"}}, [](Headers& h) { h.remove("B"); }, {"A=1"}},
      {"remove the only field", {{"A", "1"}}, [](Headers& h) { h.remove("a"); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = make(c.before);
    c.change(h);
    EXPECT_EQ(listed(h), c.after);
    EXPECT_EQ(h.fields().size(), c.after.size());
  }
}

TEST(HeadersTest, LongNamesAndValuesSurvive) {
  // Lengths that need one, two and three bytes of length prefix.
  for (std::size_t n : {0u, 1u, 127u, 128u, 16383u, 16384u, 1u << 20}) {
    SCOPED_TRACE(n);
    // The name keeps at least one character, so the row for 0 tests an empty value only.
    const std::string name(n == 0 ? 1 : n, 'N');
    const std::string value(n, 'v');
    Headers h = make({{"Before", "b"}, {name, value}, {"After", "a"}});
    EXPECT_EQ(h.get(name), value);
    EXPECT_EQ(h.get("After"), "a");
    // Moves the long field down by the nine bytes of "Before" and its value, far less than its own
    // size, so the move overlaps itself.
    h.remove("Before");
    EXPECT_EQ(listed(h), (std::vector<std::string>{name + "=" + value, "After=a"}));
  }
}

TEST(HeadersTest, ManyTinyFieldsCostAboutTheirWireBytes) {
  // A header block of 1 MiB made of "a:" CR LF lines, four bytes each on the wire.
  constexpr std::size_t kFields = 260'000;
  Headers h;
  for (std::size_t i = 0; i < kFields; ++i) h.add("a", "");
  h.releaseSpareRoom();
  // A field takes three bytes here: a length, the "a" and a zero length. That makes 780,000 bytes,
  // and the limit of 2,080,000, twice the wire size, leaves room for spare capacity, which
  // storedBytes includes.
  EXPECT_LE(h.storedBytes(), 2 * 4 * kFields);
  EXPECT_EQ(h.fields().size(), kFields);
}

}  // namespace
}  // namespace lyravale::web
