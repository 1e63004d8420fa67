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
  for (const BrowseArtist& a : b.artists) out.emplace_back(a.Name());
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
  EXPECT_EQ(alpha.Name(), "Alpha");
  EXPECT_EQ(alpha.ID().str(), albumID("Zed", "Alpha"));
  EXPECT_EQ(b.albums[zed->firstAlbum + 1].Name(), "beta");
  ASSERT_EQ(alpha.songCount, 2u);
  EXPECT_EQ(snapshot->tracks[b.songs[alpha.firstSong]].Rel(), "Zed/Alpha/01.mp3");
  EXPECT_EQ(snapshot->tracks[b.songs[alpha.firstSong + 1]].Rel(), "Zed/Alpha/02.mp3");

  // Every track belongs to exactly one album, which lists it.
  std::set<uint32_t> seen(b.songs.begin(), b.songs.end());
  EXPECT_EQ(seen.size(), snapshot->tracks.size());
  for (uint32_t pos = 0; pos < snapshot->tracks.size(); ++pos) {
    const BrowseAlbum& al = b.albums[b.albumOfTrack[pos]];
    EXPECT_EQ(b.artists[al.artist].Name(), snapshot->tracks[pos].Artist());
  }

  // Tracks without an album form one album under their artist.
  const BrowseArtist* mine = b.artist(artistID("My Music"));
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(b.albums[mine->firstAlbum].Name(), kNoAlbum);
  EXPECT_EQ(b.albums[mine->firstAlbum].ID().str(), albumID("My Music", ""));

  std::vector<std::string> byName;
  for (uint32_t pos : b.albumsByName) {
    byName.push_back(std::string(b.albums[pos].Name()) + "/" + std::string(b.artists[b.albums[pos].artist].Name()));
  }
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
    for (uint32_t pos : index.artists) line += " " + std::string(browse->artists[pos].Name());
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
    const BrowseArtist* again = after->artist(a.ID());
    ASSERT_NE(again, nullptr) << a.Name();
    EXPECT_EQ(again->Name(), a.Name());
  }
  for (const BrowseAlbum& al : before->albums) {
    const BrowseAlbum* again = after->album(al.ID());
    ASSERT_NE(again, nullptr) << al.Name();
    EXPECT_EQ(again->Name(), al.Name());
  }
}

// A media table for `tracks` from tags given per Rel; tracks without an entry
// stay unread.
struct Tagged {
  const char* rel;
  const char* title;
  const char* artist;
  const char* albumArtist;
  const char* album;
  int disc, track, year;
  const char* genre;
  bool picture;
};

std::shared_ptr<const media::MediaTable> tableFor(const Snapshot& snap, const std::vector<Tagged>& tags,
                                                  std::vector<media::FolderCover> covers = {}) {
  auto batch = std::make_shared<media::MediaBatch>();
  std::vector<uint64_t> keys;
  for (const Track& t : snap.tracks) {
    std::optional<media::MediaInfo> info;
    for (const Tagged& g : tags) {
      if (t.Rel() != g.rel) continue;
      info.emplace();
      info->title = g.title;
      info->artist = g.artist;
      info->albumArtist = g.albumArtist;
      info->album = g.album;
      info->disc = g.disc;
      info->track = g.track;
      info->year = g.year;
      info->durationMs = 60000;
      if (*g.genre != 0) info->genres = {g.genre};
      if (g.picture) info->pictures.push_back(media::Picture{"image/jpeg", 3, 100, ""});
    }
    batch->records.push_back(media::makeRecord(*batch, media::FileStat{1, 1000}, info, t.names()));
    keys.push_back(t.Key());
  }
  return media::MediaTable::of(std::move(batch), keys, std::move(covers));
}

TEST(BrowseTest, ByTagsAlbumsGroupByAlbumArtistAndPlayByDiscAndTrack) {
  const auto snapshot = snapshotOf({"Various/Mix/01.mp3", "Various/Mix/02.mp3", "Other/Place/x.mp3",
                                    "Box/CD1/a.mp3", "Box/CD2/a.mp3", "Box/CD2/b.mp3", "Loose/untagged.mp3"});
  const auto table = tableFor(*snapshot,
                              {
                                  {"Various/Mix/01.mp3", "Second", "Ann", "Compilers", "Mix", 0, 2, 2001, "Jazz", true},
                                  {"Various/Mix/02.mp3", "First", "Bob", "Compilers", "Mix", 0, 1, 2001, "Jazz", false},
                                  // The same album in another folder joins it.
                                  {"Other/Place/x.mp3", "Third", "Cy", "Compilers", "Mix", 0, 3, 0, "Funk", false},
                                  {"Box/CD1/a.mp3", "D1T1", "Dee", "", "Set", 1, 1, 1990, "", false},
                                  {"Box/CD2/a.mp3", "D2T2", "Dee", "", "Set", 2, 2, 1990, "", false},
                                  {"Box/CD2/b.mp3", "D2T1", "Dee", "", "Set", 2, 1, 1990, "", false},
                              },
                              {{"Box", "cover.jpg", {5, 6}}});
  const auto b = buildBrowse(*snapshot, table.get(), true);
  auto titles = [&](const BrowseAlbum& al) {
    std::vector<std::string> out;
    for (uint32_t k = 0; k < al.songCount; ++k) {
      out.emplace_back(table->find(snapshot->tracks[b->songs[al.firstSong + k]].Key()).title());
    }
    return out;
  };
  const BrowseAlbum* mix = b->album(albumID("Compilers", "Mix"));
  ASSERT_NE(mix, nullptr);
  EXPECT_EQ(titles(*mix), (std::vector<std::string>{"First", "Second", "Third"}));
  EXPECT_EQ(mix->durationMs, 180000);
  EXPECT_EQ(mix->year, 2001);
  EXPECT_EQ(mix->genre, "Jazz");
  // The album's first song ("First") has no picture: the next one's stands in.
  ASSERT_TRUE(mix->hasCover);
  ASSERT_NE(b->cover(mix->coverArt()), nullptr);
  EXPECT_EQ(b->cover(mix->coverArt()), b->cover(mix->coverKey));
  EXPECT_EQ(std::string_view(mix->coverArt()), coverArtID(mix->coverKey));
  EXPECT_TRUE(b->cover(mix->coverKey)->embedded);
  EXPECT_EQ(coverPath(*b->cover(mix->coverKey), *snapshot, *table), "/music/Various/Mix/01.mp3");

  const BrowseAlbum* set = b->album(albumID("Dee", "Set"));  // no album artist: the artist
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(titles(*set), (std::vector<std::string>{"D1T1", "D2T1", "D2T2"}));
  // Two disc folders share the cover of the folder above them.
  ASSERT_TRUE(set->hasCover);
  const BrowseCover* cover = b->cover(set->coverKey);
  ASSERT_NE(cover, nullptr);
  EXPECT_FALSE(cover->embedded);
  EXPECT_EQ(coverPath(*cover, *snapshot, *table), "/music/Box/cover.jpg");
  EXPECT_TRUE(b->artist(artistID("Dee"))->hasCover);
  EXPECT_EQ(b->artist(artistID("Dee"))->coverKey, set->coverKey);

  // An unread file keeps its path's names.
  const Track& loose = *snapshot->find(library::trackID("Loose/untagged.mp3"));
  EXPECT_NE(b->album(albumID(loose.Artist(), loose.Album())), nullptr);

  std::vector<std::string> genres;
  for (const BrowseGenre& g : b->genres) {
    genres.push_back(g.Name + ":" + std::to_string(g.songs.size()) + "/" + std::to_string(g.albumCount));
  }
  EXPECT_EQ(genres, (std::vector<std::string>{"Funk:1/1", "Jazz:2/1"}));

  // By folders the same table gives the path's albums, with the covers.
  const auto folders = buildBrowse(*snapshot, table.get(), false);
  EXPECT_EQ(folders->album(albumID("Compilers", "Mix")), nullptr);
  ASSERT_NE(folders->album(albumID("Various", "Mix")), nullptr);
  EXPECT_TRUE(folders->genres.empty());
  // Other albums by tags: the tables by tags keep lists of their own.
  const auto tags = buildBrowse(*snapshot, table.get(), true, folders.get());
  EXPECT_FALSE(tags->albumOfTrack.sharedWith(folders->albumOfTrack));
  EXPECT_FALSE(tags->songs.sharedWith(folders->songs));
  const BrowseAlbum* set2 = tags->album(albumID("Dee", "Set"));
  ASSERT_NE(set2, nullptr);
  EXPECT_EQ(snapshot->tracks[tags->songs[set2->firstSong + 1]].Rel(), "Box/CD2/b.mp3");  // D2T1
}

TEST(BrowseTest, ByTagsTheDiscComesBeforeTheTrackWhateverThePathOrder) {
  // One folder: the second disc's song first by path, a first-disc track number
  // above the second disc's first, and a song without a disc number (the first disc).
  const auto snapshot = snapshotOf({"Set/a.mp3", "Set/b.mp3", "Set/c.mp3", "Set/d.mp3"});
  const auto table = tableFor(*snapshot, {
                                             {"Set/a.mp3", "D2T1", "Dee", "", "Set", 2, 1, 0, "", false},
                                             {"Set/b.mp3", "D1T2", "Dee", "", "Set", 1, 2, 0, "", false},
                                             {"Set/c.mp3", "D1T1", "Dee", "", "Set", 1, 1, 0, "", false},
                                             {"Set/d.mp3", "NoDiscT3", "Dee", "", "Set", 0, 3, 0, "", false},
                                         });
  const auto b = buildBrowse(*snapshot, table.get(), true);
  const BrowseAlbum* set = b->album(albumID("Dee", "Set"));
  ASSERT_NE(set, nullptr);
  std::vector<std::string> titles;
  for (uint32_t k = 0; k < set->songCount; ++k) {
    titles.emplace_back(table->find(snapshot->tracks[b->songs[set->firstSong + k]].Key()).title());
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"D1T1", "D1T2", "NoDiscT3", "D2T1"}));
}

TEST(BrowseTest, TablesByTagsShareTheListsThatEqualTheFolders) {
  const auto snapshot = snapshotOf({"A/B/1.mp3", "A/B/2.mp3", "A/C/1.mp3"});
  // Tags that name the path's albums: the same grouping and order.
  const auto same = tableFor(*snapshot, {{"A/B/1.mp3", "One", "A", "", "B", 0, 1, 0, "", false},
                                         {"A/B/2.mp3", "Two", "A", "", "B", 0, 2, 0, "", false},
                                         {"A/C/1.mp3", "One", "A", "", "C", 0, 1, 0, "", false}});
  const auto folders = buildBrowse(*snapshot, same.get(), false);
  const auto tags = buildBrowse(*snapshot, same.get(), true, folders.get());
  EXPECT_TRUE(tags->songs.sharedWith(folders->songs));
  EXPECT_TRUE(tags->albumOfTrack.sharedWith(folders->albumOfTrack));

  // Track numbers that reverse an album's songs: the song list differs, the albums do not.
  const auto reversed = tableFor(*snapshot, {{"A/B/1.mp3", "One", "A", "", "B", 0, 2, 0, "", false},
                                             {"A/B/2.mp3", "Two", "A", "", "B", 0, 1, 0, "", false},
                                             {"A/C/1.mp3", "One", "A", "", "C", 0, 1, 0, "", false}});
  const auto folders2 = buildBrowse(*snapshot, reversed.get(), false);
  const auto tags2 = buildBrowse(*snapshot, reversed.get(), true, folders2.get());
  EXPECT_FALSE(tags2->songs.sharedWith(folders2->songs));
  EXPECT_TRUE(tags2->albumOfTrack.sharedWith(folders2->albumOfTrack));
  const BrowseAlbum* b = tags2->album(albumID("A", "B"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(snapshot->tracks[tags2->songs[b->firstSong]].Rel(), "A/B/2.mp3");
  EXPECT_EQ(snapshot->tracks[folders2->songs[folders2->album(albumID("A", "B"))->firstSong]].Rel(), "A/B/1.mp3");
}

TEST(BrowseTest, EmbeddedCoverIdChangesWithTheFile) {
  const auto snapshot = snapshotOf({"A/B/1.mp3"});
  const std::vector<Tagged> tags = {{"A/B/1.mp3", "T", "A", "", "B", 0, 1, 0, "", true}};
  const auto table = tableFor(*snapshot, tags);
  const auto one = buildBrowse(*snapshot, table.get(), true);
  ASSERT_TRUE(one->album(albumID("A", "B"))->hasCover);
  const uint64_t id = one->album(albumID("A", "B"))->coverKey;
  ASSERT_NE(one->cover(id), nullptr);
  EXPECT_TRUE(one->cover(id)->embedded);
  EXPECT_EQ(coverPath(*one->cover(id), *snapshot, *table), "/music/A/B/1.mp3");

  // The same file rewritten (another time): a new ID, so apps fetch it anew.
  auto batch = std::make_shared<media::MediaBatch>();
  media::MediaInfo info;
  info.title = "T";
  info.pictures.push_back(media::Picture{"image/jpeg", 3, 100, ""});
  batch->records.push_back(media::makeRecord(*batch, media::FileStat{1, 2000}, info, snapshot->tracks[0].names()));
  const auto two = buildBrowse(*snapshot, media::MediaTable::of(batch, {snapshot->tracks[0].Key()}).get(), true);
  EXPECT_NE(two->album(albumID("A", "B"))->coverKey, id);
}

TEST(BrowseTest, CoverIdsKeepTheirPartsApart) {
  // Sizes, times and picture lengths whose digits run together the same way.
  const auto snapshot = snapshotOf({"A/B/1.mp3"});
  const auto folderKey = [&](media::FileStat stat) {
    const auto table = tableFor(*snapshot, {}, {{"A/B", "cover.jpg", stat}});
    return buildBrowse(*snapshot, table.get(), true)->album(albumID("A", "B"))->coverKey;
  };
  EXPECT_NE(folderKey({12, 345}), folderKey({123, 45}));
  const auto embeddedKey = [&](media::FileStat stat, std::size_t pictureBytes) {
    auto batch = std::make_shared<media::MediaBatch>();
    media::MediaInfo info;
    info.pictures.push_back(media::Picture{"image/jpeg", 3, pictureBytes, ""});
    batch->records.push_back(media::makeRecord(*batch, stat, info, snapshot->tracks[0].names()));
    const auto table = media::MediaTable::of(batch, {snapshot->tracks[0].Key()});
    return buildBrowse(*snapshot, table.get(), true)->album(albumID("A", "B"))->coverKey;
  };
  EXPECT_NE(embeddedKey({1, 10}, 100), embeddedKey({11, 0}, 100));
  EXPECT_NE(embeddedKey({1, 23}, 45), embeddedKey({1, 2}, 345));
}

TEST(BrowseTest, CoverPathsOfFolderFiles) {
  // Picture files at the top, beside the tracks, and above disc folders at either depth.
  const auto snapshot = snapshotOf({"top.mp3", "A/B/1.mp3", "CD1/x.mp3", "C/Disc 2/y.mp3", "D/CD3/z.mp3"});
  const auto table = tableFor(*snapshot,
                              {
                                  {"top.mp3", "T", "A", "", "Top", 0, 1, 0, "", true},
                                  {"A/B/1.mp3", "T", "A", "", "B", 0, 1, 0, "", true},
                                  {"CD1/x.mp3", "T", "A", "", "X", 0, 1, 0, "", false},
                                  {"C/Disc 2/y.mp3", "T", "A", "", "Y", 0, 1, 0, "", false},
                                  {"D/CD3/z.mp3", "T", "A", "", "Z", 0, 1, 0, "", true},
                              },
                              {{"", "Folder.PNG", {1, 2}},
                               {"A/B", "cover.jpg", {3, 4}},
                               {"C", "front.jpeg", {5, 6}},
                               {"D/CD3", "albumart.jpg", {7, 8}}});
  const struct {
    const char* album;
    const char* path;
  } cases[] = {
      {"Top", "/music/Folder.PNG"},
      {"B", "/music/A/B/cover.jpg"},  // the file wins over the embedded picture
      {"X", "/music/Folder.PNG"},     // a disc folder at the top: the library's picture
      {"Y", "/music/C/front.jpeg"},
      {"Z", "/music/D/CD3/albumart.jpg"},  // a disc folder's own picture first
  };
  const auto b = buildBrowse(*snapshot, table.get(), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.album);
    const BrowseAlbum* al = b->album(albumID("A", c.album));
    ASSERT_NE(al, nullptr);
    ASSERT_TRUE(al->hasCover);
    const BrowseCover* cover = b->cover(al->coverKey);
    ASSERT_NE(cover, nullptr);
    EXPECT_FALSE(cover->embedded);
    EXPECT_EQ(coverPath(*cover, *snapshot, *table), c.path);
  }
  // Another table without the folder's picture names no file for the cover.
  const BrowseCover* top = b->cover(b->album(albumID("A", "Top"))->coverKey);
  EXPECT_EQ(coverPath(*top, *snapshot, *tableFor(*snapshot, {})), std::nullopt);
}

TEST(BrowseTest, LowerCaseNamesForSearch) {
  const auto b = buildBrowse(*snapshotOf({"Zed/Alpha/1.mp3", "abba/gold/1.mp3", "\xC3\x89lan/E/1.mp3"}));
  std::vector<std::string> got;
  for (const BrowseArtist& a : b->artists) got.emplace_back(a.Lower());
  for (const BrowseAlbum& al : b->albums) got.emplace_back(al.Lower());
  EXPECT_EQ(got, (std::vector<std::string>{"abba", "zed", "\xC3\xA9lan", "gold", "alpha", "e"}));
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
