#include "pc-library/media/pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pc-library/library/temp_tree.h"
#include "pc-library/library/track.h"

namespace lyravale::media {
namespace {

using library::Track;

TEST(CoverNameTest, NamesAndDiscFolders) {
  const struct {
    const char* name;
    bool cover;
  } names[] = {
      {"cover.jpg", true},   {"Folder.JPEG", true},  {"FRONT.png", true},   {"album.jpg", true},
      {"AlbumArt.Png", true}, {"cover.gif", false},   {"covers.jpg", false}, {"cover", false},
      {".jpg", false},        {"back.jpg", false},    {"cover.jpg.txt", false},
  };
  for (const auto& n : names) EXPECT_EQ(isCoverName(n.name), n.cover) << n.name;
  const struct {
    const char* name;
    bool disc;
  } folders[] = {
      {"CD1", true},  {"cd 2", true},   {"Disc 2", true}, {"disk03", true},  {"Disc_1", true},
      {"CD", false},  {"Disco 2", false}, {"CD1 bonus", false}, {"Album", false}, {"2", false},
  };
  for (const auto& f : folders) EXPECT_EQ(isDiscFolder(f.name), f.disc) << f.name;
}

TEST(MakeRecordTest, TagsWinAndThePathFillsTheGaps) {
  MediaBatch batch;
  MediaInfo info;
  info.durationMs = 5400;
  info.title = "Real Title";
  info.album = "Caf\xC3\xA9";  // not ASCII: a lower-case copy is kept for the search
  info.genres = {"Jazz", "Bebop"};
  info.track = 70000;  // beyond what a record holds: clamped, never wrapped
  info.replayGain.trackGain = -6.5;
  const Track::Names names{"01 - Path Title", "Path Artist", "Path Album", false};
  const TrackMedia r = makeRecord(batch, FileStat{100, 7}, info, names);
  batch.texts.append(Track::kFormSlack, '\0');
  const MediaRef m(&batch, &r);
  EXPECT_TRUE(m.read());
  EXPECT_EQ(m.title(), "Real Title");
  EXPECT_EQ(m.artist(), "Path Artist");
  EXPECT_EQ(m.album(), "Caf\xC3\xA9");
  EXPECT_EQ(m.searchText(), "real title path artist caf\xC3\xA9");
  EXPECT_EQ(m.genres(), std::string("Jazz") + kGenreSeparator + "Bebop");
  EXPECT_EQ(m.firstGenre(), "Jazz");
  EXPECT_EQ(r.track, 0xFFFF);
  EXPECT_EQ(r.durationMs, 5400u);
  ASSERT_TRUE(m.gains());
  EXPECT_EQ((*m.gains())[0], -6.5f);
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(std::isnan((*m.gains())[i])) << i;

  const TrackMedia unread = makeRecord(batch, FileStat{3, 9}, std::nullopt, names);
  EXPECT_FALSE(unread.read);
  EXPECT_EQ(unread.stat, (FileStat{3, 9}));
}

TEST(MakeRecordTest, AlbumArtistAndGenresAreKeptOncePerBatch) {
  // Albums of a batch in no order, their tracks apart; rows that differ only in
  // where the NUL between album artist and genres falls must stay apart.
  const struct {
    const char* albumArtist;
    std::vector<std::string> genres;
  } albums[] = {
      {"Artist 1", {"Rock"}},
      {"Artist 2", {"Rock", "Pop"}},
      {"", {"Jazz"}},          // genres alone
      {"Artist 3", {}},        // album artist alone
      {"", {}},                // neither: the empty text at offset 0
      {"AB", {}},
      {"A", {"B"}},            // the same letters as "AB", split otherwise
      {"Caf\xC3\xA9", {"", "Pop"}},  // an empty genre is skipped
  };
  constexpr int kAlbums = sizeof albums / sizeof albums[0];
  MediaBatch batch;
  std::vector<TrackMedia> records;
  std::vector<int> albumOf;
  for (int i = 0; i < 200; ++i) {
    const int a = (i * 7 + i / 3) % kAlbums;
    MediaInfo info;
    info.title = "Song " + std::to_string(i);
    info.albumArtist = albums[a].albumArtist;
    info.genres = albums[a].genres;
    records.push_back(makeRecord(batch, FileStat{i, i}, info, Track::Names{"t", "ar", "al", false}));
    albumOf.push_back(a);
  }
  batch.texts.append(Track::kFormSlack, '\0');
  std::vector<uint32_t> tagsOf(kAlbums, UINT32_MAX);
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& album = albums[albumOf[i]];
    const MediaRef m(&batch, &records[i]);
    std::string genres;
    for (const std::string& g : album.genres) {
      if (g.empty()) continue;
      if (!genres.empty()) genres.push_back(kGenreSeparator);
      genres += g;
    }
    EXPECT_EQ(m.albumArtist(), album.albumArtist);
    EXPECT_EQ(m.genres(), genres);
    EXPECT_EQ(m.title(), "Song " + std::to_string(i));
    // Every album's text is kept once: all its tracks point at one place.
    uint32_t& first = tagsOf[albumOf[i]];
    if (first == UINT32_MAX) first = records[i].tags;
    EXPECT_EQ(records[i].tags, first);
  }
  EXPECT_EQ(tagsOf[4], 0u);
  std::vector<uint32_t> distinct(tagsOf.begin(), tagsOf.end());
  std::sort(distinct.begin(), distinct.end());
  EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
}

TEST(MakeRecordTest, ReplayGainValuesComeBackAsRead) {
  const struct {
    std::optional<double> trackGain, albumGain, trackPeak, albumPeak;
    const char* title;
  } cases[] = {
      {-6.5, -7.25, 0.988, std::nullopt, "Plain"},
      {-9.99, std::nullopt, 0.912345, 1.05, "Caf\xC3\xA9"},  // with a lower-case copy after the names
      {-6.50390625, -4.1, std::nullopt, std::nullopt, "R128"},  // Opus: steps of 1/256 dB
      {std::nullopt, std::nullopt, std::nullopt, 0.5, ""},      // the path's title
      {1e7, std::nullopt, std::nullopt, std::nullopt, "Wild"},   // out of range: none known
  };
  MediaBatch batch;
  std::vector<TrackMedia> records;
  for (const auto& c : cases) {
    MediaInfo info;
    info.title = c.title;
    info.replayGain = {c.trackGain, c.albumGain, c.trackPeak, c.albumPeak};
    records.push_back(makeRecord(batch, FileStat{1, 1}, info, Track::Names{"Path", "Ar", "Al", false}));
  }
  batch.texts.append(Track::kFormSlack, '\0');
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.title);
    const MediaRef m(&batch, &records[i]);
    EXPECT_EQ(m.title(), *c.title ? c.title : "Path");
    EXPECT_EQ(m.album(), "Al");
    const std::optional<double> want[] = {c.trackGain, c.albumGain, c.trackPeak, c.albumPeak};
    const bool any = (want[0] && *want[0] < 1e6) || want[1] || want[2] || want[3];
    ASSERT_EQ(m.gains().has_value(), any);
    if (!any) continue;
    for (int k = 0; k < 4; ++k) {
      // The same float as before, so the same digits in the replies.
      if (want[k]) {
        EXPECT_EQ((*m.gains())[k], static_cast<float>(*want[k])) << k;
      } else {
        EXPECT_TRUE(std::isnan((*m.gains())[k])) << k;
      }
    }
  }
  EXPECT_EQ(MediaRef(&batch, &records[1]).searchText(), "caf\xC3\xA9 ar al");
}

TEST(MediaTableTest, FindsRecordsUnderUnsortedKeys) {
  auto batch = std::make_shared<MediaBatch>();
  const std::vector<uint64_t> keys = {900, 5, 77, UINT64_MAX, 0};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    MediaInfo info;
    info.title = "T" + std::to_string(i);
    batch->records.push_back(makeRecord(*batch, FileStat{static_cast<int64_t>(i), 0}, info, {}));
  }
  const auto table = MediaTable::of(batch, keys);
  EXPECT_EQ(table->size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const MediaRef m = table->find(keys[i]);
    ASSERT_TRUE(m) << keys[i];
    EXPECT_EQ(m.title(), "T" + std::to_string(i));
  }
  EXPECT_FALSE(table->find(6));
  EXPECT_FALSE(table->find(901));
}

class PassTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tree_.ok()); }

  void scanAndPass() {
    lib_.scan();
    pass_.runOnce();
  }
  MediaRef of(const std::string& rel) {
    table_ = pass_.current();
    return table_->find(Track::make(rel, "", "").Key());
  }
  // Sets the file's modification time `seconds` from now.
  void touch(const std::string& rel, int seconds) {
    std::filesystem::last_write_time(library::test::fsPath(tree_.root() + "/" + rel),
                                     std::filesystem::file_time_type::clock::now() + std::chrono::seconds(seconds));
  }

  library::test::TempTree tree_;
  library::Library lib_{tree_.root()};
  MediaPass pass_{lib_, 2};
  std::shared_ptr<const MediaTable> table_;
};

TEST_F(PassTest, EveryFileGetsItsStatAndFilesThatAreNotAudioStayUnread) {
  ASSERT_TRUE(tree_.file("A/B/01 - x.mp3", "not audio at all"));
  ASSERT_TRUE(tree_.file("A/B/02 - y.flac", ""));
  ASSERT_TRUE(tree_.file("A/B/cover.jpg", "jpeg"));
  ASSERT_TRUE(tree_.file("A/Disc Set/CD1/01 - z.ogg", "x"));
  ASSERT_TRUE(tree_.file("A/Disc Set/Folder.PNG", "png"));
  int published = 0;
  pass_.onPublish([&] { ++published; });
  scanAndPass();
  EXPECT_FALSE(pass_.scanning());
  EXPECT_EQ(pass_.passCount(), 3u);
  EXPECT_GE(published, 1);

  const MediaRef x = of("A/B/01 - x.mp3");
  ASSERT_TRUE(x);
  EXPECT_FALSE(x.read());
  EXPECT_EQ(x->stat.size, 16);
  ASSERT_TRUE(of("A/B/02 - y.flac"));
  EXPECT_EQ(of("A/B/02 - y.flac")->stat.size, 0);
  EXPECT_EQ(table_->size(), 3u);
  EXPECT_EQ(table_->readCount(), 0u);

  // The cover of the folder, and that of a disc folder's parent.
  ASSERT_NE(table_->cover("A/B"), nullptr);
  EXPECT_EQ(table_->cover("A/B")->name, "cover.jpg");
  ASSERT_NE(table_->cover("A/Disc Set"), nullptr);
  EXPECT_EQ(table_->cover("A/Disc Set")->name, "Folder.PNG");
  EXPECT_EQ(table_->cover("A/Disc Set/CD1"), nullptr);
}

TEST_F(PassTest, UnchangedFilesKeepTheirRecordsAndGoneOnesAreDropped) {
  ASSERT_TRUE(tree_.file("A/B/1.mp3", "one"));
  ASSERT_TRUE(tree_.file("A/B/2.mp3", "two"));
  ASSERT_TRUE(tree_.file("A/B/4.mp3", "four"));
  scanAndPass();
  const TrackMedia* kept = &*of("A/B/4.mp3");

  // One file changes size and time, one goes, one comes.
  ASSERT_TRUE(tree_.file("A/B/2.mp3", "two and more"));
  touch("A/B/2.mp3", 5);
  std::filesystem::remove(library::test::fsPath(tree_.root() + "/A/B/1.mp3"));
  ASSERT_TRUE(tree_.file("A/B/3.mp3", "three"));
  pass_.runOnce();  // the index is not rescanned yet: 1.mp3 is still listed
  ASSERT_TRUE(of("A/B/2.mp3"));
  EXPECT_EQ(of("A/B/2.mp3")->stat.size, 12);
  EXPECT_EQ(&*of("A/B/4.mp3"), kept);  // the same record, not read again
  EXPECT_FALSE(of("A/B/1.mp3"));       // gone from the disk: no record
  EXPECT_FALSE(of("A/B/3.mp3"));       // not in the index yet

  scanAndPass();
  EXPECT_TRUE(of("A/B/3.mp3"));
  EXPECT_EQ(table_->size(), 3u);
}

TEST_F(PassTest, RecordsOfLaterBatchesStayFoundWhenAnEarlierBatchGoes) {
  ASSERT_TRUE(tree_.file("A/1.mp3", "1"));
  ASSERT_TRUE(tree_.file("A/2.mp3", "22"));
  ASSERT_TRUE(tree_.file("A/3.mp3", "333"));
  scanAndPass();
  // Two passes each change some files, so three batches hold records; the third
  // change leaves the first batch unused and the others are numbered anew.
  ASSERT_TRUE(tree_.file("A/1.mp3", "1111"));
  ASSERT_TRUE(tree_.file("A/2.mp3", "22222"));
  pass_.runOnce();
  ASSERT_TRUE(tree_.file("A/3.mp3", "333333"));
  pass_.runOnce();
  const std::pair<const char*, int64_t> sizes[] = {{"A/1.mp3", 4}, {"A/2.mp3", 5}, {"A/3.mp3", 6}};
  for (const auto& [rel, size] : sizes) {
    ASSERT_TRUE(of(rel)) << rel;
    EXPECT_EQ(of(rel)->stat.size, size) << rel;
  }
  EXPECT_EQ(table_->size(), 3u);
}

// With the fixtures of the media reader's tests, the pass reads real files.
TEST_F(PassTest, ReadsRealAudioFiles) {
  const char* fixtures = std::getenv("LYRAVALE_MEDIA_FIXTURES");
  if (fixtures == nullptr || *fixtures == '\0') GTEST_SKIP() << "no fixtures";
  namespace fs = std::filesystem;
  std::error_code ec;
  int copied = 0;
  for (const auto& entry : fs::directory_iterator(library::test::fsPath(fixtures), ec)) {
    const std::string name = library::test::utf8Of(entry.path().filename());
    if (!library::mediaType(library::extension(name))) continue;
    fs::create_directories(library::test::fsPath(tree_.root() + "/Fix"), ec);
    fs::copy_file(entry.path(), library::test::fsPath(tree_.root() + "/Fix/" + name), ec);
    ++copied;
  }
  if (copied == 0) GTEST_SKIP() << "no audio fixtures";
  scanAndPass();
  table_ = pass_.current();
  EXPECT_GT(table_->readCount(), 0u);
  std::size_t withDuration = 0;
  for (const Track& t : lib_.current()->tracks) {
    const MediaRef m = table_->find(t.Key());
    ASSERT_TRUE(m) << t.Rel();
    if (m.read() && m->durationMs > 0) ++withDuration;
  }
  EXPECT_EQ(withDuration, table_->readCount());
}

}  // namespace
}  // namespace lyravale::media

namespace lyravale::media {
namespace {

// Counts the files the pass asks for; when `down`, no helper can be started.
class CountingHelper final : public MediaHelper {
 public:
  bool down = false;
  int asked = 0;
  std::optional<MediaInfo> read(const std::string&, const ReadOptions&, Lane) override { return std::nullopt; }
  std::vector<Read> readMany(const std::vector<std::string>& paths, const ReadOptions&, Lane) override {
    asked += static_cast<int>(paths.size());
    return std::vector<Read>(paths.size(), Read{std::nullopt, down});
  }
  std::vector<ScaledPicture> scale(std::string_view, const std::vector<int>&, const std::string&,
                                   const std::optional<FileStat>&) override {
    return {};
  }
};

TEST_F(PassTest, FilesNoHelperCouldReadAreAskedForAgainAndUnreadableOnesAreNot) {
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(tree_.file("A/B/" + std::to_string(i) + ".mp3", "x"));
  auto helper = std::make_unique<CountingHelper>();
  CountingHelper* h = helper.get();
  pass_.useHelper(std::move(helper));
  h->down = true;
  scanAndPass();
  EXPECT_EQ(h->asked, 40);  // in batches, every file once
  EXPECT_FALSE(of("A/B/7.mp3").read());
  h->down = false;
  pass_.runOnce();
  EXPECT_EQ(h->asked, 80);  // nothing was known of them: asked again
  pass_.runOnce();
  EXPECT_EQ(h->asked, 80);  // now known as unreadable until they change
}

}  // namespace
}  // namespace lyravale::media
