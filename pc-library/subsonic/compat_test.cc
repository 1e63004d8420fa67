#include "pc-library/subsonic/compat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "pc-library/library/temp_tree.h"
#include "pc-library/library/track.h"
#include "pc-library/store/store.h"
#include "pc-library/subsonic/md5.h"
#include "pc-library/version.h"
#include "pc-library/web/http.h"
#include "pc-library/web/server.h"

namespace lyravale::subsonic {
namespace {

constexpr std::string_view kPass = "pw";
// The p value must stay equal to kPass, which the fixture gives to the handler; change one without
// the other and the calls built from kAuth fail to log in.
constexpr std::string_view kAuth = "u=ann&p=pw&v=1.16.1&c=test";

// Every value of attribute `name` in the XML elements named `element`, in order.
std::vector<std::string> attrs(const std::string& xml, std::string_view element, std::string_view name) {
  std::vector<std::string> out;
  // The closing space keeps longer element names out: "<album " does not match "<albumList2>". It
  // also means that an element without attributes is not found.
  const std::string open = "<" + std::string(element) + " ";
  // The leading space makes the attribute name match whole, so asking for "name" does not stop
  // inside "username".
  const std::string key = " " + std::string(name) + "=\"";
  for (std::size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
    const std::size_t tagEnd = xml.find('>', at);
    const std::size_t k = xml.find(key, at);
    // The search for the attribute does not stop at the end of the tag. A hit beyond tagEnd
    // belongs to a later element, so this element lacks the attribute and adds nothing; the result
    // can therefore be shorter than the number of elements.
    if (k == std::string::npos || k > tagEnd) continue;
    const std::size_t from = k + key.size();
    // The value is copied as it stands in the XML, entities included, so expected strings must be
    // written escaped, such as "&amp;" for "&".
    out.push_back(xml.substr(from, xml.find('"', from) - from));
  }
  return out;
}

// The error code of a failed XML envelope, or -1 when the status is ok.
int errorCode(const web::Reply& r) {
  if (r.body.find("status=\"ok\"") != std::string::npos) return -1;
  const auto codes = attrs(r.body, "error", "code");
  // -2 marks a reply that is neither ok nor carries an error code. It has to differ from 0, which
  // is a real code that many cases below expect.
  return codes.empty() ? -2 : std::stoi(codes[0]);
}

// Gives each test a fresh tree, library and handler, so a test may delete files without disturbing
// the others. Tests call the handler directly through get and call; no server parsing is involved
// here.
class CompatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.ok());
    // The files have to exist before scan, which is what puts them in the index. The ASSERT forms
    // stop the test here if the tree is incomplete, because later checks compare against
    // kFiles.size().
    for (const auto& [rel, bytes] : kFiles) ASSERT_TRUE(tree_.file(rel, bytes));
    lib_.scan();
    ASSERT_EQ(lib_.current()->tracks.size(), kFiles.size());
  }

  // Adds no credentials, so a test can leave them out or send wrong ones; the target must hold the
  // whole path and query, already percent-encoded.
  web::Reply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    web::Reply reply;
    api_.handle(reply, web::makeRequest("GET", target, std::move(headers)));
    return reply;
  }
  // `method` with kAuth and `query`, in XML.
  web::Reply call(std::string_view method, std::string_view query = "") {
    std::string target = "/rest/" + std::string(method) + "?" + std::string(kAuth);
    // The credentials come first and the extra query is joined with "&", so `query` is given
    // without a leading "?" and must be percent-encoded where needed.
    if (!query.empty()) target += "&" + std::string(query);
    return get(target);
  }
  std::string trackID(std::string_view rel) const { return library::trackID(rel); }

  // Paths read as artist/album/song, which gives three artists (Amy, Loose, Zed), four albums and
  // six songs. The file at the root takes its artist from the name before " - " and falls into the
  // placeholder album kNoAlbum. The contents are not real audio; their lengths matter for the size
  // and range checks.
  const std::map<std::string, std::string> kFiles = {
      {"Zed/Alpha/01 - One.mp3", std::string(1000, 'a')},
      {"Zed/Alpha/02 - Two.flac", std::string(500, 'b')},
      {"Zed/Beta/01 - Three.ogg", "ccc"},
      {"Amy/Gold/Song & 'Dance'.m4a", "dd"},  // names that Windows allows too
      {"Amy/Gold/Zed Song.mp3", "e"},
      {"Loose - Tune.MP3", "ffff"},
  };
  // The order of these members matters: lib_ is built from the root of tree_, and api_ keeps a
  // reference to lib_. Members are destroyed in reverse, so the handler goes first and the tree
  // last.
  library::test::TempTree tree_;
  library::Library lib_{tree_.root()};
  CompatApi api_{lib_, std::string(kPass)};
};

TEST_F(CompatTest, MethodsAnswerWithAndWithoutViewByGetAndPost) {
  for (std::string_view method : {"ping", "getLicense", "getMusicFolders", "getIndexes", "getArtists",
                                  "getGenres", "getScanStatus", "getUser", "search3"}) {
    SCOPED_TRACE(method);
    const web::Reply bare = call(method);
    EXPECT_EQ(errorCode(bare), -1) << bare.body;
    const web::Reply view = call(std::string(method) + ".view");
    // getIndexes carries the time its tables were built, the same for both.
    EXPECT_EQ(view.body, bare.body);

    web::Request post = web::makeRequest("POST", "/rest/" + std::string(method),
                                         {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"},
                                          {"Content-Length", "40"}});
    // The request goes straight to the handler, so the test fills formBody itself, as the server
    // does for a real form POST. The target has no query, so the credentials can come from the
    // body alone.
    post.formBody = std::string(kAuth);
    web::Reply posted;
    api_.handle(posted, post);
    EXPECT_EQ(posted.body, bare.body);
  }
}

TEST_F(CompatTest, EveryFailureIsAnEnvelopeOverHttp200) {
  const std::string track = trackID("Zed/Alpha/01 - One.mp3");
  const std::string album = albumID("Zed", "Alpha");
  const std::string artist = artistID("Zed");
  // Each target breaks one thing. In these cases 10 answers a missing or empty parameter, 40 a
  // wrong password, 43 an API key sent together with a user name, 70 an unknown method or an ID of
  // the wrong kind, and 0 a malformed value or an action the server does not offer. An offset of
  // 99999999999 does not fit in 32 bits and is refused rather than cut down.
  const struct {
    std::string target;
    int code;
  } cases[] = {
      {"/rest/ping", 10},
      {"/rest/ping.view?u=ann&p=nope", 40},
      {"/rest/ping.view?u=ann&p=enc:7", 40},
      {"/rest/ping.view?apiKey=pw&u=ann", 43},
      {"/rest/nosuchMethod?" + std::string(kAuth), 70},
      {"/rest/?" + std::string(kAuth), 70},
      {"/rest/ping.view.view?" + std::string(kAuth), 70},  // one ".view" only
      {"/rest/Ping?" + std::string(kAuth), 70},            // method names keep their case
      {"/rest/getAlbum?id=" + track + "&" + std::string(kAuth), 70},   // a track ID given to getAlbum
      {"/rest/getAlbum?id=" + artist + "&" + std::string(kAuth), 70},  // an artist ID given to getAlbum
      {"/rest/getArtist?id=" + album + "&" + std::string(kAuth), 70},
      {"/rest/getSong?id=" + album + "&" + std::string(kAuth), 70},
      {"/rest/getMusicDirectory?id=" + track + "&" + std::string(kAuth), 70},
      {"/rest/getAlbum?" + std::string(kAuth), 10},
      {"/rest/getSong?id=&" + std::string(kAuth), 10},
      {"/rest/getAlbumList2?" + std::string(kAuth), 10},
      {"/rest/getAlbumList2?type=best&" + std::string(kAuth), 0},
      {"/rest/getAlbumList2?type=byYear&" + std::string(kAuth), 10},
      {"/rest/getAlbumList2?type=byYear&fromYear=x&toYear=1&" + std::string(kAuth), 0},
      {"/rest/getAlbumList2?type=byGenre&" + std::string(kAuth), 10},
      {"/rest/getAlbumList2?type=newest&size=-1&" + std::string(kAuth), 0},
      {"/rest/getAlbumList2?type=newest&size=abc&" + std::string(kAuth), 0},
      {"/rest/getAlbumList2?type=newest&offset=99999999999&" + std::string(kAuth), 0},
      {"/rest/getAlbumList2?type=newest&musicFolderId=2&" + std::string(kAuth), 70},
      {"/rest/getRandomSongs?size=1e3&" + std::string(kAuth), 0},
      {"/rest/search3?query=a&songCount=-5&" + std::string(kAuth), 0},
      {"/rest/search3?query=a&query=b&" + std::string(kAuth), 0},  // duplicated with different values
      {"/rest/getSong?id=" + track + "&id=" + album + "&" + std::string(kAuth), 0},
      {"/rest/stream?" + std::string(kAuth), 10},
      {"/rest/stream?id=0123456789abcdef&" + std::string(kAuth), 70},
      {"/rest/download?id=" + album + "&" + std::string(kAuth), 70},
      {"/rest/star?id=" + track + "&" + std::string(kAuth), 0},
      {"/rest/setRating?id=" + track + "&rating=5&" + std::string(kAuth), 0},
      {"/rest/createPlaylist?name=x&" + std::string(kAuth), 0},
      {"/rest/savePlayQueue?id=" + track + "&" + std::string(kAuth), 0},
      {"/rest/getPlaylist?id=1&" + std::string(kAuth), 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const web::Reply r = get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), "text/xml");
    EXPECT_EQ(errorCode(r), c.code) << r.body;
    // Exactly one message is wanted, so a failure that wrote two error elements, or one without a
    // text, would be caught.
    EXPECT_EQ(attrs(r.body, "error", "message").size(), 1u);
  }
}

TEST_F(CompatTest, FailureMessagesSayWhatIsWrong) {
  EXPECT_EQ(attrs(call("nosuchMethod").body, "error", "message"),
            std::vector<std::string>{"method &#34;nosuchMethod&#34; is not supported by this server"});
  EXPECT_NE(call("star").body.find("keeps no stars"), std::string::npos);
  const web::Reply json = get("/rest/ping?u=ann&p=nope&f=json");
  EXPECT_EQ(json.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(json.body,
            R"({"subsonic-response":{"status":"failed","version":"1.16.1","type":"lyravale","serverVersion":")"
            LYRAVALE_VERSION R"(",)"
            R"("openSubsonic":true,"error":{"code":40,"message":"wrong username or password"}}})"
            "\n");
}

TEST_F(CompatTest, ExtensionsNeedNoCredentialsButCoverArtDoes) {
  const web::Reply ext = get("/rest/getOpenSubsonicExtensions?f=json");
  EXPECT_EQ(ext.body,
            R"({"subsonic-response":{"status":"ok","version":"1.16.1","type":"lyravale","serverVersion":")"
            LYRAVALE_VERSION R"(",)"
            R"("openSubsonic":true,"openSubsonicExtensions":[{"name":"apiKeyAuthentication","versions":[1]},)"
            R"({"name":"formPost","versions":[1]},{"name":"songLyrics","versions":[1]}]}})"
            "\n");
  EXPECT_EQ(get("/rest/getOpenSubsonicExtensions.view?u=x&p=wrong").status, 200);
  // Pictures are the library's content: they need the passcode like the rest.
  EXPECT_EQ(errorCode(get("/rest/getCoverArt?id=al-0000000000000000")), 10);
  EXPECT_EQ(errorCode(call("getCoverArt", "id=al-0000000000000000")), 70);
  const web::Reply avatar = get("/rest/getAvatar?username=ann");
  EXPECT_EQ(avatar.status, 404);
  EXPECT_EQ(avatar.body, "404 page not found\n");
}

TEST_F(CompatTest, SongRecordsCarryTheSchemaFieldsInOrder) {
  const std::string id = trackID("Zed/Alpha/01 - One.mp3");
  const std::string album = albumID("Zed", "Alpha");
  const web::Reply r = call("getSong", "id=" + id);
  // The start tag is matched as one string, so a changed attribute order fails as well as a wrong
  // value. The size is the 1000 bytes written by the fixture, and the title is the file name
  // without its extension.
  EXPECT_NE(r.body.find("<song id=\"" + id + "\" parent=\"" + album +
                        "\" isDir=\"false\" title=\"01 - One\" album=\"Alpha\" artist=\"Zed\" size=\"1000\" "
                        "contentType=\"audio/mpeg\" suffix=\"mp3\" path=\"Zed/Alpha/01 - One.mp3\" albumId=\"" +
                        album + "\" artistId=\"" + artistID("Zed") + "\" type=\"music\"></song>"),
            std::string::npos)
      << r.body;
  // A file removed since the scan has no size, and the record is otherwise whole.
  std::filesystem::remove(library::test::fsPath(tree_.path("Loose - Tune.MP3")));
  const web::Reply gone = call("getSong", "id=" + trackID("Loose - Tune.MP3"));
  EXPECT_EQ(gone.body.find(" size="), std::string::npos);
  // The file is named with ".MP3", so this also checks that the suffix is given in lower case.
  EXPECT_EQ(attrs(gone.body, "song", "suffix"), std::vector<std::string>{"mp3"});
}

TEST_F(CompatTest, FoldersLeadFromArtistsToSongs) {
  // Walks down as a folder-based player does, taking each ID from the reply before it, so the IDs
  // handed out must be accepted by the next call.
  const std::string indexes = call("getIndexes").body;
  EXPECT_EQ(attrs(indexes, "index", "name"), (std::vector<std::string>{"A", "L", "Z"}));
  const std::vector<std::string> artists = attrs(indexes, "artist", "id");
  // Must be an ASSERT: artists[2] is read below, and an EXPECT would go on and read past the end
  // of a shorter list.
  ASSERT_EQ(artists.size(), 3u);
  EXPECT_EQ(artists[2], artistID("Zed"));

  const std::string zed = call("getMusicDirectory", "id=" + artists[2]).body;
  EXPECT_EQ(attrs(zed, "directory", "name"), std::vector<std::string>{"Zed"});
  EXPECT_EQ(attrs(zed, "child", "title"), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(attrs(zed, "child", "isDir"), (std::vector<std::string>{"true", "true"}));
  EXPECT_EQ(attrs(zed, "child", "parent"), (std::vector<std::string>{artists[2], artists[2]}));

  const std::string alpha = call("getMusicDirectory", "id=" + attrs(zed, "child", "id")[0]).body;
  // The parent of the album folder is the artist it was reached from, which lets a player go back
  // up.
  EXPECT_EQ(attrs(alpha, "directory", "parent"), std::vector<std::string>{artists[2]});
  EXPECT_EQ(attrs(alpha, "child", "title"), (std::vector<std::string>{"01 - One", "02 - Two"}));
  EXPECT_EQ(attrs(alpha, "child", "isDir"), (std::vector<std::string>{"false", "false"}));
}

TEST_F(CompatTest, TagsLeadFromArtistsToSongs) {
  const std::string artists = call("getArtists", "f=xml").body;
  EXPECT_EQ(attrs(artists, "artist", "name"), (std::vector<std::string>{"Amy", "Loose", "Zed"}));
  // Zed has Alpha and Beta. Loose counts one album although its song lies in no album folder,
  // because the placeholder album is counted like the others.
  EXPECT_EQ(attrs(artists, "artist", "albumCount"), (std::vector<std::string>{"1", "1", "2"}));
  const std::string zed = call("getArtist", "id=" + artistID("Zed")).body;
  EXPECT_EQ(attrs(zed, "album", "name"), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(attrs(zed, "album", "songCount"), (std::vector<std::string>{"2", "1"}));
  const std::string gold = call("getAlbum", "id=" + albumID("Amy", "Gold")).body;
  EXPECT_EQ(attrs(gold, "song", "title"), (std::vector<std::string>{"Song &amp; &#39;Dance&#39;", "Zed Song"}));
  const std::string loose = call("getArtist", "id=" + artistID("Loose")).body;
  EXPECT_EQ(attrs(loose, "album", "name"), std::vector<std::string>{std::string(kNoAlbum)});
}

TEST_F(CompatTest, AlbumListsHonourTypeSizeAndOffset) {
  // "[no album]" comes first by name although "[" (0x5B) is above "A" (0x41) in byte order; it is
  // below "a" (0x61), which fits an order that ignores case. By artist the list runs Amy, Loose,
  // Zed, hence Gold before it. With size=2&offset=1 the first name is skipped and the next two are
  // given. Types and filters that rest on data this library lacks give an empty list, not an
  // error.
  const struct {
    std::string query;
    std::vector<std::string> names;
  } cases[] = {
      {"type=alphabeticalByName", {"[no album]", "Alpha", "Beta", "Gold"}},
      {"type=newest", {"[no album]", "Alpha", "Beta", "Gold"}},  // no dates: alphabetical
      {"type=alphabeticalByArtist", {"Gold", "[no album]", "Alpha", "Beta"}},
      {"type=alphabeticalByName&size=2&offset=1", {"Alpha", "Beta"}},
      {"type=alphabeticalByName&offset=3", {"Gold"}},
      {"type=alphabeticalByName&offset=4", {}},  // past the end: an empty page
      {"type=alphabeticalByName&offset=2147483647", {}},
      {"type=alphabeticalByName&size=0", {}},
      {"type=frequent", {}},
      {"type=recent", {}},
      {"type=highest", {}},
      {"type=starred", {}},
      {"type=byGenre&genre=Rock", {}},
      {"type=byYear&fromYear=1990&toYear=2000", {}},
      {"type=alphabeticalByName&musicFolderId=1", {"[no album]", "Alpha", "Beta", "Gold"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    for (std::string_view method : {"getAlbumList2", "getAlbumList"}) {
      const web::Reply r = call(method, c.query);
      ASSERT_EQ(errorCode(r), -1) << r.body;
      // getAlbumList writes albums as folders: their names are titles.
      EXPECT_EQ(attrs(r.body, "album", method == "getAlbumList2" ? "name" : "title"), c.names);
    }
  }
  const std::vector<std::string> random = attrs(call("getAlbumList2", "type=random&size=3").body, "album", "id");
  EXPECT_EQ(random.size(), 3u);
  // A set drops repeats, so three entries left of three picked from the four albums means that
  // none was drawn twice.
  EXPECT_EQ(std::set<std::string>(random.begin(), random.end()).size(), 3u);
}

TEST_F(CompatTest, RandomSongsAreDistinctAndCoverTheLibrary) {
  EXPECT_EQ(attrs(call("getRandomSongs").body, "song", "id").size(), kFiles.size());  // default 10, fewer exist
  EXPECT_EQ(attrs(call("getRandomSongs", "size=600").body, "song", "id").size(), kFiles.size());
  EXPECT_TRUE(attrs(call("getRandomSongs", "size=0").body, "song", "id").empty());
  EXPECT_TRUE(attrs(call("getRandomSongs", "genre=Rock").body, "song", "id").empty());
  EXPECT_TRUE(attrs(call("getRandomSongs", "fromYear=1990").body, "song", "id").empty());
  // Counts how often each song is drawn. A song is in a round of two out of six with chance 1/3,
  // so over 300 rounds the count has mean 100 and standard deviation of about 8; the bound of 50
  // is some six deviations away, so the test is random but should not fail by chance.
  std::map<std::string, int> picked;
  for (int i = 0; i < 300; ++i) {
    const std::vector<std::string> ids = attrs(call("getRandomSongs", "size=2").body, "song", "id");
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_NE(ids[0], ids[1]);
    for (const std::string& id : ids) ++picked[id];
  }
  // 600 picks over 6 songs: each is expected 100 times; 50 is far outside chance.
  ASSERT_EQ(picked.size(), kFiles.size());
  for (const auto& [id, n] : picked) EXPECT_GT(n, 50) << id;
}

TEST_F(CompatTest, SearchPagesGiveEveryItemOnce) {
  // Two double quotes, two single quotes, an empty query and no query at all must each mean
  // "everything".
  for (std::string_view query : {"query=%22%22", "query=%27%27", "query=", ""}) {
    SCOPED_TRACE(query);
    std::vector<std::string> artists, albums, songs;
    // Five pages of two reach past the end of each list: the six songs come as 2, 2, 2, 0, 0 and
    // the three artists as 2, 1, 0, 0, 0. Pages past the end must be empty and must not start
    // again from the top.
    for (int offset = 0; offset < 10; offset += 2) {
      const std::string q = std::string(query) + "&artistCount=2&albumCount=2&songCount=2&artistOffset=" +
                            std::to_string(offset) + "&albumOffset=" + std::to_string(offset) +
                            "&songOffset=" + std::to_string(offset);
      const std::string body = call("search3", q).body;
      for (auto& [list, element] : {std::pair{&artists, "artist"}, {&albums, "album"}, {&songs, "song"}}) {
        const std::vector<std::string> ids = attrs(body, element, "id");
        EXPECT_LE(ids.size(), 2u);
        list->insert(list->end(), ids.begin(), ids.end());
      }
    }
    EXPECT_EQ(artists.size(), 3u);
    EXPECT_EQ(albums.size(), 4u);
    // The distinct count shows that no song is missing and the plain count below that none came
    // twice; either alone would let one of the two faults through.
    EXPECT_EQ(std::set<std::string>(songs.begin(), songs.end()).size(), kFiles.size());
    EXPECT_EQ(songs.size(), kFiles.size());
  }
}

// The IDs of the song objects of a JSON reply, in order: each song object starts
// {"id":"<16 digits>","parent".
std::vector<std::string> jsonSongIDs(const std::string& json) {
  const std::string open = R"({"id":")";
  std::vector<std::string> out;
  for (std::size_t at = json.find(open); at != std::string::npos; at = json.find(open, at + 1)) {
    const std::size_t id = at + open.size();
    // Keeps an ID if it is 16 characters long and "parent" is the next field; 10 is the length of
    // the text compared. An object that starts with an "id" but goes on differently is skipped, so
    // the check relies on the field order of the song record.
    if (json.compare(id + 16, 10, R"(","parent")") == 0) out.push_back(json.substr(id, 16));
  }
  return out;
}

TEST(CompatLongListTest, SongsOfAWholeLibrarySearchAreWrittenWhileSentAndMatchThePages) {
  library::test::TempTree tree;
  ASSERT_TRUE(tree.ok());
  // Spreads 1500 songs over 12 bands, 125 songs each. The "&" in each name has to be escaped in
  // XML, so the pieces are cut from text that is not copied through unchanged.
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(tree.file("Band " + std::to_string(i % 12) + "/Disc " + std::to_string(i % 40) + "/" +
                              std::to_string(i) + " - Song & Tune.mp3",
                          "x"));
  }
  library::Library lib(tree.root());
  lib.scan();
  CompatApi api(lib, "pw");
  // `query` is added right after kAuth and so must begin with "&" itself, unlike the argument of
  // CompatTest::call.
  const auto search = [&](const std::string& query, bool json) {
    web::Reply reply;
    api.handle(reply, web::makeRequest("GET", "/rest/search3?" + std::string(kAuth) + query + (json ? "&f=json" : "")));
    return reply;
  };
  for (const std::string query : {"&query=", "&query=song", "&query=band+1"}) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(query + (json ? " json" : " xml"));
      const auto ids = [json](const std::string& body) { return json ? jsonSongIDs(body) : attrs(body, "song", "id"); };
      std::vector<std::string> pages;
      // Three pages of 500 cover the 1500 songs. For "band 1" the first page holds all 375 matches
      // and the other two are empty.
      for (int offset = 0; offset < 1500; offset += 500) {
        web::Reply page = search(query + "&songCount=500&songOffset=" + std::to_string(offset), json);
        // Part of the reply may still wait in its source, so body is complete only after this
        // call; reading the IDs earlier could miss songs.
        page.drainSource();
        const std::vector<std::string> got = ids(page.body);
        pages.insert(pages.end(), got.begin(), got.end());
      }
      web::Reply whole = search(query + "&songCount=100000", json);
      // Far more than a piece: not built whole before it is sent.
      EXPECT_NE(whole.source, nullptr);
      // Bounds what is held in memory before sending, however many songs match. This must be
      // checked before drainSource, which adds the rest to body.
      EXPECT_LE(whole.body.size(), 2 * web::kBodyPiece);
      whole.drainSource();
      // Compares the order as well as the content, so a song lost, repeated or cut at the border
      // between two pieces shows up here.
      EXPECT_EQ(ids(whole.body), pages);
      EXPECT_EQ(pages.size(), query == "&query=band+1" ? 375u : 1500u);  // Band 1 and Band 10, 11
      // The last character shows that the closing part of the envelope was written after the last
      // song: a newline ends the JSON form and ">" the XML form.
      EXPECT_EQ(whole.body.back(), json ? '\n' : '>');
    }
  }
}

// Each song element's ID with its starred and userRating attributes ("" when
// it has none).
std::map<std::string, std::pair<std::string, std::string>> songMarks(const std::string& xml) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (std::size_t at = xml.find("<song "); at != std::string::npos; at = xml.find("<song ", at + 1)) {
    const std::string tag = xml.substr(at, xml.find('>', at) - at + 1);
    auto one = [&](const char* name) {
      const std::vector<std::string> v = attrs(tag, "song", name);
      return v.empty() ? std::string() : v[0];
    };
    out[one("id")] = {one("starred"), one("userRating")};
  }
  return out;
}

TEST(CompatMarksTest, ListsOfManySongsCarryEachSongsOwnMark) {
  library::test::TempTree tree, data;
  ASSERT_TRUE(tree.ok() && data.ok());
  for (int i = 0; i < 700; ++i) {
    ASSERT_TRUE(tree.file("Band/Disc " + std::to_string(i / 350) + "/" + std::to_string(i) + " - Song.mp3", "x"));
  }
  library::Library lib(tree.root());
  lib.scan();
  auto opened = store::Store::open(data.root());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<store::Store>>(opened));
  store::Store& st = *std::get<std::unique_ptr<store::Store>>(opened);
  // Every seventh song starred at a time of its own (seconds and milliseconds
  // both vary), every third rated.
  std::map<std::string, std::pair<std::string, std::string>> want;
  std::vector<store::MarkChange> changes;
  const auto& tracks = lib.current()->tracks;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const store::ItemKey item{store::Kind::kSong, tracks[i].Key()};
    std::pair<std::string, std::string> mark;
    if (i % 7 == 0) {
      // 2023-11-14T22:13:20.000Z, then i seconds and i milliseconds later.
      changes.push_back({store::MarkChange::Type::kStar, item, 1'700'000'000'000 + static_cast<int64_t>(i) * 1001});
      char when[64];
      const std::size_t s = 13 * 60 + 20 + i;
      std::snprintf(when, sizeof when, "2023-11-14T22:%02zu:%02zu.%03zuZ", s / 60, s % 60, i);
      mark.first = when;
    }
    if (i % 3 == 0) {
      changes.push_back({store::MarkChange::Type::kRate, item, static_cast<int64_t>(i % 5 + 1)});
      mark.second = std::to_string(i % 5 + 1);
    }
    want[std::string(tracks[i].ID())] = mark;
  }
  ASSERT_TRUE(st.changeMarks("ann", changes).ok());
  CompatApi api(lib, "pw", nullptr, {}, &st);
  const std::string album = attrs([&] {
    web::Reply r;
    api.handle(r, web::makeRequest("GET", "/rest/getAlbumList2?type=alphabeticalByName&" + std::string(kAuth)));
    return r.body;
  }(), "album", "id")[0];
  // Lists longer than the batches in which marks are looked up, written whole or
  // while they are sent.
  for (const std::string& call : std::vector<std::string>{
           "search3?query=&songCount=700", "search3?query=song&songCount=700",
           "search3?query=&songCount=300&songOffset=250", "getRandomSongs?size=500", "getAlbum?id=" + album}) {
    SCOPED_TRACE(call);
    web::Reply reply;
    api.handle(reply, web::makeRequest("GET", "/rest/" + call + "&" + std::string(kAuth)));
    reply.drainSource();
    const auto got = songMarks(reply.body);
    ASSERT_GE(got.size(), 300u);
    for (const auto& [id, mark] : got) {
      SCOPED_TRACE(id);
      const auto& expected = want.at(id);
      EXPECT_EQ(mark.first, expected.first);
      EXPECT_EQ(mark.second, expected.second);
    }
  }
}

TEST_F(CompatTest, SearchMatchesNamesWithoutRegardToCase) {
  // An artist or album is found by its own name, but a song also by the names of its artist and
  // album. "ZED" thus gives no album, although Zed has two, yet gives his three songs along with
  // Amy's "Zed Song".
  const struct {
    std::string query;
    std::vector<std::string> artists;
    std::vector<std::string> albums;
    std::vector<std::string> songs;
  } cases[] = {
      {"ZED", {"Zed"}, {}, {"Zed Song", "01 - One", "02 - Two", "01 - Three"}},  // songs in index order
      {"gold", {}, {"Gold"}, {"Song &amp; &#39;Dance&#39;", "Zed Song"}},
      {"%27dance%27", {}, {}, {"Song &amp; &#39;Dance&#39;"}},  // apostrophes inside a query count
      {"nothing like it", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string body = call("search3", "query=" + c.query).body;
    EXPECT_EQ(attrs(body, "artist", "name"), c.artists);
    EXPECT_EQ(attrs(body, "album", "name"), c.albums);
    EXPECT_EQ(attrs(body, "song", "title"), c.songs);
    // search2 must find the same albums as search3; the wrapping element differs, and albums are
    // written as folders with a title instead of a name.
    const std::string old = call("search2", "query=" + c.query).body;
    EXPECT_NE(old.find("<searchResult2>"), std::string::npos);
    EXPECT_EQ(attrs(old, "album", "title"), c.albums);  // albums as folders
  }
}

TEST_F(CompatTest, EmptyListsInBothForms) {
  EXPECT_NE(call("getPlaylists").body.find("<playlists></playlists>"), std::string::npos);
  const std::string starred = call("getStarred2", "f=json").body;
  // The JSON form keeps an empty array for each kind of item, while the XML form above has just an
  // element without children.
  EXPECT_NE(starred.find(R"("starred2":{"artist":[],"album":[],"song":[]})"), std::string::npos) << starred;
  EXPECT_NE(call("getNowPlaying", "f=json").body.find(R"("nowPlaying":{"entry":[]})"), std::string::npos);
  // scrobble is answered with ok, unlike star or setRating, which fail with code 0.
  EXPECT_EQ(errorCode(call("scrobble", "id=" + trackID("Loose - Tune.MP3"))), -1);
}

TEST_F(CompatTest, UserAndScanStatus) {
  // The name asked for is echoed back although the caller logged in as ann, so the reply does not
  // depend on a list of users.
  const std::string user = call("getUser", "username=bob").body;
  EXPECT_EQ(attrs(user, "user", "username"), std::vector<std::string>{"bob"});
  EXPECT_EQ(attrs(user, "user", "streamRole"), std::vector<std::string>{"true"});
  EXPECT_EQ(attrs(user, "user", "downloadRole"), std::vector<std::string>{"true"});
  EXPECT_EQ(attrs(user, "user", "adminRole"), std::vector<std::string>{"false"});
  EXPECT_EQ(attrs(call("getUser").body, "user", "username"), std::vector<std::string>{"ann"});  // the name sent as u
  const std::string scan = call("getScanStatus").body;
  EXPECT_EQ(attrs(scan, "scanStatus", "count"), std::vector<std::string>{std::to_string(kFiles.size())});
  EXPECT_EQ(attrs(scan, "scanStatus", "scanning"), std::vector<std::string>{"false"});
}

TEST_F(CompatTest, StreamServesRangesAndAnswersAGoneFileWithAnEnvelope) {
  const std::string id = trackID("Zed/Alpha/01 - One.mp3");
  for (std::string_view method : {"stream", "download"}) {
    SCOPED_TRACE(method);
    web::Reply r = get("/rest/" + std::string(method) + "?id=" + id + "&" + std::string(kAuth),
                       {{"Range", "bytes=10-19"}});
    EXPECT_EQ(r.status, 206);
    // Both ends of a byte range count, so 10-19 is ten bytes; the number after the slash is the
    // size of the whole file.
    EXPECT_EQ(r.headers.get("Content-Range"), "bytes 10-19/1000");
    EXPECT_EQ(r.headers.get("Content-Type"), "audio/mpeg");
    ASSERT_TRUE(r.file);
  }
  std::filesystem::remove(library::test::fsPath(tree_.path("Zed/Alpha/01 - One.mp3")));
  // No scan follows the removal, so the index still knows the ID and the missing file shows only
  // when the audio is to be served. The reply must then be an envelope with no file attached.
  const web::Reply gone = call("stream", "id=" + id);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(errorCode(gone), 70);
  EXPECT_FALSE(gone.file);
}

TEST_F(CompatTest, TokenWithOneSaltForEveryCall) {
  const std::string salt = "c0ffee";
  // The token is the MD5 of the password followed by the salt, in hex. The order counts: salt
  // first would give another digest and a failed login.
  const std::string auth = "u=ann&t=" + md5Hex(std::string(kPass) + salt) + "&s=" + salt + "&f=json";
  // The same token and salt are sent three times, since a player may compute them once per
  // session; the handler must not treat a repeated salt as used up.
  for (std::string_view method : {"ping", "getArtists", "getAlbumList2?type=random&"}) {
    std::string target = "/rest/" + std::string(method);
    // The third entry already has a query and ends in "&", so the credentials are added directly;
    // the others still need the "?".
    target += target.back() == '&' ? auth : "?" + auth;
    EXPECT_NE(get(target).body.find(R"("status":"ok")"), std::string::npos) << target;
  }
}

// Through the server's own parsing: the body of a POST arrives in Request::formBody.
class FormBodyTest : public CompatTest {
 protected:
  std::string post(const std::string& contentType, const std::string& body, const std::string& target = "/rest/ping") {
    const web::Handler h = [this](web::Reply& r, const web::Request& q) { api_.handle(r, q); };
    // Content-Length is taken from the body itself, so the parser reads all of it and does not
    // wait for more or stop early. The result is the raw response, status line and headers
    // included.
    return web::respondToBytes(h, "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + contentType +
                                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
};

TEST_F(FormBodyTest, ParametersComeFromTheBodyAfterTheQuery) {
  const std::string ok = post("application/x-www-form-urlencoded", "u=ann&p=pw&f=json&v=1.16.1&c=playsub");
  EXPECT_NE(ok.find(R"("status":"ok")"), std::string::npos) << ok;
  // The query's "f" comes first.
  const std::string xml = post("Application/X-WWW-Form-Urlencoded; charset=utf-8", "u=ann&p=pw&f=json",
                               "/rest/ping.view?f=xml");
  // Two different values of "f" do not fail the call, as they do for query or id; the first one
  // found decides, and the reply is XML. The content type is accepted in mixed case and with a
  // charset behind it.
  EXPECT_NE(xml.find("status=\"ok\""), std::string::npos) << xml;
  // "enc:" is followed by the password in hex: 70 is "p" and 77 is "w". With the artist and album
  // counts at 0, the reply holds songs alone.
  const std::string songs = post("application/x-www-form-urlencoded",
                                 "u=ann&p=enc:7077&query=%22%22&songCount=2&artistCount=0&albumCount=0",
                                 "/rest/search3.view");
  EXPECT_EQ(attrs(songs, "song", "id").size(), 2u) << songs;
}

TEST_F(FormBodyTest, OtherBodiesAreRefused) {
  // The bodies carry the right credentials, so the refusal must come from their type or size, and
  // the message must name that cause rather than a failed login.
  const struct {
    std::string name;
    std::string type;
    std::string body;
    std::string message;
  } cases[] = {
      {"another type", "text/plain", "u=ann&p=pw", "application/x-www-form-urlencoded"},
      {"JSON", "application/json", R"({"u":"ann","p":"pw"})", "application/x-www-form-urlencoded"},
      {"larger than the header limit", "application/x-www-form-urlencoded",
       "u=ann&p=pw&x=" + std::string(web::kHeaderLimit, 'x'), "larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = post(c.type, c.body);
    EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(reply.find("status=\"failed\""), std::string::npos) << reply.substr(0, 400);
    EXPECT_NE(reply.find(c.message), std::string::npos);
  }
  // A form body exactly at the limit is read.
  std::string full = "u=ann&p=pw&x=";
  // The text so far is 13 bytes long, and the padding brings the body to exactly kHeaderLimit, the
  // largest size still accepted.
  full.append(web::kHeaderLimit - full.size(), 'x');
  EXPECT_NE(post("application/x-www-form-urlencoded", full).find("status=\"ok\""), std::string::npos);
}

TEST(ServerFormBodyTest, KeptOnlyForFormPostsAndNeverBeyondTheLimit) {
  std::string seen;
  const web::Handler echo = [&seen](web::Reply& r, const web::Request& q) {
    // The brackets tell an empty form body, "[]", from a handler that was not called, which leaves
    // `seen` empty.
    seen = q.formBodyTooLarge ? "too large" : "[" + q.formBody + "]";
    r.write("x");
  };
  // The chunked case sends "a=" and "b" in two chunks, which must be joined to "a=b" without the
  // chunk sizes. A body of another type, or a form sent by PUT, still reaches the handler but with
  // formBody empty. One byte over the limit sets the flag, and the request is still answered.
  const struct {
    std::string name;
    std::string request;
    std::string want;
  } cases[] = {
      {"form post", "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=b",
       "[a=b]"},
      {"chunked form post",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\na=\r\n1\r\nb\r\n0\r\n\r\n",
       "[a=b]"},
      {"other type", "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\na=b", "[]"},
      {"not a post", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=b",
       "[]"},
      {"one byte over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(web::kHeaderLimit + 1) + "\r\n\r\n" + std::string(web::kHeaderLimit + 1, 'a'),
       "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a case whose handler did not run could pass on the value left by the case
    // before it.
    seen.clear();
    const std::string reply = web::respondToBytes(echo, c.request);
    EXPECT_NE(reply.find("200 OK"), std::string::npos);
    EXPECT_EQ(seen, c.want);
  }
}

}  // namespace
}  // namespace lyravale::subsonic

namespace lyravale::subsonic {
namespace {

// Every file is audio by "Band" titled "Echo". The pass finds embedded lyrics in
// the files that `withLyrics` accepts; a read for a request finds them in
// `atRequest` (the file may have changed since). Reads for requests are counted.
class LyricsHelper final : public media::MediaHelper {
 public:
  std::function<bool(const std::string&)> withLyrics, atRequest;
  int requestReads = 0;

  std::optional<media::MediaInfo> read(const std::string& path, const media::ReadOptions&,
                                       media::Lane lane) override {
    const bool request = lane == media::Lane::kRequest;
    if (request) ++requestReads;
    media::MediaInfo m;
    m.format = "mp3";
    m.durationMs = 1000;
    m.sampleRate = 44100;
    m.title = "Echo";
    m.artist = "Band";
    if ((request ? atRequest : withLyrics)(path)) m.lyrics = "sung in " + path.substr(path.size() - 13);
    return m;
  }
  std::vector<media::ScaledPicture> scale(std::string_view, const std::vector<int>&, const std::string&,
                                          const std::optional<media::FileStat>&) override {
    return {};
  }
};

TEST(CompatLyricsTest, GetLyricsReadsOnlyWhatThePassFoundAndABoundedNumber) {
  library::test::TempTree tree;
  ASSERT_TRUE(tree.ok());
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(tree.file("Band/Album/" + std::string(i < 10 ? "0" : "") + std::to_string(i) + " - Echo.mp3", "x"));
  }
  library::Library lib(tree.root());
  lib.scan();
  const struct {
    const char* name;
    std::function<bool(const std::string&)> pass, request;
    int reads;
    std::string found;  // the lyrics' text, "" for none
  } cases[] = {
      // Only the file with lyrics is read for them.
      {"one file has lyrics", [](const std::string& p) { return p.ends_with("17 - Echo.mp3"); },
       [](const std::string& p) { return p.ends_with("17 - Echo.mp3"); }, 1, "sung in 17 - Echo.mp3"},
      // The pass found lyrics everywhere, but they have gone since: a few reads, not twenty.
      {"lyrics gone since the pass", [](const std::string&) { return true; }, [](const std::string&) { return false; },
       8, ""},
      {"no lyrics anywhere", [](const std::string&) { return false; }, [](const std::string&) { return false; }, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto helper = std::make_unique<LyricsHelper>();
    helper->withLyrics = c.pass;
    helper->atRequest = c.request;
    LyricsHelper* counted = helper.get();
    media::MediaPass pass(lib, 2);
    pass.useHelper(std::move(helper));
    CompatApi api(lib, std::string(kPass), &pass);
    pass.runOnce();
    web::Reply reply;
    api.handle(reply, web::makeRequest("GET", "/rest/getLyrics?" + std::string(kAuth) + "&artist=band&title=echo"));
    EXPECT_EQ(errorCode(reply), -1) << reply.body;
    EXPECT_EQ(counted->requestReads, c.reads);
    if (c.found.empty()) {
      EXPECT_EQ(reply.body.find("artist=\""), std::string::npos) << reply.body;
    } else {
      EXPECT_NE(reply.body.find(c.found), std::string::npos) << reply.body;
    }
  }
}

}  // namespace
}  // namespace lyravale::subsonic
