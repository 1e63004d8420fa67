#include "pc-library/media/lyrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lyravale::media {
namespace {

constexpr const char* kFFFD = "\xEF\xBF\xBD";

using Timed = std::vector<std::pair<int64_t, std::string>>;

Timed timed(const Lyrics& l) {
  Timed out;
  for (const auto& line : l.lines) out.emplace_back(line.startMs, line.text);
  return out;
}

std::vector<std::string> texts(const Lyrics& l) {
  std::vector<std::string> out;
  for (const auto& line : l.lines) out.push_back(line.text);
  return out;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `text` as UTF-16 bytes with a byte-order mark.
std::string utf16(std::u16string_view text, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t u : text) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

TEST(LyricsParseTest, PlainTextKeepsItsLines) {
  const std::string r = kFFFD;
  const struct {
    std::string in;
    std::vector<std::string> lines;
  } cases[] = {
      {"One\nTwo", {"One", "Two"}},
      {"One\r\nTwo\r\n", {"One", "Two"}},
      {"One\rTwo\r", {"One", "Two"}},
      {"One\r\n\r\nTwo", {"One", "", "Two"}},
      {"\n \n\t\nOne\n\n  Two  \n \n\n", {"One", "", "  Two  "}},  // empty ends dropped, the rest as it is
      {"", {}},
      {"\n\r\n  \n", {}},
      {"\xEF\xBB\xBFHello", {"Hello"}},
      {"caf\xC3\xA9 \xFF!", {"caf\xC3\xA9 " + r + "!"}},
      {"\xC3\n\xE2\x82", {r, r + r}},                     // a sequence cut by the line end
      {"[Chorus]\nLa la", {"[Chorus]", "La la"}},         // brackets that are no stamp stay
      {"Hello [00:12.00] world", {"Hello [00:12.00] world"}},  // a stamp only counts at the start
      {"[00:75.00]Odd", {"[00:75.00]Odd"}},               // not a stamp, so not synced
      {"<00:01.00>Word", {"<00:01.00>Word"}},             // word stamps stay in plain text
      {"[ar:Someone]\n\nLine", {"Line"}},                  // tags are read, not kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const Lyrics l = parseLyrics(c.in);
    EXPECT_FALSE(l.synced);
    EXPECT_EQ(texts(l), c.lines);
    for (const auto& line : l.lines) EXPECT_EQ(line.startMs, 0);
  }
}

TEST(LyricsParseTest, StampsGiveTimedLinesInOrder) {
  const struct {
    std::string in;
    Timed lines;
  } cases[] = {
      {"[00:12.00]Hello\n[00:15.50]World", {{12000, "Hello"}, {15500, "World"}}},
      {"[01:02]A", {{62000, "A"}}},
      {"[01:02.3]A", {{62300, "A"}}},
      {"[01:02.34]A", {{62340, "A"}}},
      {"[01:02.345]A", {{62345, "A"}}},
      {"[01:02:34]A", {{62340, "A"}}},
      {"[0:05.00]A", {{5000, "A"}}},
      {"[123:00.00]A", {{7380000, "A"}}},
      {"[999999:59.999]End", {{59999999999, "End"}}},  // the largest stamp read
      {"[00:12.00][01:30.50]Chorus\n[00:20.00]Verse", {{12000, "Chorus"}, {20000, "Verse"}, {90500, "Chorus"}}},
      {"[00:01.00] [00:02.00]\tTwo", {{1000, "Two"}, {2000, "Two"}}},  // blanks between stamps
      {"[00:10.00]B\n[00:05.00]A\n[00:10.00]C", {{5000, "A"}, {10000, "B"}, {10000, "C"}}},  // stable
      {"Intro\n[00:01.00]One\n[Chorus]\n\n[00:02.00]Two", {{1000, "One"}, {2000, "Two"}}},  // unstamped dropped
      {"[00:01.00]One\n[00:04.00]\n", {{1000, "One"}, {4000, ""}}},  // an empty timed line clears the display
      {"  [00:01.00]  Spaced out \t", {{1000, "Spaced out"}}},
      {"[00:01.00]One\r\n[00:02.00]Two\r\n", {{1000, "One"}, {2000, "Two"}}},
      {"\xEF\xBB\xBF[00:01.00]Bom", {{1000, "Bom"}}},
      {"[00:01.00]<00:01.00>Hello <00:01.50>world<00:02.00>", {{1000, "Hello world"}}},
      {"[00:01.00]a < b <i>c</i> <00:1.00>d", {{1000, "a < b <i>c</i> <00:1.00>d"}}},  // no word stamps here
      {"[00:01.00]\xFF" "x", {{1000, std::string(kFFFD) + "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const Lyrics l = parseLyrics(c.in);
    EXPECT_TRUE(l.synced);
    EXPECT_EQ(timed(l), c.lines);
  }
}

TEST(LyricsParseTest, OddStampsAreText) {
  // Each odd stamp leaves its line as text, which a synced text drops.
  const char* odd[] = {
      "[00:60.00]Sixty seconds",
      "[-00:01.00]Negative",
      "[00:-1.00]Negative seconds",
      "[1234567:00.00]Seven minute digits",
      "[99999999999999999999:00.00]Beyond any integer",
      "[00:02.00Unclosed",
      "[00:02.00",
      "[00:03.1234]Four fraction digits",
      "[00:04.]Dot without fraction",
      "[:05.00]No minutes",
      "[00:5.00]One second digit",
      "[00]No seconds",
      "[00:05.00)Wrong bracket",
      "[ 00:05.00]Blank inside",
  };
  std::string text = "[00:01.00]Good\n";
  for (const char* line : odd) {
    SCOPED_TRACE(line);
    text += line;
    text += '\n';
    const Lyrics alone = parseLyrics(line);
    EXPECT_FALSE(alone.synced);
    EXPECT_EQ(texts(alone), std::vector<std::string>{line});
  }
  const Lyrics l = parseLyrics(text);
  EXPECT_TRUE(l.synced);
  EXPECT_EQ(timed(l), (Timed{{1000, "Good"}}));
}

TEST(LyricsParseTest, TagsFillTheFieldsAndAreNotLines) {
  const Lyrics l = parseLyrics(
      "[ar: The Artist ]\n[ti:Song [Live]]\n[al:Album]\n[LA:en]\n[length:03:20]\n[by:someone]\n"
      "[re:tool]\n[ve:1.0]\n[#:a comment]\n[00:01.00]One\n[xx:unknown]\n");
  EXPECT_TRUE(l.synced);
  EXPECT_EQ(l.artist, "The Artist");
  EXPECT_EQ(l.title, "Song [Live]");
  EXPECT_EQ(l.lang, "en");
  EXPECT_EQ(l.offsetMs, 0);
  EXPECT_EQ(timed(l), (Timed{{1000, "One"}}));

  const Lyrics bad = parseLyrics("[ar:\xC3(]\n[00:01.00]x");
  EXPECT_EQ(bad.artist, std::string(kFFFD) + "(");
}

TEST(LyricsParseTest, OffsetMovesEveryLineEarlierAndClampsAtZero) {
  constexpr int64_t kMaxStamp = 59999999999;
  const struct {
    const char* offset;
    int64_t offsetMs;
    int64_t first, second;  // of the stamps 00:02.00 and 00:10.00
  } cases[] = {
      {"+500", 500, 1500, 9500},
      {"500", 500, 1500, 9500},
      {" -250 ", -250, 2250, 10250},
      {"+5000", 5000, 0, 5000},  // clamped at 0
      {"0", 0, 2000, 10000},
      {"abc", 0, 2000, 10000},   // not a number: ignored
      {"+", 0, 2000, 10000},
      {"12ms", 0, 2000, 10000},
      {"99999999999999999999999999", kMaxStamp, 0, 0},
      {"-99999999999999999999999999", -kMaxStamp, 2000 + kMaxStamp, 10000 + kMaxStamp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    // The tag comes after the lines it moves.
    const Lyrics l = parseLyrics(std::string("[00:10.00]B\n[00:02.00]A\n[offset:") + c.offset + "]\n");
    EXPECT_EQ(l.offsetMs, c.offsetMs);
    EXPECT_EQ(timed(l), (Timed{{c.first, "A"}, {c.second, "B"}}));
  }
}

TEST(LyricsParseTest, Utf16WithByteOrderMarkIsDecoded) {
  const std::string r = kFFFD;
  const std::u16string text = u"[ti:Caf\u00e9]\r\n[00:01.00]H\u00e9 \U0001F600\r\n[00:02.00]\u6771\u4eac";
  const Timed want = {{1000, "H\xC3\xA9 \xF0\x9F\x98\x80"}, {2000, "\xE6\x9D\xB1\xE4\xBA\xAC"}};
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
    const Lyrics l = parseLyrics(utf16(text, bigEndian));
    EXPECT_TRUE(l.synced);
    EXPECT_EQ(l.title, "Caf\xC3\xA9");
    EXPECT_EQ(timed(l), want);
  }
  // Unpaired surrogates and an odd last byte become U+FFFD.
  const std::u16string broken = {u'a', 0xD800, u'b', 0xDC00, u'c', 0xD83D};
  EXPECT_EQ(texts(parseLyrics(utf16(broken, false) + "x")), (std::vector<std::string>{"a" + r + "b" + r + "c" + r + r}));
}

TEST(LyricsParseTest, KeepsAtMostTheLimits) {
  const Lyrics manyStamps = parseLyrics(repeat("[00:00.01]", kMaxLyricsLines + 500) + "x\n[00:00.00]First");
  EXPECT_TRUE(manyStamps.synced);
  ASSERT_EQ(manyStamps.lines.size(), kMaxLyricsLines);
  EXPECT_EQ(manyStamps.lines.front().text, "x");  // the cap is reached before the later line

  const Lyrics manyLines = parseLyrics(repeat("line\n", kMaxLyricsLines + 500));
  EXPECT_FALSE(manyLines.synced);
  EXPECT_EQ(manyLines.lines.size(), kMaxLyricsLines);

  const Lyrics manyTimed = parseLyrics(repeat("[00:01]a\n", kMaxLyricsLines * 2));
  EXPECT_EQ(manyTimed.lines.size(), kMaxLyricsLines);

  // A long text under a thousand stamps is kept only as often as the text limit allows.
  const std::string longText(100000, 'a');
  const Lyrics repeated = parseLyrics(repeat("[00:01]", 1000) + longText + "\n[00:00]After");
  EXPECT_EQ(repeated.lines.size(), kMaxLyricsTextBytes / longText.size());
  for (const auto& line : repeated.lines) EXPECT_EQ(line.text, longText);

  const Lyrics longPlain = parseLyrics(repeat(longText + "\n", 50));
  EXPECT_EQ(longPlain.lines.size(), kMaxLyricsTextBytes / longText.size());
}

TEST(LyricsParseTest, PathologicalTextsStayValid) {
  // Long runs of stamp-like bytes, open brackets and broken sequences: the result
  // must be valid lines without line breaks.
  const std::string inputs[] = {
      repeat("[", 1u << 16),
      repeat("[00:0", 1u << 14),
      repeat("[00:01.00]<", 1u << 13),
      repeat("<00:01.00", 1u << 13),
      "[00:01.00]" + repeat("\xF0\x9F", 1u << 12) + "\r\r\n\n",
      "\xFF\xFE\x00",
      "\xFE\xFF",
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(testing::PrintToString(in.substr(0, 24)));
    const Lyrics l = parseLyrics(in);
    for (const auto& line : l.lines) {
      EXPECT_EQ(line.text.find_first_of("\r\n"), std::string::npos);
      EXPECT_GE(line.startMs, 0);
    }
  }
}

}  // namespace
}  // namespace lyravale::media
