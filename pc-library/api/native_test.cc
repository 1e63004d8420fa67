#include "pc-library/api/native.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace lyravale::api {
namespace {

using library::Track;

class NativeTest : public ::testing::Test {
 protected:
  void load(const std::vector<std::string>& rels) {
    std::vector<Track> tracks;
    for (const auto& rel : rels) tracks.push_back(Track::make(rel, "/m/" + rel, "audio/mpeg"));
    lib_.install(library::makeSnapshot(std::move(tracks)));
  }

  web::Reply call(void (*handler)(const NativeContext&, web::Reply&, const web::Request&), const std::string& target,
                  std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1:4535"}}) {
    web::Reply reply;
    handler(ctx_, reply, web::makeRequest("GET", target, std::move(headers)));
    reply.drainSource();  // the whole body, as the server sends it
    return reply;
  }

  // The titles of the track objects of a reply, in order.
  static std::vector<std::string> titles(const std::string& body) {
    std::vector<std::string> out;
    for (std::size_t pos = 0; (pos = body.find("\"title\":\"", pos)) != std::string::npos;) {
      pos += 9;
      out.push_back(body.substr(pos, body.find('"', pos) - pos));
    }
    return out;
  }

  library::Library lib_{"/m"};
  NativeContext ctx_{lib_, "p w&"};
};

TEST_F(NativeTest, PingBytes) {
  EXPECT_EQ(call(ping, "/api/ping").body, "{\"app\":\"lyravale-library\",\"ok\":true,\"tracks\":0}\n");
  load({"a.mp3", "b.mp3"});
  web::Reply r = call(ping, "/api/ping");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"app\":\"lyravale-library\",\"ok\":true,\"tracks\":2}\n");
  EXPECT_TRUE(r.headers.fields().empty());  // the server sniffs text/plain
}

TEST_F(NativeTest, EmptyLibraryListsAreEmptyArrays) {
  EXPECT_EQ(call(listTracks, "/api/tracks").body, "{\"tracks\":[]}\n");
  EXPECT_EQ(call(randomTracks, "/api/random").body, "{\"tracks\":[]}\n");
}

TEST_F(NativeTest, TrackObjectBytes) {
  load({"Art/Alb/01 - T<&>.mp3"});
  std::string id = library::trackID("Art/Alb/01 - T<&>.mp3");
  EXPECT_EQ(call(listTracks, "/api/tracks").body,
            "{\"tracks\":[{\"album\":\"Alb\",\"artist\":\"Art\",\"id\":\"library:" + id +
                "\",\"stream\":\"http://127.0.0.1:4535/api/stream/" + id +
                "?token=p+w%26\",\"title\":\"01 - T\\u003c\\u0026\\u003e\"}]}\n");
}

TEST_F(NativeTest, SearchText) {
  load({"Monday - Blue.mp3", "Monday Blue.mp3", "Rock/Heavy/ROCK.mp3", "Cafe/\xC3\x89t\xC3\xA9.mp3", "Top.mp3"});
  const struct {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"\xC3\x89t\xC3\xA9", "Blue", "Monday Blue", "ROCK", "Top"}},
      {"?q=%20%20&mood=%09", {"\xC3\x89t\xC3\xA9", "Blue", "Monday Blue", "ROCK", "Top"}},
      {"?q=blue&mood=monday", {"Blue"}},  // title Blue, artist Monday, across the joining blank
      {"?mood=+BLUE+", {"Blue", "Monday Blue"}},
      {"?q=rock", {"ROCK"}},
      {"?q=heavy", {"ROCK"}},          // the album is searched
      {"?q=%C3%A9", {"\xC3\x89t\xC3\xA9"}},  // é finds É
      {"?q=%C2%A0top%C2%85", {"Top"}},  // Unicode white space is trimmed
      {"?q=/", {"\xC3\x89t\xC3\xA9", "ROCK"}},  // the relative path is searched
      {"?q=.mp3", {"\xC3\x89t\xC3\xA9", "Blue", "Monday Blue", "ROCK", "Top"}},
      {"?q=blue+monday+x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(titles(call(listTracks, std::string("/api/tracks") + c.query).body), c.want);
  }
}

// The listing writes each byte that does not begin a valid UTF-8 sequence as U+FFFD,
// and the search lowers such a byte to U+FFFD on both sides, so searching for what
// the listing shows finds the track.
TEST_F(NativeTest, InvalidBytesSearchAsReplacementCharacter) {
  // ED A0 80 is how a name with an unpaired UTF-16 surrogate reaches the index on
  // Windows: three bytes, none of which begins a valid sequence.
  load({"Caf\xE9/Other.mp3", "Plain/Tune.mp3", "\xED\xA0\x80/Lone.mp3", "\xFF\xFE/Song.mp3"});
  const struct {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"?q=%EF%BF%BD", {"Other", "Lone", "Song"}},
      {"?q=%EF%BF%BD%EF%BF%BD", {"Lone", "Song"}},
      {"?q=%EF%BF%BD%EF%BF%BD%EF%BF%BD", {"Lone"}},
      {"?q=%FF", {"Other", "Lone", "Song"}},  // an invalid byte in the query is U+FFFD too
      {"?q=%FE%FF%2Fsong", {"Song"}},         // the relative path, lowered alike
      {"?q=CAF%EF%BF%BD%2Fother", {"Other"}},
      {"?q=%ED%A0%80", {"Lone"}},
      {"?q=%C3%A9", {}},  // a valid é is not the Latin-1 byte E9
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(titles(call(listTracks, std::string("/api/tracks") + c.query).body), c.want);
  }
}

// The search tests many positions at a time; compare it with a plain find over texts
// of every length near the block size, with matches at the start, the end, across
// block boundaries and in the overlapping last block.
TEST_F(NativeTest, SearchAgreesWithPlainFind) {
  std::mt19937 rng(7);
  std::set<std::string> names;
  while (names.size() < 400) {
    std::string name(rng() % 70, 'a');
    for (char& c : name) c = "abc"[rng() % 3];
    names.insert(name + ".mp3");
  }
  load({names.begin(), names.end()});
  const auto snapshot = lib_.current();
  std::vector<std::string> needles = {"a", "c", "ab", "ba", "cc", "abc", "aab", "cab", "abab", "acca", "b.mp3",
                                      "c.mp3", "my music", "abcabcabcabcabca", "aaaaaaaaaaaaaaaaaaaa", "z"};
  while (needles.size() < 60) {  // pieces of real texts, up to 40 bytes long
    const std::string text = snapshot->tracks[rng() % snapshot->tracks.size()].SearchText();
    const std::size_t len = 1 + rng() % std::min<std::size_t>(40, text.size());
    std::string_view piece = std::string_view(text).substr(rng() % (text.size() - len + 1), len);
    // The handler trims the search text, so a piece must not begin or end with a blank.
    if (piece.front() != ' ' && piece.back() != ' ') needles.emplace_back(piece);
  }
  for (const auto& needle : needles) {
    SCOPED_TRACE(needle);
    std::vector<std::string> want;
    for (const auto& t : snapshot->tracks) {
      if (t.SearchText().find(needle) != std::string_view::npos) want.emplace_back(t.Title());
    }
    std::string query;
    for (char c : needle) query += c == ' ' ? std::string("+") : std::string(1, c);
    EXPECT_EQ(titles(call(listTracks, "/api/tracks?q=" + query).body), want);
  }
}

TEST(RotationTest, StartsAtSecondsModuloCount) {
  const struct {
    int64_t seconds;
    std::size_t n;
    std::size_t start;
  } cases[] = {
      {1000000002, 5, 2}, {0, 7, 0}, {-1, 5, 4}, {-10, 5, 0}, {INT64_MIN, 3, 1}, {123, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(rotationStart(c.seconds, c.n), c.start);
  }
}

TEST_F(NativeTest, RandomWindowSlidesAndWraps) {
  std::vector<std::string> rels;
  for (int i = 0; i < 45; ++i) rels.push_back("t" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".mp3");
  load(rels);
  web::Reply r;
  const int64_t second = 45 * 1000 + 40;  // k = 40
  randomTracksAt(ctx_, r, web::makeRequest("GET", "/api/random", {{"Host", "h"}}), second);
  std::vector<std::string> want;
  for (int i = 40; i < 45; ++i) want.push_back("t" + std::to_string(i));
  for (int i = 0; i < 25; ++i) want.push_back("t" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  EXPECT_EQ(titles(r.body), want);

  load({"a.mp3", "b.mp3", "c.mp3", "d.mp3", "e.mp3"});
  web::Reply five;
  randomTracksAt(ctx_, five, web::makeRequest("GET", "/api/random"), 1000000002);
  EXPECT_EQ(titles(five.body), (std::vector<std::string>{"c", "d", "e", "a", "b"}));

  load({"only.mp3"});
  web::Reply one;
  randomTracksAt(ctx_, one, web::makeRequest("GET", "/api/random"), 1000000003);
  EXPECT_EQ(titles(one.body), (std::vector<std::string>{"only"}));
}

TEST(PublicBaseTest, Table) {
  const struct {
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* base;
  } cases[] = {
      {"/api/tracks", {{"Host", "127.0.0.1:4535"}}, "http://127.0.0.1:4535"},
      {"/api/tracks", {{"Host", "h"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "proxy"}}, "https://proxy"},
      {"/api/tracks", {{"x-forwarded-host", "a"}, {"X-Forwarded-Host", "b"}}, "http://a"},  // first value counts
      {"/api/tracks", {{"X-Forwarded-Proto", ""}, {"Host", "h"}}, "http://h"},
      {"/api/tracks", {}, "http://"},
      {"http://abs.example:81/api/tracks", {{"Host", "other"}}, "http://abs.example:81"},
      {"/api/tracks", {{"Host", " Odd<Host> "}}, "http:// Odd<Host> "},  // not validated or trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(publicBase(web::makeRequest("GET", c.target, c.headers)), c.base);
  }
}

}  // namespace
}  // namespace lyravale::api
