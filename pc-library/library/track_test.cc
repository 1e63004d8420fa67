/*
 * Checks the naming rules and the Track class against tables of literal answers and against each
 * other: a path goes through the free functions parseName(), extension(), mediaType() and
 * trackID(), or through a Track made from it, and the texts are compared. The free functions are
 * pinned to literals first, so that later tests can use parseName() and trackID() as the reference
 * for what a Track gives. Tracks are made alone, below a folder, and many at once into one store.
 * The tests share no state, so they can run in any order.
 */
#include "pc-library/library/track.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace lyravale::library {
namespace {

// The rows fix an order of choices. The last folder is the album. The file name, with its suffixes
// removed, is split at the first " - " only when at most one folder precedes it; with two or more
// folders the first one is the artist. So "Album/Artist - Song.flac" takes the artist from the
// name, while "Artist/Album/01 - Song.mp3" keeps "01 - Song" whole as the title. When neither way
// gives an artist, it is "My Music".
TEST(ParseNameTest, NamesFromRelativePath) {
  const struct {
    const char* rel;
    const char* title;
    const char* artist;
    const char* album;
  } cases[] = {
      {"Song.mp3", "Song", "My Music", ""},
      {"Artist - Song.mp3", "Song", "Artist", ""},
      {"Album/Artist - Song.flac", "Song", "Artist", "Album"},
      {"Album/Song.ogg", "Song", "My Music", "Album"},
      {"Artist/Album/01 - Song.mp3", "01 - Song", "Artist", "Album"},  // name not split
      {"A/B/C/D/Song.m4a", "Song", "A", "D"},                          // middle ignored
      {"Song.MP3", "Song.MP3", "My Music", ""},  // suffix removal keeps letter case
      {"x.ogg.flac", "x", "My Music", ""},       // .flac, then .ogg after it in table order
      {"x.flac.ogg", "x.flac", "My Music", ""},  // .flac is tried before .ogg is gone
      {"x.mp3.mp3", "x.mp3", "My Music", ""},    // each suffix once
      {"Album/ - Song.wav", "Song", "My Music", "Album"},  // empty artist defaults
      {"Artist - Part 1 - Song.mp3", "Part 1 - Song", "Artist", ""},  // first " - "
      {".mp3", "", "My Music", ""},
      {"Artist  -  Song.mp3", " Song", "Artist ", ""},  // two blanks each side
      {"Live.mp3/Track.aac", "Track", "My Music", "Live.mp3"},
      {"A - B/C - D.oga", "D", "C", "A - B"},        // only the name is split
      {"Song", "Song", "My Music", ""},             // no suffix to remove
      {" Artist - Song .mp3", "Song ", " Artist", ""},  // no trimming
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const NameParts p = parseName(c.rel);
    EXPECT_EQ(p.title, c.title);
    EXPECT_EQ(p.artist, c.artist);
    EXPECT_EQ(p.album, c.album);
  }
}

// A track keeps where its names lie in Rel rather than parsing Rel for each reply;
// what it gives must be parseName's answer for any path, for a track made alone, a
// track of a store and a track copied from one store into another.
TEST(ParseNameTest, TracksGiveParseNamesAnswer) {
  // The fixed seed, used with plain remainders instead of a library distribution, gives the same
  // paths on each run and platform, so a failure can be repeated.
  std::mt19937 rng(3);
  // Neighbouring pieces can join into new patterns: " ", "-" and " " in a row make a separator,
  // and two "/" make an empty folder name. The two non-ASCII pieces are a valid capital letter and
  // a byte that is invalid in UTF-8.
  const char* pieces[] = {"a", "B", " ", " - ", "-", "/", ".mp3", ".ogg", ".flac", "\xC3\x89", "\xFF", "x"};
  std::vector<std::string> rels = {"Song", "/x.mp3", "//x.mp3", "a//b.mp3", "/ - x.mp3", "a/ - .mp3", " - .mp3"};
  while (rels.size() < 400) {
    std::string rel;
    // One to nine pieces, so no generated path is empty.
    for (size_t k = 1 + rng() % 9; k > 0; --k) rel += pieces[rng() % std::size(pieces)];
    rels.push_back(rel);
  }
  std::vector<TrackSource> sources;
  // Each source only views its string, so `rels` must not grow or change from here on: a
  // reallocation could leave the views dangling.
  for (const std::string& rel : rels) sources.push_back({rel, 0, nullptr});
  const TrackFolder folder("/m");
  TrackWorkspace workspace;
  std::vector<Track> inStore(rels.size()), copied(rels.size());
  ASSERT_TRUE(Track::makeMany(folder, sources, inStore.data(), workspace));
  // The second store is built from the tracks of the first, which takes the route that reuses ID
  // and search text. `inStore` must keep its size while these pointers are in use.
  for (size_t i = 0; i < rels.size(); ++i) sources[i].copyOf = &inStore[i];
  ASSERT_TRUE(Track::makeMany(folder, sources, copied.data(), workspace));
  for (size_t i = 0; i < rels.size(); ++i) {
    SCOPED_TRACE(rels[i]);
    const NameParts want = parseName(rels[i]);
    for (const Track& t : {Track::make(rels[i], "/m/x", "audio/mpeg"), inStore[i], copied[i]}) {
      EXPECT_EQ(t.Title(), want.title);
      EXPECT_EQ(t.Artist(), want.artist);
      EXPECT_EQ(t.Album(), want.album);
      // The default artist is the one artist that is not a piece of Rel.
      const char* rel = t.Rel().data();
      // Compared by address because the text cannot decide it: a first folder that is itself
      // called "My Music" gives the same letters, yet is a piece of Rel.
      const bool piece = t.Artist().data() >= rel && t.Artist().data() < rel + t.Rel().size();
      EXPECT_EQ(t.names().defaultArtist, !piece);
    }
  }
}

TEST(ExtensionTest, LastDotOfLastComponent) {
  const struct {
    const char* path;
    const char* ext;
  } cases[] = {
      {"Song.mp3", ".mp3"},
      {"a/b/Song.Mp3", ".Mp3"},
      {"song.mp3.bak", ".bak"},
      {".mp3", ".mp3"},
      {"noext", ""},
      {"dir.mp3/file", ""},
      {"dir.mp3\\file", ""},  // "\" separates components too
      {"name.", "."},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(extension(c.path), c.ext);
  }
}

// The whole extension must match, dot included: "mp3", ".mp" and ".mp3x" all give nothing, while
// letter case is ignored.
TEST(MediaTypeTest, SevenExtensionsCaseInsensitive) {
  const struct {
    const char* ext;
    const char* mime;  // nullptr: not audio
  } cases[] = {
      {".mp3", "audio/mpeg"}, {".m4a", "audio/mp4"},  {".aac", "audio/aac"},
      {".flac", "audio/flac"}, {".ogg", "audio/ogg"}, {".oga", "audio/ogg"},
      {".wav", "audio/wav"},  {".MP3", "audio/mpeg"}, {".FlAc", "audio/flac"},
      {".jpg", nullptr},      {".m3u", nullptr},      {".bak", nullptr},
      {"", nullptr},          {"mp3", nullptr},       {".mp", nullptr},
      {".mp3x", nullptr},     {".", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    const auto mime = mediaType(c.ext);
    if (c.mime == nullptr) {
      EXPECT_FALSE(mime.has_value());
    } else {
      // ASSERT leaves the test here, since reading an empty optional on the next line would be
      // undefined.
      ASSERT_TRUE(mime.has_value());
      EXPECT_EQ(*mime, c.mime);
    }
  }
}

// Literal digits matter here: the tests that compare ID() with trackID() would still pass if both
// changed together.
TEST(TrackIDTest, FirstSixteenHexDigitsOfSha1) {
  const struct {
    const char* rel;
    const char* id;
  } cases[] = {
      {"Song.mp3", "f43bc512553930ec"},
      {"song.mp3", "059df856ab81b139"},        // letter case changes the ID
      {"Album/Song.mp3", "68b1e0158d210c45"},  // so does moving into a folder
      {"caf\xC3\xA9.flac", "4eb4100528896d7a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(trackID(c.rel), c.id);
  }
}

TEST(TrackTest, FieldsOfMadeTrack) {
  const Track t = Track::make("Artist/Album/01 - Song.mp3", "/music/Artist/Album/01 - Song.mp3",
                              "audio/mpeg");
  EXPECT_EQ(t.ID(), "af3822afe846873e");
  EXPECT_EQ(t.Key(), 0xaf3822afe846873eULL);
  EXPECT_EQ(t.Title(), "01 - Song");
  EXPECT_EQ(t.Artist(), "Artist");
  EXPECT_EQ(t.Album(), "Album");
  EXPECT_EQ(t.Rel(), "Artist/Album/01 - Song.mp3");
  EXPECT_EQ(t.Path(), "/music/Artist/Album/01 - Song.mp3");
  EXPECT_EQ(t.Mime(), "audio/mpeg");
  EXPECT_EQ(t.SearchText(), "01 - song artist album artist/album/01 - song.mp3");
  EXPECT_EQ(t.SongSearchText(), "01 - song artist album");
}

// An empty album still has its blank before it, so the song text ends in a blank and the full text
// has two in a row before Rel. Lowering can change the byte length either way: U+0130 goes from
// two bytes to one, and an invalid byte grows from one to three. Offsets into Rel therefore do not
// carry over to the lowered text.
TEST(TrackTest, SearchTextCases) {
  const struct {
    const char* rel;
    const char* search;
    const char* song;
  } cases[] = {
      {"song.mp3", "song my music  song.mp3", "song my music "},  // Rel shared with search
      {"Song.mp3", "song my music  song.mp3", "song my music "},
      {"\xC3\x89T\xC3\x89.ogg", "\xC3\xA9t\xC3\xA9 my music  \xC3\xA9t\xC3\xA9.ogg",
       "\xC3\xA9t\xC3\xA9 my music "},
      {"\xC4\xB0x.wav", "ix my music  ix.wav", "ix my music "},  // lowering shortens
      {"a\xFF/b.mp3",  // invalid byte becomes U+FFFD everywhere it appears
       "b my music a\xEF\xBF\xBD a\xEF\xBF\xBD/b.mp3", "b my music a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const Track t = Track::make(c.rel, c.rel, "audio/ogg");
    EXPECT_EQ(t.Rel(), c.rel);
    EXPECT_EQ(t.SearchText(), c.search);
    EXPECT_EQ(t.SongSearchText(), c.song);
    // Holds because the full text is the song text, a blank and the lowered Rel.
    EXPECT_TRUE(t.SearchText().starts_with(t.SongSearchText()));
  }
}

TEST(TrackTest, LongPathsKeepEveryField) {
  // Lengths past 255 and 65,535 bytes need wider length fields.
  for (size_t n : {300u, 70000u}) {
    SCOPED_TRACE(n);
    const std::string artist(n, 'A');
    const std::string rel = artist + "/Album/" + std::string(n, 'x') + ".flac";
    const Track t = Track::make(rel, "/m/" + rel, "audio/flac");
    EXPECT_EQ(t.Artist(), artist);
    EXPECT_EQ(t.Album(), "Album");
    EXPECT_EQ(t.Title(), std::string(n, 'x'));
    EXPECT_EQ(t.Rel(), rel);
    EXPECT_EQ(t.Path(), "/m/" + rel);
    EXPECT_EQ(t.Mime(), "audio/flac");
    EXPECT_EQ(t.ID(), trackID(rel));
    // Title, artist, album and Rel with three blanks between them; ASCII keeps its length when
    // lowered. For n = 300, Rel has 300 + 7 + 300 + 5 = 612 bytes and the sum is 1220.
    EXPECT_EQ(t.SearchText().size(), n + 1 + n + 1 + 5 + 1 + rel.size());
  }
}

// Rel and Path() treat separators differently. Rel turns each "\" into "/" on either system,
// whereas Path() only rewrites "/" as the folder's separator. Below "/music", the name "a\b -
// c.mp3" thus gets the album "a" from Rel, but keeps its "\" in the path that opens the file.
TEST(TrackTest, MakeInFolderJoinsPath) {
  const struct {
    const char* folder;
    char sep;
    const char* nativeRel;
    const char* rel;
    const char* path;
  } cases[] = {
      {"/music", '/', "a/B.mp3", "a/B.mp3", "/music/a/B.mp3"},
      {"/", '/', "B.mp3", "B.mp3", "/B.mp3"},
      {".", '/', "a/b.mp3", "a/b.mp3", "a/b.mp3"},
      {"rel/dir", '/', "x.wav", "x.wav", "rel/dir/x.wav"},
      // "\" is an ordinary character in a name here; Rel turns it into "/".
      {"/music", '/', "a\\b - c.mp3", "a/b - c.mp3", "/music/a\\b - c.mp3"},
      {"/music:", '/', "x.mp3", "x.mp3", "/music:/x.mp3"},  // ":" means nothing here
      // Windows: Path takes "\" throughout, Rel keeps "/".
      {"C:\\Music", '\\', "a/b/B.mp3", "a/b/B.mp3", "C:\\Music\\a\\b\\B.mp3"},
      {"C:\\", '\\', "a/B.mp3", "a/B.mp3", "C:\\a\\B.mp3"},  // the root has its "\"
      {"C:", '\\', "a/B.mp3", "a/B.mp3", "C:a\\B.mp3"},      // drive-relative
      {"\\\\srv\\share", '\\', "B.mp3", "B.mp3", "\\\\srv\\share\\B.mp3"},
      {"\\", '\\', "B.mp3", "B.mp3", "\\B.mp3"},
      {".", '\\', "a/b.mp3", "a/b.mp3", "a\\b.mp3"},
      {"Music", '\\', "a\\b.mp3", "a/b.mp3", "Music\\a\\b.mp3"},  // "\"-joined input too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.nativeRel);
    const TrackFolder folder(c.folder, c.sep);
    const Track t = Track::makeInFolder(folder, c.nativeRel, "audio/mpeg");
    EXPECT_EQ(t.Rel(), c.rel);
    EXPECT_EQ(t.Path(), c.path);
    // The ID depends on Rel alone: "a/b.mp3" below "." has the same ID with either separator,
    // although the two paths differ.
    EXPECT_EQ(t.ID(), trackID(c.rel));
    const NameParts p = parseName(c.rel);
    EXPECT_EQ(t.Title(), p.title);
    EXPECT_EQ(t.Artist(), p.artist);
    EXPECT_EQ(t.Album(), p.album);
  }
}

TEST(TrackTest, CopiesOutliveOriginalAndFolder) {
  // Declared outside the block, so the folder and both named tracks are destroyed before the
  // copies are read.
  std::vector<Track> copies;
  {
    const TrackFolder folder("/lib");
    Track t = Track::makeInFolder(folder, "Album/Song.oga", "audio/ogg");
    copies.push_back(t);
    copies.push_back(std::move(t));
    Track other = Track::make("x.mp3", "/x.mp3", "audio/mpeg");
    // Assigning over a live track gives up its share of its old store, here the last one, and
    // takes a share of the store of copies[0].
    other = copies[0];
    copies.push_back(other);
  }
  for (const Track& t : copies) {
    EXPECT_EQ(t.Path(), "/lib/Album/Song.oga");
    EXPECT_EQ(t.Title(), "Song");
    EXPECT_EQ(t.Mime(), "audio/ogg");
  }
}

// The type is not one that mediaTypeIndex() can number, so its text has to survive as given. It
// also comes from the argument and not from the ".mp3" in the path. Path and artist are read as
// well, to show that the extra text does not disturb the other fields.
TEST(TrackTest, UnlistedMediaTypeIsKept) {
  const Track t = Track::make("a - b.mp3", "/p/a - b.mp3", "audio/x-test");
  EXPECT_EQ(t.Mime(), "audio/x-test");
  EXPECT_EQ(t.Path(), "/p/a - b.mp3");
  EXPECT_EQ(t.Artist(), "a");
}

}  // namespace
}  // namespace lyravale::library
