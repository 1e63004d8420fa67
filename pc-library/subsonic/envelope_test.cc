/*
 * Checks the reply bodies of writeSS byte for byte in both forms, and the XML escaper with its
 * companion predicate on their own. Most tests build an envelope, send it through write() with a
 * request target whose query picks the form, and compare the result with fixed root and end texts
 * around an expected middle. The escaper tests skip the envelope and hold appendXmlText and
 * xmlUnchanged against each other. The tests share constants and helpers but no mutable state, so
 * they can run in any order.
 */
#include "pc-library/subsonic/envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pc-library/web/http.h"

namespace lyravale::subsonic {
namespace {

// A macro rather than a constant, so that it joins neighbouring string literals at compile time,
// as in "a" FFFD "b".
#define FFFD "\xEF\xBF\xBD"

// Spelled out instead of built from kSubsonicVersion and kSubsonicNamespace, so a change to either
// constant shows up here as a failing comparison.
constexpr std::string_view kXmlRoot =
    R"(<subsonic-response status="ok" version="1.16.1" xmlns="http://subsonic.org/restapi">)";
constexpr std::string_view kXmlEnd = "</subsonic-response>";
constexpr std::string_view kJsonRoot = R"({"subsonic-response":{"status":"ok","version":"1.16.1")";
// Closes the inner object and the outer one, then the line feed that only the JSON form ends with.
constexpr std::string_view kJsonEnd = "}}\n";

web::Reply write(const ssResp& resp, std::string_view target) {
  web::Reply reply;
  writeSS(reply, web::makeRequest("GET", target), resp);
  // For a non-empty song list writeSS installs a source instead of writing the body, so the songs
  // reach reply.body only through this call.
  reply.drainSource();  // the whole body, as the server sends it
  return reply;
}

// The fields view string literals, which live as long as the program, so lists made of these songs
// need no Owner. The empty album shows that an empty text still gets its attribute or member.
ssSong plainSong() {
  return ssSong{"f43bc512553930ec", "Song", "My Music", "", "mp3", "audio/mpeg", "Song.mp3", false};
}

// One song whose texts need every kind of escape and repair.
ssSong escapedSong() {
  return ssSong{
      "0123456789abcdef",
      "A&B <C> \"D\" 'E'\tF",
      "x\ny\rz\x01" "/\x7F",
      "",
      "mp3",
      "audio/mpeg",
      "Dir/\xE9t\xC3\xA9\xE2\x80\xA8\xEF\xBF\xBD.mp3",
      true,
  };
}

// Each case goes through both writers. Songs given as records are never marked plain by
// SongList::at, so the song cases here take the piece-by-piece branch of writeSong, where each
// text goes through the escaper.
TEST(WriteSSTest, BothFormsByteForByte) {
  const struct {
    const char* name;
    std::function<ssResp()> make;
    std::string xml;   // between the root tags
    std::string json;  // after "version", ahead of the closing braces
  } cases[] = {
      {"no child", [] { return ssResp{}; }, "", ""},
      {"caller's status and version are replaced",
       [] {
         ssResp r;
         r.Status = "failed";
         r.Version = "0.1";
         // Must not appear in either body: XML gets the fixed namespace, and JSON has no member
         // for it.
         r.XMLNS = "urn:x";
         return r;
       },
       "", ""},
      {"empty random list",
       [] {
         // The list's offset is noted but its size is 0, so writeSS writes the finished envelope
         // directly and sets no source.
         ssResp r;
         r.Random.emplace();
         return r;
       },
       "<randomSongs></randomSongs>", R"(,"randomSongs":{"song":[]})"},
      {"absent search list",
       [] {
         // With neither Song nor Tracks the JSON value is null. The XML is the same as for an
         // empty list, so only JSON tells the two apart.
         ssResp r;
         r.Search.emplace();
         return r;
       },
       "<searchResult3></searchResult3>", R"(,"searchResult3":{"song":null})"},
      {"empty search list",
       [] {
         ssResp r;
         r.Search.emplace().Song.emplace();
         return r;
       },
       "<searchResult3></searchResult3>", R"(,"searchResult3":{"song":[]})"},
      {"two songs",
       [] {
         // Two songs are the fewest that show the JSON separator: the comma goes ahead of each
         // song but the first.
         ssResp r;
         r.Random.emplace().Song = {plainSong(), plainSong()};
         return r;
       },
       R"(<randomSongs>)"
       R"(<song id="f43bc512553930ec" title="Song" artist="My Music" album="" suffix="mp3" contentType="audio/mpeg" path="Song.mp3" isDir="false"></song>)"
       R"(<song id="f43bc512553930ec" title="Song" artist="My Music" album="" suffix="mp3" contentType="audio/mpeg" path="Song.mp3" isDir="false"></song>)"
       R"(</randomSongs>)",
       R"(,"randomSongs":{"song":[)"
       R"({"id":"f43bc512553930ec","title":"Song","artist":"My Music","album":"","suffix":"mp3","contentType":"audio/mpeg","path":"Song.mp3","isDir":false},)"
       R"({"id":"f43bc512553930ec","title":"Song","artist":"My Music","album":"","suffix":"mp3","contentType":"audio/mpeg","path":"Song.mp3","isDir":false})"
       R"(]})"},
      {"song with every escape",
       [] {
         ssResp r;
         r.Search.emplace().Song.emplace().push_back(escapedSong());
         return r;
       },
       "<searchResult3><song id=\"0123456789abcdef\" title=\"A&amp;B &lt;C&gt; &#34;D&#34; &#39;E&#39;&#x9;F\""
       " artist=\"x&#xA;y&#xD;z" FFFD "/\x7F\" album=\"\" suffix=\"mp3\" contentType=\"audio/mpeg\""
       " path=\"Dir/" FFFD "t\xC3\xA9\xE2\x80\xA8\xEF\xBF\xBD.mp3\" isDir=\"true\"></song></searchResult3>",
       ",\"searchResult3\":{\"song\":[{\"id\":\"0123456789abcdef\","
       "\"title\":\"A\\u0026B \\u003cC\\u003e \\\"D\\\" 'E'\\tF\",\"artist\":\"x\\ny\\rz\\u0001/\x7F\","
       "\"album\":\"\",\"suffix\":\"mp3\",\"contentType\":\"audio/mpeg\","
       "\"path\":\"Dir/" FFFD "t\xC3\xA9\\u2028\xEF\xBF\xBD.mp3\",\"isDir\":true}]}"},
      {"folders",
       [] {
         ssResp r;
         // The negative ID covers the sign in both integer paths: quoted as an XML attribute, a
         // bare number in JSON.
         r.Folders = ssFolders{{ssFolder{1, "Lyravale"}, ssFolder{-7, "a\"b"}}};
         return r;
       },
       R"(<musicFolders><musicFolder id="1" name="Lyravale"></musicFolder>)"
       R"(<musicFolder id="-7" name="a&#34;b"></musicFolder></musicFolders>)",
       R"(,"musicFolders":{"musicFolder":[{"id":1,"name":"Lyravale"},{"id":-7,"name":"a\"b"}]})"},
      {"indexes",
       [] {
         ssResp r;
         // An index without artists still gets its element in XML and an empty array, not null, in
         // JSON. Artist IDs are strings, so "2" keeps its quotation marks where a folder ID would
         // not.
         r.Indexes = ssIdx{{ssIndex{"A", {}}, ssIndex{"M", {ssArtist{"folder", "Lyravale"}, ssArtist{"2", "<x>"}}}}};
         return r;
       },
       R"(<indexes><index name="A"></index><index name="M"><artist id="folder" name="Lyravale"></artist>)"
       R"(<artist id="2" name="&lt;x&gt;"></artist></index></indexes>)",
       R"(,"indexes":{"index":[{"name":"A","artist":[]},)"
       R"({"name":"M","artist":[{"id":"folder","name":"Lyravale"},{"id":"2","name":"\u003cx\u003e"}]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::Reply xml = write(c.make(), "/rest/x.view");
    // writeSS sets no status itself, so this is the one a new Reply starts with.
    EXPECT_EQ(xml.status, 200);
    EXPECT_EQ(xml.headers.get("Content-Type"), "text/xml");
    EXPECT_EQ(xml.body, std::string(kXmlRoot) + c.xml + std::string(kXmlEnd));

    web::Reply json = write(c.make(), "/rest/x.view?f=json");
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(json.body, std::string(kJsonRoot) + c.json + std::string(kJsonEnd));
  }
}

// Malformed input is replaced byte by byte, a well-formed but excluded character as a whole. In E2
// 82 61 no sequence starts at E2 or at 82, giving two U+FFFD and then "a", while EF BF BE is one
// valid sequence of three bytes and gives a single U+FFFD.
TEST(WriteSSTest, XmlAttributeRepairsTextOutsideTheCharacterRange) {
  const struct {
    // A view, so that the NUL case can carry its length of 1; built from a plain literal it would
    // be empty. Literals such as "a\x1F" "b" are split because a hex escape would otherwise take
    // in the following b as another digit.
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"\x01", FFFD},
      {"a\x1F" "b", "a" FFFD "b"},
      {std::string_view("\0", 1), FFFD},
      {"\xE9", FFFD},  // not UTF-8
      {"\xE2\x82" "a", FFFD FFFD "a"},  // truncated sequence, one per byte
      {"\xC0\xAF", FFFD FFFD},  // overlong
      {"\xED\xA0\x80", FFFD FFFD FFFD},  // encoded surrogate
      {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},  // above U+10FFFF
      {"\xEF\xBF\xBE\xEF\xBF\xBF", FFFD FFFD},  // U+FFFE and U+FFFF are outside XML
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD passes
      {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},  // U+D7FF, U+E000
      {"\xF0\x9F\x8E\xB5\xF4\x8F\xBF\xBF", "\xF0\x9F\x8E\xB5\xF4\x8F\xBF\xBF"},
      {"\xC2\x85\x7F/", "\xC2\x85\x7F/"},  // U+0085 and DEL are in range
      {"\t\n\r", "&#x9;&#xA;&#xD;"},
      // After eight or more plain bytes, where plain text is skipped by words.
      {"abcdefgh'abcdefgh\"abcdefgh<>&", "abcdefgh&#39;abcdefgh&#34;abcdefgh&lt;&gt;&amp;"},
      {"abcdefgh\x01" "abcdefgh\xE9" "abcdefgh\xEF\xBF\xBF", "abcdefgh" FFFD "abcdefgh" FFFD "abcdefgh" FFFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    ssResp r;
    // A folder name is a short way to the escaper, since it is written as one attribute with no
    // song list involved.
    r.Folders = ssFolders{{ssFolder{1, std::string(c.in)}}};
    EXPECT_EQ(write(r, "/rest/x.view").body, std::string(kXmlRoot) + R"(<musicFolders><musicFolder id="1" name=")" +
                                                 std::string(c.want) + R"("></musicFolder></musicFolders>)" +
                                                 std::string(kXmlEnd));
  }
}

TEST(XmlTextTest, UnchangedExactlyWhenTheEscaperCopiesTheText) {
  // The first five entries must stay texts that need no escape, because the loop below draws
  // mostly from them. Neighbouring pieces may combine: C3 followed by 80 is a valid character, so
  // the expected answer depends on the whole text and not on its pieces.
  const std::vector<std::string> pieces = {
      "a", "Zo\xC3\xAB", " ", "abcdefghijklmnop", "0123456", "&", "\"", "'", "<", ">", "\\", "\x7F", "\x1F",
      "\t", "\n", "\xE2\x80\xA8", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xEF\xBF\xBD", "\xC3", "\x80",
      "\xED\xA0\x80", "\xF0\x9F\x8E\xB5", "\xF4\x90\x80\x80",
  };
  // The fixed seed, and plain remainders instead of library distributions, give the same texts on
  // every run and platform.
  std::mt19937 rng(5);
  for (int k = 0; k < 5000; ++k) {
    std::string t;
    const std::size_t n = rng() % 12;
    // Three draws in four take one of the five plain pieces, so that wholly unchanged texts turn
    // up often enough to test the true answer too.
    for (std::size_t i = 0; i < n; ++i) t += pieces[rng() % 4 == 0 ? rng() % pieces.size() : rng() % 5];
    SCOPED_TRACE(testing::PrintToString(t));
    std::string out;
    appendXmlText(out, t);
    EXPECT_EQ(xmlUnchanged(t), out == t);
  }
  for (std::string_view special : {"\"", "'", "&", "<", ">", "\x01", "\x80", "\xEF\xBF\xBF"}) {
    // Moves the special text through every position, so it meets each offset within an eight-byte
    // word, the bytes left after the last full word, and, for EF BF BF at 6, the border between
    // two words.
    for (std::size_t at = 0; at <= 40; ++at) {
      std::string t(40, 'x');
      t.insert(at, special);
      SCOPED_TRACE(testing::PrintToString(t));
      std::string out;
      appendXmlText(out, t);
      // Checked apart from the predicate: if both functions missed a special byte they would still
      // agree with each other.
      EXPECT_NE(out, t);
      EXPECT_FALSE(xmlUnchanged(t));
    }
  }
}

// The comparison is exact and case-sensitive, so a value that merely begins with json, such as
// jsonp, falls back to XML, as does a missing or empty one.
TEST(WriteSSTest, OnlyTheFirstFExactlyJsonSelectsJson) {
  const struct {
    const char* target;
    bool json;
  } cases[] = {
      {"/rest/ping.view?f=json", true},
      {"/rest/ping.view?u=x&f=json&v=1.16.1", true},
      {"/rest/ping.view?f=%6Ason", true},  // decoded before comparing
      {"/rest/ping.view?f=json&f=xml", true},
      {"/rest/ping.view?f=xml&f=json", false},
      {"/rest/ping.view?f=JSON", false},
      {"/rest/ping.view?f=Json", false},
      {"/rest/ping.view?f=xml", false},
      {"/rest/ping.view?f=jsonp&callback=cb", false},
      {"/rest/ping.view?f=json+", false},
      {"/rest/ping.view?f=", false},
      {"/rest/ping.view?f", false},
      {"/rest/ping.view", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    web::Reply reply = write(ssResp{}, c.target);
    if (c.json) {
      EXPECT_EQ(reply.headers.get("Content-Type"), "application/json");
      EXPECT_EQ(reply.body, std::string(kJsonRoot) + std::string(kJsonEnd));
    } else {
      EXPECT_EQ(reply.headers.get("Content-Type"), "text/xml");
      EXPECT_EQ(reply.body, std::string(kXmlRoot) + std::string(kXmlEnd));
    }
  }
}

TEST(WriteSSTest, ReplacesEarlierContentTypeAndKeepsOtherHeaders) {
  for (const char* target : {"/rest/ping.view", "/rest/ping.view?f=json"}) {
    SCOPED_TRACE(target);
    web::Reply reply;
    reply.headers.set("Access-Control-Allow-Origin", "https://example.test");
    // The lower-case name must match the Content-Type that writeSS sets. If names were compared by
    // case, a third field would appear and the count below would fail.
    reply.headers.set("content-type", "text/plain");
    writeSS(reply, web::makeRequest("GET", target), ssResp{});
    ASSERT_EQ(reply.headers.fields().size(), 2u);
    EXPECT_EQ(reply.headers.get("Access-Control-Allow-Origin"), "https://example.test");
    EXPECT_NE(reply.headers.get("Content-Type"), "text/plain");
  }
}

#undef FFFD

}  // namespace
}  // namespace lyravale::subsonic
