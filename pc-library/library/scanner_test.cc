#include "pc-library/library/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "pc-library/library/index.h"
#include "pc-library/library/temp_tree.h"
#include "pc-library/library/winpath.h"
#include "pc-library/library/workers.h"

namespace lyravale::library {
namespace {

std::vector<std::string> rels(const std::vector<Track>& tracks) {
  std::vector<std::string> out;
  for (const Track& t : tracks) out.emplace_back(t.Rel());
  return out;
}

// A library that exercises ordering, odd names and non-audio files, with names
// that every system can hold. (scanner_posix_test.cc adds links, "\" and bytes
// that are not UTF-8; walk_windows_test.cc adds names only Windows has trouble with.)
class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.ok());
    for (const char* f : {"B.mp3", "a.mp3", "a/x.mp3", "a b/x.mp3", "x.mp3/inner.flac",
                          ".hidden.mp3", "Song.MP3", "Artist/Album/01 - Song.mp3",
                          "Caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.mp3",  // "Café/日本.mp3"
                          "\xEF\xBD\x81.ogg",      // U+FF41: before U+1F3B5 in UTF-8 only
                          "\xF0\x9F\x8E\xB5.ogg",  // U+1F3B5, a surrogate pair in UTF-16
                          "cover.jpg", "playlist.m3u", "noext", "song.mp3.bak",
                          "deep/er/still/t.aac"}) {
      ASSERT_TRUE(tree_.file(f, "data")) << f;
    }
    ASSERT_TRUE(tree_.file("empty.wav"));
    ASSERT_TRUE(tree_.folder("emptydir"));
  }

  // The Path the scanner gives the file `rel` ("/"-joined) of the tree.
  std::string pathOf(const std::string& rel) const {
    std::string out = normalLibraryPath(tree_.root());
    for (char c : "/" + rel) out.push_back(c == '/' ? pathSeparator() : c);
    return out;
  }

  test::TempTree tree_;
};

TEST_F(ScannerTest, ListSortedByRelBytes) {
  const auto snap = buildSnapshot(tree_.root());
  ASSERT_NE(snap, nullptr);
  const std::vector<std::string> want = {
      ".hidden.mp3",
      "Artist/Album/01 - Song.mp3",
      "B.mp3",  // upper case before lower case
      "Caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.mp3",
      "Song.MP3",
      "a b/x.mp3",  // a blank sorts before "/" although the walk visits "a" first
      "a.mp3",
      "a/x.mp3",
      "deep/er/still/t.aac",
      "empty.wav",
      "x.mp3/inner.flac",  // the folder x.mp3 is not a track, its contents are
      "\xEF\xBD\x81.ogg",
      "\xF0\x9F\x8E\xB5.ogg",
  };
  EXPECT_EQ(rels(snap->tracks), want);
}

TEST_F(ScannerTest, WalkVisitsNamesInByteOrderFolderFirst) {
  std::vector<Track> walked;
  ASSERT_EQ(walkLibrary(normalLibraryPath(tree_.root()), walked), WalkStatus::kDone);
  const std::vector<std::string> want = {
      ".hidden.mp3", "Artist/Album/01 - Song.mp3", "B.mp3",
      "Caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.mp3", "Song.MP3", "a/x.mp3", "a b/x.mp3", "a.mp3",
      "deep/er/still/t.aac", "empty.wav", "x.mp3/inner.flac", "\xEF\xBD\x81.ogg",
      "\xF0\x9F\x8E\xB5.ogg",
  };
  EXPECT_EQ(rels(walked), want);
}

TEST_F(ScannerTest, TrackFieldsFromWalk) {
  // A messy spelling of the folder still gives normalised paths.
  const auto snap = buildSnapshot(tree_.root() + "//./");
  ASSERT_NE(snap, nullptr);
  const Track* song = snap->find(trackID("Artist/Album/01 - Song.mp3"));
  ASSERT_NE(song, nullptr);
  EXPECT_EQ(song->Title(), "01 - Song");
  EXPECT_EQ(song->Artist(), "Artist");
  EXPECT_EQ(song->Album(), "Album");
  EXPECT_EQ(song->Mime(), "audio/mpeg");
  EXPECT_EQ(song->Path(), pathOf("Artist/Album/01 - Song.mp3"));

  const Track* upper = snap->find(trackID("Song.MP3"));
  ASSERT_NE(upper, nullptr);
  EXPECT_EQ(upper->Title(), "Song.MP3");
  EXPECT_EQ(upper->Mime(), "audio/mpeg");

  const std::string cafe = "Caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.mp3";
  const Track* wide = snap->find(trackID(cafe));
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->Album(), "Caf\xC3\xA9");
  EXPECT_EQ(wide->Title(), "\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(wide->Path(), pathOf(cafe));
}

TEST_F(ScannerTest, FindMatchesExactID) {
  const auto snap = buildSnapshot(tree_.root());
  ASSERT_NE(snap, nullptr);
  ASSERT_FALSE(snap->tracks.empty());
  for (const Track& t : snap->tracks) {
    SCOPED_TRACE(t.Rel());
    EXPECT_EQ(snap->find(t.ID()), &t);
  }
  const std::string id = trackID("a.mp3");
  std::string notHex = "g";  // appended, not prepended: g++ 12 at -O3 warns falsely
  notHex += id.substr(1);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  ASSERT_NE(upper, id);  // the ID has a letter digit to change
  const struct {
    std::string id;
    const char* why;
  } misses[] = {
      {upper, "upper-case digits"},
      {id.substr(0, 15), "too short"},
      {id + "0", "too long"},
      {notHex, "not hex"},
      {trackID("cover.jpg"), "not audio"},
      {"", "empty"},
  };
  for (const auto& m : misses) {
    SCOPED_TRACE(m.why);
    EXPECT_EQ(snap->find(m.id), nullptr);
  }
}

TEST_F(ScannerTest, UnusableLibraryFolderGivesEmptyIndex) {
  const struct {
    std::string dir;
    const char* why;
  } cases[] = {
      {tree_.path("missing"), "missing"},
      {tree_.path("missing/below"), "below a missing folder"},
      {tree_.path("B.mp3"), "a file, not a folder"},
      {tree_.path("emptydir"), "empty"},
      {"", "no folder given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto snap = buildSnapshot(c.dir);
    ASSERT_NE(snap, nullptr);  // a complete walk of nothing, not a failed one
    EXPECT_TRUE(snap->tracks.empty());
    EXPECT_EQ(snap->find(trackID("x.mp3")), nullptr);
  }
}

TEST(WalkTest, LargeWalkKeepsWalkOrder) {
  // Enough files that the tracks are made on several threads.
  test::TempTree tree;
  ASSERT_TRUE(tree.ok());
  std::vector<std::string> want;
  for (int f = 0; f < 12; ++f) {
    // "d105" is walked before "d105 x" but sorts after it.
    std::string name = "d";  // appended, not prepended: g++ 12 at -O3 warns falsely
    name += std::to_string(100 + f);
    for (const std::string& folder : {name, name + " x"}) {
      ASSERT_TRUE(tree.folder(folder));
      for (int i = 0; i < 400; ++i) {
        const std::string rel = folder + "/" + std::to_string(1000 + i) + ".ogg";
        ASSERT_TRUE(tree.file(rel));
        want.push_back(rel);
      }
    }
  }
  std::vector<Track> walked;
  ASSERT_EQ(walkLibrary(normalLibraryPath(tree.root()), walked), WalkStatus::kDone);
  EXPECT_EQ(rels(walked), want);

  const auto snap = makeSnapshot(walked);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rels(snap->tracks), want);
  for (const Track& t : snap->tracks) ASSERT_EQ(snap->find(t.ID()), &t) << t.Rel();

  // Every scan starts and ends its worker threads afresh; whatever a thread leaves
  // behind when it ends must not hurt the next scans (with MinGW, a thread_local
  // string used by the track builder corrupted the heap as its thread ended).
  for (int scan = 0; scan < 10; ++scan) {
    std::vector<Track> again;
    ASSERT_EQ(walkLibrary(normalLibraryPath(tree.root()), again), WalkStatus::kDone);
    ASSERT_EQ(again.size(), walked.size()) << "scan " << scan;
    ASSERT_EQ(again.back().Rel(), walked.back().Rel());
  }
}

// Each walk worker keeps the paths it finds in arena blocks of 1 MiB, starting a
// new block when one is full. A library whose paths fill many blocks, in one
// folder and spread over many, is scanned whole, with every field right, however
// many workers share the walk.
TEST(WalkTest, PathsFillingManyArenaBlocksAreAllKept) {
  test::TempTree tree;
  ASSERT_TRUE(tree.ok());
  struct Want {
    std::string rel, title, artist, album;
    const char* mime;
    std::string path = {}, id = {};  // filled in once the tree is made
  };
  std::vector<Want> want;
  // One folder of 40,000 files whose paths are 65 bytes: 2.6 MiB, listed by one
  // worker. Windows walks on one thread into one arena, which the rest of the tree
  // fills too; there the folder is smaller, since Wine takes longer for each new
  // file of a folder the more it holds (40,000 take minutes).
  const int crowded = pathSeparator() == '/' ? 40000 : 2000;
  const std::string crowdedArtist = "Crowded Artist", crowdedAlbum = "Crowded Album";
  for (int i = 0; i < crowded; ++i) {
    std::string title = "Track ";  // appended, not prepended: g++ 12 at -O3 warns falsely
    title += std::to_string(100000 + i);
    title += " of a crowded folder";
    want.push_back({crowdedArtist + "/" + crowdedAlbum + "/" + title + ".ogg", title, crowdedArtist, crowdedAlbum,
                    "audio/ogg"});
  }
  // 150 folders of 200 files whose paths are about 158 bytes: 4.6 MiB in all,
  // several blocks for each of two workers. (Paths stay well below the
  // 260 characters that Windows file calls take without the long form.)
  for (int a = 0; a < 15; ++a) {
    std::string artist = "Artist ";
    artist += std::to_string(10 + a);
    artist += " " + std::string(45, static_cast<char>('a' + a));
    for (int b = 0; b < 10; ++b) {
      std::string album = "Album ";
      album += std::to_string(10 + b);
      album += " " + std::string(45, static_cast<char>('A' + b));
      for (int i = 0; i < 200; ++i) {
        std::string title = std::to_string(1000 + i);
        title += " - a title of some length, as titles go";
        const bool flac = i % 3 == 0;
        want.push_back({artist + "/" + album + "/" + title + (flac ? ".flac" : ".mp3"), title, artist, album,
                        flac ? "audio/flac" : "audio/mpeg"});
      }
    }
  }
  for (const Want& w : want) ASSERT_TRUE(tree.file(w.rel)) << w.rel;
  std::sort(want.begin(), want.end(), [](const Want& x, const Want& y) { return x.rel < y.rel; });
  const std::string root = normalLibraryPath(tree.root());
  for (Want& w : want) {
    w.path = root;
    for (char c : "/" + w.rel) w.path.push_back(c == '/' ? pathSeparator() : c);
    w.id = trackID(w.rel);
  }

  for (const unsigned threads : {1u, 2u, processorCount()}) {
    SCOPED_TRACE(threads);
    const auto snap = buildSnapshot(tree.root(), nullptr, threads);
    ASSERT_NE(snap, nullptr);
    ASSERT_EQ(snap->tracks.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
      const Track& t = snap->tracks[k];
      const Want& w = want[k];
      // The first wrong track says enough.
      ASSERT_EQ(t.Rel(), w.rel) << k;
      ASSERT_EQ(t.Title(), w.title) << w.rel;
      ASSERT_EQ(t.Artist(), w.artist) << w.rel;
      ASSERT_EQ(t.Album(), w.album) << w.rel;
      ASSERT_EQ(t.Mime(), w.mime) << w.rel;
      ASSERT_EQ(t.Path(), w.path) << w.rel;
      ASSERT_EQ(t.ID(), w.id) << w.rel;
      ASSERT_EQ(snap->find(t.ID()), &t) << w.rel;
    }
  }
}

TEST(TempTreeTest, RemovalTakesTheWholeTreeButNothingALinkPointsTo) {
  test::TempTree outside;
  ASSERT_TRUE(outside.ok());
  ASSERT_TRUE(outside.file("Kept/kept.mp3", "data"));
  std::string root;
  bool linked = false;
  {
    test::TempTree tree;
    ASSERT_TRUE(tree.ok());
    root = tree.root();
    for (const char* rel : {"a.mp3", "A/b.mp3", "A/B/C/c.flac", "Caf\xC3\xA9/d.ogg"}) ASSERT_TRUE(tree.file(rel, "x"));
    ASSERT_TRUE(tree.folder("Empty/Deeper"));
    // A folder that cannot be listed or written is opened up first.
    std::filesystem::permissions(test::fsPath(tree.path("A/B")), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::remove);
    // Where links can be made and told from folders, removing one leaves its
    // target alone.
    std::error_code ec;
    linked = tree.link(outside.path("Kept"), "A/link") &&
             std::filesystem::is_symlink(std::filesystem::symlink_status(test::fsPath(tree.path("A/link")), ec));
  }
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(test::fsPath(root), ec)) << root;
  if (linked) {
    EXPECT_TRUE(std::filesystem::exists(test::fsPath(outside.path("Kept/kept.mp3")), ec));
  }
}

TEST(MakeSnapshotTest, MapKeepsTrackReportedLast) {
  // IDs collide only for equal Rel here; the rule is the same for true collisions.
  const Track first = Track::make("a.mp3", "/first/a.mp3", "audio/mpeg");
  const Track other = Track::make("b.mp3", "/b.mp3", "audio/mpeg");
  const Track second = Track::make("a.mp3", "/second/a.mp3", "audio/mpeg");
  const struct {
    std::vector<Track> walk;
    const char* want;
  } cases[] = {
      {{first, other, second}, "/second/a.mp3"},
      {{second, other, first}, "/first/a.mp3"},
      {{other, first, second}, "/second/a.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const auto snap = makeSnapshot(c.walk);
    EXPECT_EQ(rels(snap->tracks), (std::vector<std::string>{"a.mp3", "a.mp3", "b.mp3"}));
    const Track* found = snap->find(trackID("a.mp3"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Path(), c.want);
    ASSERT_NE(snap->find(trackID("b.mp3")), nullptr);
  }
}

TEST(MakeSnapshotTest, AnyWalkOrderEndsSortedByRel) {
  // Names built from few characters on both sides of "/" give many ties on long
  // prefixes and many out-of-order runs.
  std::mt19937 rng(7);
  const char alphabet[] = {' ', '-', '.', '/', 'A', 'a', '\xC3'};
  for (int round = 0; round < 20; ++round) {
    std::vector<Track> walk;
    for (int i = 0; i < 300; ++i) {
      std::string rel;
      for (size_t k = 1 + rng() % 8; k > 0; --k) rel.push_back(alphabet[rng() % sizeof alphabet]);
      walk.push_back(Track::make(rel + ".mp3", "/p/" + std::to_string(i), "audio/mpeg"));
    }
    std::vector<std::string> want = rels(walk);
    std::sort(want.begin(), want.end());
    const auto snap = makeSnapshot(walk);
    ASSERT_EQ(rels(snap->tracks), want);
    // The map keeps the last of each Rel in walk order.
    for (size_t i = 0; i < walk.size(); ++i) {
      bool later = false;
      for (size_t j = i + 1; j < walk.size(); ++j) later = later || walk[j].Rel() == walk[i].Rel();
      if (!later) {
        const Track* found = snap->find(walk[i].ID());
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->Path(), walk[i].Path());
      }
    }
  }
}

TEST(MakeSnapshotTest, HandAssembledSnapshotIsSearchedToo) {
  Snapshot snap;
  snap.tracks = {Track::make("a.mp3", "/a.mp3", "audio/mpeg"),
                 Track::make("b.mp3", "/b.mp3", "audio/mpeg")};
  const Track* b = snap.find(trackID("b.mp3"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Rel(), "b.mp3");
  EXPECT_EQ(snap.find(trackID("c.mp3")), nullptr);
}

TEST(NormalizePathTest, LexicalNormalForm) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/music", "/music"},
      {"/music/", "/music"},
      {"/music//a/./b/", "/music/a/b"},
      {"/music/a/../b", "/music/b"},
      {"/../music", "/music"},  // nothing above the root
      {"/", "/"},
      {"//", "/"},
      {"music/..", "."},
      {"./music", "music"},
      {"../music/../..", "../.."},  // leading ".." of a relative path stays
      {"", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizePath(c.in), c.out);
  }
}

TEST(NormalizeWindowsPathTest, LexicalNormalForm) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Music", "C:\\Music"},
      {"C:/Music/", "C:\\Music"},  // "/" is read as "\"; no trailing separator
      {"C:\\Music\\\\a\\.\\b\\", "C:\\Music\\a\\b"},
      {"C:\\Music\\a\\..\\b", "C:\\Music\\b"},
      {"C:\\..\\Music", "C:\\Music"},  // nothing above the root
      {"C:\\", "C:\\"},                // a drive's root keeps its separator
      {"C:/", "C:\\"},
      {"C:\\Music\\..", "C:\\"},
      {"c:\\music", "c:\\music"},  // letter case as written
      {"C:", "C:"},                // drive-relative: the drive's current folder
      {"C:Music", "C:Music"},
      {"C:.\\Music\\", "C:Music"},
      {"C:Music\\..", "C:"},
      {"C:..\\Music", "C:..\\Music"},  // a leading ".." stays, as in any relative path
      {"1:/x", "1:\\x"},               // only a letter names a drive
      {"\\\\server\\share\\Music", "\\\\server\\share\\Music"},
      {"//server/share/Music/", "\\\\server\\share\\Music"},
      {"\\\\server\\share\\", "\\\\server\\share"},  // a share has no trailing separator
      {"\\\\server\\share\\a\\..\\..\\..", "\\\\server\\share"},  // ".." stops at the share
      {"\\\\server\\\\share", "\\\\server\\share"},
      {"\\\\?\\C:\\Music\\.", "C:\\Music"},  // the long form's prefix goes
      {"\\\\?\\UNC\\server\\share\\x", "\\\\server\\share\\x"},
      {"\\\\?\\unc\\server\\share", "\\\\server\\share"},
      {"\\\\.\\C:\\x", "C:\\x"},
      {"\\Music\\", "\\Music"},  // the root of the current drive
      {"\\", "\\"},
      {"/..", "\\"},
      {"Music\\a", "Music\\a"},
      {"Music/..", "."},
      {"..\\Music\\..\\..", "..\\.."},
      {".", "."},
      {"", "."},
      {"C:\\Album.\\CON.mp3\\x. ", "C:\\Album.\\CON.mp3\\x. "},  // names kept as they are
      {"C:\\...\\a", "C:\\...\\a"},  // only "." and ".." are special
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeWindowsPath(c.in), c.out);
    EXPECT_EQ(normalizeWindowsPath(c.out), c.out);  // the normal form is a fixed point
  }
}

TEST(LongPathFormTest, PrefixesAbsolutePathsOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Music\\a.mp3", "\\\\?\\C:\\Music\\a.mp3"},
      {"C:\\", "\\\\?\\C:\\"},
      {"\\\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\server\\share", "\\\\?\\UNC\\server\\share"},
      {"\\\\?\\C:\\x", "\\\\?\\C:\\x"},  // already long
      {"C:x", "C:x"},                    // relative forms are made absolute first
      {"\\x", "\\x"},
      {"x\\y", "x\\y"},
      {".", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(longPathForm(c.in), c.out);
  }
}

}  // namespace
}  // namespace lyravale::library
