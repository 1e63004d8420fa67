#include "pc-library/library/scanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "pc-library/library/index.h"
#include "pc-library/library/temp_tree.h"

namespace lyravale::library {
namespace {

std::vector<std::string> rels(const std::vector<Track>& tracks) {
  std::vector<std::string> out;
  for (const Track& t : tracks) out.emplace_back(t.Rel());
  return out;
}

// A library that exercises ordering, links, odd names and non-audio files.
class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.ok());
    for (const char* f : {"B.mp3", "a.mp3", "a/x.mp3", "a b/x.mp3", "x.mp3/inner.flac",
                          ".hidden.mp3", "empty.wav", "Song.MP3", "Artist/Album/01 - Song.mp3",
                          "back\\slash.mp3", "bad\xFF.ogg", "cover.jpg", "playlist.m3u",
                          "noext", "song.mp3.bak", "deep/er/still/t.aac"}) {
      ASSERT_TRUE(tree_.file(f, "data"));
    }
    ASSERT_TRUE(tree_.file("empty.wav"));
    ASSERT_TRUE(tree_.folder("emptydir"));
    ASSERT_TRUE(tree_.link("a", "zlinkdir"));              // link to a folder
    ASSERT_TRUE(tree_.link("a/x.mp3", "linked.ogg"));      // link to a file
    ASSERT_TRUE(tree_.link("nowhere", "dangling.mp3"));    // a link is never a folder
  }

  test::TempTree tree_;
};

TEST_F(ScannerTest, ListSortedByRelBytes) {
  const auto snap = buildSnapshot(tree_.root());
  const std::vector<std::string> want = {
      ".hidden.mp3",
      "Artist/Album/01 - Song.mp3",
      "B.mp3",  // upper case before lower case
      "Song.MP3",
      "a b/x.mp3",  // a blank sorts before "/" although the walk visits "a" first
      "a.mp3",
      "a/x.mp3",
      "back/slash.mp3",  // "\" in a name becomes "/"
      "bad\xFF.ogg",
      "dangling.mp3",
      "deep/er/still/t.aac",
      "empty.wav",
      "linked.ogg",
      "x.mp3/inner.flac",  // the folder x.mp3 is not a track, its contents are
  };
  EXPECT_EQ(rels(snap->tracks), want);
}

TEST_F(ScannerTest, WalkVisitsNamesInByteOrderFolderFirst) {
  std::vector<Track> walked;
  walkLibrary(normalizePath(tree_.root()), walked);
  const std::vector<std::string> want = {
      ".hidden.mp3", "Artist/Album/01 - Song.mp3", "B.mp3", "Song.MP3", "a/x.mp3",
      "a b/x.mp3", "a.mp3", "back/slash.mp3", "bad\xFF.ogg", "dangling.mp3",
      "deep/er/still/t.aac", "empty.wav", "linked.ogg", "x.mp3/inner.flac",
  };
  EXPECT_EQ(rels(walked), want);
}

TEST_F(ScannerTest, TrackFieldsFromWalk) {
  // A messy spelling of the folder still gives normalised paths.
  const auto snap = buildSnapshot(tree_.root() + "//./");
  const Track* song = snap->find(trackID("Artist/Album/01 - Song.mp3"));
  ASSERT_NE(song, nullptr);
  EXPECT_EQ(song->Title(), "01 - Song");
  EXPECT_EQ(song->Artist(), "Artist");
  EXPECT_EQ(song->Album(), "Album");
  EXPECT_EQ(song->Mime(), "audio/mpeg");
  EXPECT_EQ(song->Path(), tree_.root() + "/Artist/Album/01 - Song.mp3");

  const Track* slash = snap->find(trackID("back/slash.mp3"));
  ASSERT_NE(slash, nullptr);
  EXPECT_EQ(slash->Album(), "back");
  EXPECT_EQ(slash->Title(), "slash");
  EXPECT_EQ(slash->Path(), tree_.root() + "/back\\slash.mp3");  // name as on disk

  const Track* upper = snap->find(trackID("Song.MP3"));
  ASSERT_NE(upper, nullptr);
  EXPECT_EQ(upper->Title(), "Song.MP3");
  EXPECT_EQ(upper->Mime(), "audio/mpeg");

  const Track* bad = snap->find(trackID("bad\xFF.ogg"));
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->Title(), "bad\xFF");
  EXPECT_EQ(bad->SearchText(), "bad\xEF\xBF\xBD my music  bad\xEF\xBF\xBD.ogg");
}

TEST_F(ScannerTest, FindMatchesExactID) {
  const auto snap = buildSnapshot(tree_.root());
  ASSERT_FALSE(snap->tracks.empty());
  for (const Track& t : snap->tracks) {
    SCOPED_TRACE(t.Rel());
    EXPECT_EQ(snap->find(t.ID()), &t);
  }
  const std::string id = trackID("a.mp3");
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
      {"g" + id.substr(1), "not hex"},
      {trackID("zlinkdir/x.mp3"), "below a link to a folder"},
      {trackID("cover.jpg"), "not audio"},
      {"", "empty"},
  };
  for (const auto& m : misses) {
    SCOPED_TRACE(m.why);
    EXPECT_EQ(snap->find(m.id), nullptr);
  }
}

TEST_F(ScannerTest, UnlistableFolderIsSkipped) {
  ASSERT_TRUE(tree_.file("locked/in.mp3"));
  ASSERT_EQ(chmod(tree_.path("locked").c_str(), 0), 0);
  const auto snap = buildSnapshot(tree_.root());
  EXPECT_NE(snap->find(trackID("a/x.mp3")), nullptr);  // the rest is indexed
  if (geteuid() != 0) {  // root reads the folder regardless of its mode
    EXPECT_EQ(snap->find(trackID("locked/in.mp3")), nullptr);
  }
}

TEST_F(ScannerTest, UnusableLibraryFolderGivesEmptyIndex) {
  ASSERT_TRUE(tree_.link(tree_.path("a"), "liblink"));
  const struct {
    std::string dir;
    const char* why;
  } cases[] = {
      {tree_.path("liblink"), "the folder is a link"},
      {tree_.path("liblink/"), "a trailing separator does not follow the link"},
      {tree_.path("missing"), "missing"},
      {tree_.path("B.mp3"), "a file, not a folder"},
      {tree_.path("emptydir"), "empty"},
      {"", "no folder given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto snap = buildSnapshot(c.dir);
    ASSERT_NE(snap, nullptr);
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
    const std::string name = "d" + std::to_string(100 + f);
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
  walkLibrary(normalizePath(tree.root()), walked);
  EXPECT_EQ(rels(walked), want);

  const auto snap = makeSnapshot(walked);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rels(snap->tracks), want);
  for (const Track& t : snap->tracks) ASSERT_EQ(snap->find(t.ID()), &t) << t.Rel();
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

}  // namespace
}  // namespace lyravale::library
