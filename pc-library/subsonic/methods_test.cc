/*
 * Runs the handlers without a server, on requests made from a URL, and compares the replies with
 * expected text in XML and JSON. The library tests install snapshots built from relative paths
 * alone, so title, artist and album come from the path and no music files are needed. The stream
 * test is the exception and writes a real file. Song replies go through `call`, which drains the
 * body before a test reads it.
 */
#include "pc-library/subsonic/methods.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pc-library/library/index.h"
#include "pc-library/library/track.h"
#include "pc-library/web/http.h"

namespace lyravale::subsonic {
namespace {

using library::Library;
using library::Snapshot;
using library::Track;

constexpr std::string_view kXmlRoot =
    R"(<subsonic-response status="ok" version="1.16.1" xmlns="http://subsonic.org/restapi">)";
constexpr std::string_view kXmlEnd = "</subsonic-response>";
// The inner object is left open, so the expected text of a child begins with a comma. The JSON
// form ends with a line feed; the XML form doesn't.
constexpr std::string_view kJsonRoot = R"({"subsonic-response":{"status":"ok","version":"1.16.1")";
constexpr std::string_view kJsonEnd = "}}\n";

// Installs a hand-made snapshot of `rels` (ascending, as the index keeps them).
void installTracks(Library& lib, const std::vector<std::string>& rels) {
  auto snapshot = std::make_shared<Snapshot>();
  for (const std::string& rel : rels) {
    const auto mime = library::mediaType(library::extension(rel));
    // A path whose extension has no known media type is installed as audio/mpeg instead of being
    // left out.
    snapshot->tracks.push_back(Track::make(rel, "/music/" + rel, mime.value_or("audio/mpeg")));
  }
  lib.install(std::move(snapshot));
}

// The "path" attributes of the songs in an XML reply, in order.
std::vector<std::string> songPaths(const std::string& xml) {
  std::vector<std::string> paths;
  constexpr std::string_view kAttr = " path=\"";
  for (std::size_t at = xml.find(kAttr); at != std::string::npos; at = xml.find(kAttr, at)) {
    // Moving past the attribute name reaches the value and also keeps the next find from returning
    // the same hit. Values are collected as written, with XML escapes left in place.
    at += kAttr.size();
    const std::size_t end = xml.find('"', at);
    paths.push_back(xml.substr(at, end - at));
  }
  return paths;
}

using LibHandler = void (*)(const Library&, web::Reply&, const web::Request&);

// Runs one library handler on a GET request for `target`. The fixed handlers take no library and
// don't fit LibHandler, so their test calls them directly and reads the body without draining.
web::Reply call(LibHandler handler, const Library& lib, std::string_view target) {
  web::Reply reply;
  handler(lib, reply, web::makeRequest("GET", target));
  reply.drainSource();  // the whole body, as the server sends it
  return reply;
}

// Ping has empty child text, so its whole reply is the root followed at once by the end. The XML
// request carries "query" and "id" to show that these handlers ignore them.
TEST(FixedRepliesTest, BothFormsByteForByte) {
  const struct {
    const char* name;
    void (*handler)(web::Reply&, const web::Request&);
    std::string_view xml;
    std::string_view json;
  } cases[] = {
      {"ping", subsonicPing, "", ""},
      {"folders", subsonicFolders, R"(<musicFolders><musicFolder id="1" name="Lyravale"></musicFolder></musicFolders>)",
       R"(,"musicFolders":{"musicFolder":[{"id":1,"name":"Lyravale"}]})"},
      {"indexes", subsonicIndexes,
       R"(<indexes><index name="M"><artist id="folder" name="Lyravale"></artist></index></indexes>)",
       R"(,"indexes":{"index":[{"name":"M","artist":[{"id":"folder","name":"Lyravale"}]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::Reply xml;
    c.handler(xml, web::makeRequest("GET", "/rest/x.view?query=a&id=b"));
    EXPECT_EQ(xml.headers.get("Content-Type"), "text/xml");
    EXPECT_EQ(xml.body, std::string(kXmlRoot) + std::string(c.xml) + std::string(kXmlEnd));

    web::Reply json;
    c.handler(json, web::makeRequest("GET", "/rest/x.view?f=json"));
    EXPECT_EQ(json.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(json.body, std::string(kJsonRoot) + std::string(c.json) + std::string(kJsonEnd));
  }
}

TEST(AsSongsTest, FillsEveryFieldFromTheTrack) {
  Library lib("unused");
  installTracks(lib, {"Artist/Album/01 - Song.MP3", "Song.mp3", "x.Flac"});
  const ssSongs list = asSongs(lib);
  // An assertion and not an expectation, because the lines below index the list and must not run
  // when it is shorter.
  ASSERT_EQ(list.Song.size(), 3u);

  const ssSong& s = list.Song[0];
  EXPECT_EQ(s.ID, library::trackID("Artist/Album/01 - Song.MP3"));
  // The upper-case ".MP3" stays in the title, and so does the track number. A lower-case suffix is
  // taken off: "Song.mp3" has the title "Song".
  EXPECT_EQ(s.Title, "01 - Song.MP3");
  EXPECT_EQ(s.Artist, "Artist");
  EXPECT_EQ(s.Album, "Album");
  EXPECT_EQ(s.Suffix, "mp3");  // lower-cased, without the dot
  EXPECT_EQ(s.Content, "audio/mpeg");
  EXPECT_EQ(s.Path, "Artist/Album/01 - Song.MP3");  // Rel, not the full path
  EXPECT_FALSE(s.IsDir);

  EXPECT_EQ(list.Song[1].ID, "f43bc512553930ec");  // the bare ID, no prefix
  EXPECT_EQ(list.Song[1].Suffix, "mp3");
  EXPECT_EQ(list.Song[2].Suffix, "flac");
  EXPECT_EQ(list.Song[2].Content, "audio/flac");
}

TEST(AsSongsTest, ListOutlivesTheSnapshotItWasCopiedFrom) {
  Library lib("unused");
  installTracks(lib, {"Album/Artist - Title.OGG", "Song.mp3"});
  const ssSongs list = asSongs(lib);
  // The strings are read only after this, so the test fails if the list doesn't keep its own hold
  // on the tracks.
  installTracks(lib, {});  // the old snapshot is now owned by the list alone
  ASSERT_EQ(list.Song.size(), 2u);
  EXPECT_EQ(list.Song[0].Title, "Title.OGG");  // suffix removal keeps letter case
  EXPECT_EQ(list.Song[0].Suffix, "ogg");
  EXPECT_EQ(list.Song[1].Path, "Song.mp3");
  EXPECT_TRUE(asSongs(lib).Song.empty());
}

TEST(SubsonicRandomTest, ListsTheWholeLibraryInIndexOrder) {
  Library lib("unused");
  const std::string id = library::trackID("Album/A & B - T.wav");
  const struct {
    std::vector<std::string> rels;
    std::string xml;
    std::string json;
  } cases[] = {
      {{}, "<randomSongs></randomSongs>", R"(,"randomSongs":{"song":[]})"},
      {{"Album/A & B - T.wav", "Song.mp3"},
       "<randomSongs><song id=\"" + id +
           R"(" title="T" artist="A &amp; B" album="Album" suffix="wav" contentType="audio/wav" path="Album/A &amp; B - T.wav" isDir="false"></song>)"
           R"(<song id="f43bc512553930ec" title="Song" artist="My Music" album="" suffix="mp3" contentType="audio/mpeg" path="Song.mp3" isDir="false"></song>)"
           "</randomSongs>",
       R"(,"randomSongs":{"song":[{"id":")" + id +
           R"(","title":"T","artist":"A \u0026 B","album":"Album","suffix":"wav","contentType":"audio/wav","path":"Album/A \u0026 B - T.wav","isDir":false},)"
           R"({"id":"f43bc512553930ec","title":"Song","artist":"My Music","album":"","suffix":"mp3","contentType":"audio/mpeg","path":"Song.mp3","isDir":false}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rels.size());
    installTracks(lib, c.rels);
    // Size and filter parameters have no effect.
    web::Reply xml = call(subsonicRandom, lib, "/rest/getRandomSongs.view?size=1&genre=x");
    EXPECT_EQ(xml.headers.get("Content-Type"), "text/xml");
    EXPECT_EQ(xml.body, std::string(kXmlRoot) + c.xml + std::string(kXmlEnd));
    // The order is fixed despite the method's name, so a second call gives the same bytes;
    // dropping the genre parameter changes nothing either.
    EXPECT_EQ(call(subsonicRandom, lib, "/rest/getRandomSongs.view?size=1").body, xml.body);

    web::Reply json = call(subsonicRandom, lib, "/rest/getRandomSongs.view?f=json");
    EXPECT_EQ(json.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(json.body, std::string(kJsonRoot) + c.json + std::string(kJsonEnd));
  }
}

TEST(SubsonicSearchTest, MatchesLowerCasedQueryInTitleArtistAlbum) {
  Library lib("unused");
  // Search texts: "01 - song.mp3 artist album", "été écho album", "loud my music ",
  // "song my music ", "we will rock you queen live".
  const std::vector<std::string> all = {"Album/\xC3\x89" "cho - \xC3\x89t\xC3\xA9.flac",
                                        "Artist/Album/01 - Song.MP3", "LOUD.wav", "Queen/Live/We Will Rock You.ogg",
                                        "Song.mp3"};
  // The paths are in ascending order, so each `want` list below keeps that order too.
  installTracks(lib, all);
  // A plus sign decodes to a blank, so "+song" looks for " song". That occurs in "01 - song.mp3
  // artist album" but not in "song my music ", where nothing comes before the word. In the same
  // way "song+" misses the first text, where a dot follows "song".
  const struct {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"", all},  // no query parameter
      {"query=", all},
      {"query=+", all},  // a blank lies between the fields
      {"query=song+my", {"Song.mp3"}},  // across title and artist
      {"query=+song", {"Artist/Album/01 - Song.MP3"}},  // the leading blank is kept
      {"query=song+", {"Song.mp3"}},  // so is a trailing one
      {"query=SONG", {"Artist/Album/01 - Song.MP3", "Song.mp3"}},
      {"query=loud", {"LOUD.wav"}},
      {"query=rock+you+queen+live", {"Queen/Live/We Will Rock You.ogg"}},
      {"query=%C3%89T%C3%89", {all[0]}},  // "ÉTÉ" finds "Été"
      {"query=%C3%A9cho+album", {all[0]}},  // "écho" finds "Écho"
      {"query=album", {all[0], "Artist/Album/01 - Song.MP3"}},
      {"query=music+", {"LOUD.wav", "Song.mp3"}},  // the blank before an empty album
      {"query=query", {}},
      {"query=.ogg", {}},  // Rel is not searched
      {"query=flac", {}},
      {"query=audio", {}},  // nor the media type
      {"query=f43bc512", {}},  // nor the ID
      {"query=songmy", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string target = std::string("/rest/search3.view?") + c.query;
    web::Reply xml = call(subsonicSearch, lib, target);
    EXPECT_EQ(xml.headers.get("Content-Type"), "text/xml");
    EXPECT_EQ(songPaths(xml.body), c.want);
    // A search without matches is compared whole in both forms, since an empty path list can't
    // tell an absent song list from an empty one. XML keeps the searchResult3 element; JSON writes
    // null for the list.
    if (c.want.empty()) {
      EXPECT_EQ(xml.body, std::string(kXmlRoot) + "<searchResult3></searchResult3>" + std::string(kXmlEnd));
      web::Reply json = call(subsonicSearch, lib, target + "&f=json");
      EXPECT_EQ(json.body, std::string(kJsonRoot) + R"(,"searchResult3":{"song":null})" + std::string(kJsonEnd));
    }
  }
}

// Each byte that does not begin a valid UTF-8 sequence is written as U+FFFD and
// searched as U+FFFD, in the query and in the song's text alike.
TEST(SubsonicSearchTest, InvalidBytesSearchAsReplacementCharacter) {
  Library lib("unused");
  // E9 would open a three-byte sequence, but a slash follows it, and FF and FE never occur in
  // UTF-8. So the first folder gets one replacement character and the last gets two.
  const std::vector<std::string> all = {"Caf\xE9/Other.mp3", "Plain/Tune.mp3", "\xFF\xFE/Song.mp3"};
  installTracks(lib, all);
  // %EF%BF%BD is the replacement character itself; written twice, it matches only the folder with
  // two bad bytes in a row. That folder is the album of "Song", whose search text is "song my
  // music " and two replacement characters. The query bytes FE FF match the stored FF FE because
  // each bad byte turns into the same character.
  const struct {
    const char* query;
    std::vector<std::string> want;  // the "path" attributes as the XML form writes them
  } cases[] = {
      {"query=%EF%BF%BD", {"Caf\xEF\xBF\xBD/Other.mp3", "\xEF\xBF\xBD\xEF\xBF\xBD/Song.mp3"}},
      {"query=%EF%BF%BD%EF%BF%BD", {"\xEF\xBF\xBD\xEF\xBF\xBD/Song.mp3"}},
      {"query=%FF", {"Caf\xEF\xBF\xBD/Other.mp3", "\xEF\xBF\xBD\xEF\xBF\xBD/Song.mp3"}},
      {"query=song+my+music+%FE%FF", {"\xEF\xBF\xBD\xEF\xBF\xBD/Song.mp3"}},  // across the fields
      {"query=CAF%EF%BF%BD", {"Caf\xEF\xBF\xBD/Other.mp3"}},
      {"query=%C3%A9", {}},  // a valid é is not the Latin-1 byte E9
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(songPaths(call(subsonicSearch, lib, std::string("/rest/search3.view?") + c.query).body), c.want);
  }
}

TEST(SubsonicSearchTest, OneMatchByteForByte) {
  Library lib("unused");
  // The file name splits at " - " into artist "A" and title "B", so the search text is "b a
  // album". The query "b a" is found there, while "a -" occurs only in the file name.
  installTracks(lib, {"Album/A - B.m4a", "Song.mp3"});
  const std::string id = library::trackID("Album/A - B.m4a");
  web::Reply json = call(subsonicSearch, lib, "/rest/search3.view?f=json&query=a+-");  // "a -" is nowhere
  EXPECT_EQ(json.body, std::string(kJsonRoot) + R"(,"searchResult3":{"song":null})" + std::string(kJsonEnd));
  json = call(subsonicSearch, lib, "/rest/search3.view?f=json&query=b+a");
  EXPECT_EQ(json.body, std::string(kJsonRoot) + R"(,"searchResult3":{"song":[{"id":")" + id +
                           R"(","title":"B","artist":"A","album":"Album","suffix":"m4a","contentType":"audio/mp4",)"
                           R"("path":"Album/A - B.m4a","isDir":false}]})" + std::string(kJsonEnd));
}

// The first two targets take the empty-query branch of subsonicSearch and the third runs a real
// search; all three must give the same reply.
TEST(SubsonicSearchTest, EmptyLibraryGivesAbsentListForEveryQuery) {
  Library lib("unused");
  installTracks(lib, {});
  for (const char* target : {"/rest/search3.view?f=json", "/rest/search3.view?f=json&query=", "/rest/search3.view?f=json&query=x"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(call(subsonicSearch, lib, target).body,
              std::string(kJsonRoot) + R"(,"searchResult3":{"song":null})" + std::string(kJsonEnd));
  }
}

TEST(SubsonicStreamTest, HandsTheIdToServeID) {
  // The environment variable, when set, chooses where the test file goes; otherwise gtest's
  // temporary folder is used.
  const char* tmp = std::getenv("LYRAVALE_TEST_TMP");
  const std::filesystem::path dir =
      std::filesystem::path(tmp ? tmp : testing::TempDir()) / "subsonic-stream" / "Album";
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "Song.mp3";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before a handler serves it.
  std::ofstream(file, std::ios::binary) << "ID3abcdef";

  Library lib("unused");
  auto snapshot = std::make_shared<Snapshot>();
  // Built by hand because installTracks makes up paths under "/music/", and a 200 reply needs a
  // track whose full path names a real file.
  snapshot->tracks.push_back(Track::make("Album/Song.mp3", file.string(), "audio/mpeg"));
  lib.install(std::move(snapshot));
  const std::string id = library::trackID("Album/Song.mp3");

  // Asking for another format or bit rate changes nothing: that case still expects the full
  // length. An unknown, empty or missing ID gives 404.
  const struct {
    std::string query;
    int status;
  } cases[] = {
      {"id=" + id, 200},
      {"id=library:" + id, 200},  // passed on unchanged; serveID accepts the prefix
      {"id=" + id + "&format=raw&maxBitRate=128", 200},
      {"id=0000000000000000", 404},
      {"id=", 404},
      {"", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    web::Reply reply = call(subsonicStream, lib, "/rest/stream.view?" + c.query);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      // Stops here when no file is set, as the next line reads through the optional. The nine
      // bytes are "ID3abcdef".
      ASSERT_TRUE(reply.file.has_value());
      EXPECT_EQ(reply.file->length(), 9);
    } else {
      // A failed stream is a plain-text HTTP error and not a Subsonic envelope, because this
      // handler doesn't go through writeSS.
      EXPECT_EQ(reply.body, "404 page not found\n");
    }
  }
}

}  // namespace
}  // namespace lyravale::subsonic
