#include "pc-library/subsonic/browse.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pc-library/library/track.h"

namespace lyravale::subsonic {
namespace {

using library::Snapshot;
using library::Track;

std::shared_ptr<const Snapshot> snapshotOf(std::vector<std::string> rels) {
  std::vector<Track> tracks;
  for (const std::string& rel : rels) tracks.push_back(Track::make(rel, "/music/" + rel, "audio/mpeg"));
  return library::makeSnapshot(std::move(tracks));
}

// Artists that differ only in case, one album name under two artists, albums in
// mixed case, tracks without an album, and initials that are not ASCII letters.
const std::vector<std::string> kRels = {
    "Zed/beta/1.mp3",      "Zed/Alpha/02.mp3", "Zed/Alpha/01.mp3",      "Other/Alpha/1.mp3",
    "abba/Gold/1.mp3",     "ABBA/Gold/x.mp3",  "Song.mp3",              "1999 - Party.mp3",
    "\xC3\x89lan/E/1.mp3", "\xC3\xA9lan/E/2.mp3",  // "Élan" and "élan"
};

std::vector<std::string> artistNames(const Browse& b) {
  std::vector<std::string> out;
  for (const BrowseArtist& a : b.artists) out.push_back(a.Name);
  return out;
}

TEST(BrowseTest, IdsAreMadeFromTheNames) {
  EXPECT_EQ(artistID("Zed"), "ar-5be22d4fcc34027b");       // SHA-1 of the name
  EXPECT_EQ(albumID("Zed", "Alpha"), "al-68405ae78ca7ba5e");  // SHA-1 of artist, NUL, album
  EXPECT_NE(albumID("Zed", "Alpha"), albumID("Other", "Alpha"));
  EXPECT_NE(albumID("ab", "c"), albumID("a", "bc"));
}

TEST(BrowseTest, ArtistsAndAlbumsInTheirOrders) {
  const auto snapshot = snapshotOf(kRels);
  const auto browse = buildBrowse(*snapshot);
  const Browse& b = *browse;
  EXPECT_EQ(artistNames(b), (std::vector<std::string>{"1999", "ABBA", "abba", "My Music", "Other", "Zed",
                                                      "\xC3\x89lan", "\xC3\xA9lan"}));

  // Zed's albums: Alpha before beta, whatever the case; its songs in index order.
  const BrowseArtist* zed = b.artist(artistID("Zed"));
  ASSERT_NE(zed, nullptr);
  ASSERT_EQ(zed->albumCount, 2u);
  const BrowseAlbum& alpha = b.albums[zed->firstAlbum];
  EXPECT_EQ(alpha.Name, "Alpha");
  EXPECT_EQ(alpha.ID, albumID("Zed", "Alpha"));
  EXPECT_EQ(b.albums[zed->firstAlbum + 1].Name, "beta");
  ASSERT_EQ(alpha.songCount, 2u);
  EXPECT_EQ(snapshot->tracks[b.songs[alpha.firstSong]].Rel(), "Zed/Alpha/01.mp3");
  EXPECT_EQ(snapshot->tracks[b.songs[alpha.firstSong + 1]].Rel(), "Zed/Alpha/02.mp3");

  // Every track belongs to exactly one album, which lists it.
  std::set<uint32_t> seen(b.songs.begin(), b.songs.end());
  EXPECT_EQ(seen.size(), snapshot->tracks.size());
  for (uint32_t pos = 0; pos < snapshot->tracks.size(); ++pos) {
    const BrowseAlbum& al = b.albums[b.albumOfTrack[pos]];
    EXPECT_EQ(b.artists[al.artist].Name, snapshot->tracks[pos].Artist());
  }

  // Tracks without an album form one album under their artist.
  const BrowseArtist* mine = b.artist(artistID("My Music"));
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(b.albums[mine->firstAlbum].Name, kNoAlbum);
  EXPECT_EQ(b.albums[mine->firstAlbum].ID, albumID("My Music", ""));

  std::vector<std::string> byName;
  for (uint32_t pos : b.albumsByName) byName.push_back(b.albums[pos].Name + "/" + b.artists[b.albums[pos].artist].Name);
  // Same names in artist order; the bracket of kNoAlbum sorts before letters.
  EXPECT_EQ(byName, (std::vector<std::string>{"[no album]/1999", "[no album]/My Music", "Alpha/Other", "Alpha/Zed",
                                              "beta/Zed", "E/\xC3\x89lan", "E/\xC3\xA9lan", "Gold/ABBA",
                                              "Gold/abba"}));
}

TEST(BrowseTest, InitialsPutOtherCharactersFirstAndJoinCases) {
  const auto browse = buildBrowse(*snapshotOf(kRels));
  std::vector<std::string> got;
  for (const BrowseIndex& index : browse->indexes) {
    std::string line = index.Name + ":";
    for (uint32_t pos : index.artists) line += " " + browse->artists[pos].Name;
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"#: 1999", "A: ABBA abba", "M: My Music", "O: Other", "Z: Zed",
                                           "\xC3\x89: \xC3\x89lan \xC3\xA9lan"}));
}

TEST(BrowseTest, LookupsRefuseOtherKindsAndForms) {
  const auto snapshot = snapshotOf(kRels);
  const auto browse = buildBrowse(*snapshot);
  const std::string zed = artistID("Zed");
  const std::string alpha = albumID("Zed", "Alpha");
  const std::string track(snapshot->tracks[0].ID());
  const struct {
    std::string id;
    bool artist;
    bool album;
  } cases[] = {
      {zed, true, false},
      {alpha, false, true},
      {track, false, false},                         // a track ID is neither
      {"al-" + zed.substr(3), false, false},        // an artist's digits with the album prefix
      {"ar-5BE22D4FCC34027B", false, false},        // IDs are exact: no case folding
      {zed + "0", false, false},
      {zed.substr(0, zed.size() - 1), false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(browse->artist(c.id) != nullptr, c.artist);
    EXPECT_EQ(browse->album(c.id) != nullptr, c.album);
  }
}

TEST(BrowseTest, IdsStayAcrossRescans) {
  const auto before = buildBrowse(*snapshotOf(kRels));
  std::vector<std::string> more = kRels;
  more.push_back("Aaron/First/1.mp3");
  const auto after = buildBrowse(*snapshotOf(more));
  for (const BrowseArtist& a : before->artists) {
    const BrowseArtist* again = after->artist(a.ID);
    ASSERT_NE(again, nullptr) << a.Name;
    EXPECT_EQ(again->Name, a.Name);
  }
  for (const BrowseAlbum& al : before->albums) {
    const BrowseAlbum* again = after->album(al.ID);
    ASSERT_NE(again, nullptr) << al.Name;
    EXPECT_EQ(again->Name, al.Name);
  }
}

TEST(BrowseCacheTest, BuiltOncePerInstalledSnapshotAndNeverKeepsAnOldOne) {
  library::Library lib("/nowhere");
  lib.install(snapshotOf({"A/B/1.mp3"}));
  BrowseCache cache;
  std::weak_ptr<const Snapshot> old;
  std::shared_ptr<const Browse> firstTables;
  {
    const BrowseView first = cache.get(lib);
    EXPECT_EQ(first.browse, cache.get(lib).browse);  // the same tables again
    EXPECT_EQ(first.snapshot, lib.current());
    old = first.snapshot;
    firstTables = first.browse;
  }
  lib.install(snapshotOf({"A/B/1.mp3", "A/C/2.mp3"}));
  // The replaced index is gone although the cache has not been asked again.
  EXPECT_TRUE(old.expired());
  const BrowseView second = cache.get(lib);
  EXPECT_NE(second.browse, firstTables);
  EXPECT_EQ(second.browse->albums.size(), 2u);
  EXPECT_EQ(second.snapshot, lib.current());
}

}  // namespace
}  // namespace lyravale::subsonic
