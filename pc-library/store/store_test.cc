#include "pc-library/store/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <sstream>

#include "pc-library/library/temp_tree.h"

namespace lyravale::store {
namespace {

using library::test::TempTree;

std::unique_ptr<Store> openOK(const std::string& folder) {
  auto opened = Store::open(folder);
  if (auto* why = std::get_if<std::string>(&opened)) {
    ADD_FAILURE() << *why;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<Store>>(opened));
}

std::string openError(const std::string& folder) {
  auto opened = Store::open(folder);
  if (auto* why = std::get_if<std::string>(&opened)) return *why;
  return "";
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(library::test::fsPath(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

constexpr uint64_t kSong = 0xf43bc512553930ecULL;

TEST(ItemKeyTest, ParsesTheIDsThatRepliesWrite) {
  const struct {
    const char* id;
    bool ok;
    Kind kind;
  } cases[] = {
      {"f43bc512553930ec", true, Kind::kSong},
      {"al-f43bc512553930ec", true, Kind::kAlbum},
      {"ar-f43bc512553930ec", true, Kind::kArtist},
      {"F43BC512553930EC", false, Kind::kSong},  // IDs are written in lower case
      {"f43bc512553930e", false, Kind::kSong},
      {"co-f43bc512553930ec", false, Kind::kSong},  // cover art is not marked
      {"pl-1", false, Kind::kSong},
      {"", false, Kind::kSong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::optional<ItemKey> item = parseItem(c.id);
    ASSERT_EQ(item.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(item->kind, c.kind);
    EXPECT_EQ(item->key, kSong);
    EXPECT_EQ(itemID(*item), c.id);
  }
}

TEST(MarkTableTest, AgreesWithAMapThroughGrowthAndRemovals) {
  MarkTable table;
  std::map<uint64_t, Mark> want;
  uint64_t x = 88172645463325252ULL;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 20000; ++i) {
    // Few distinct keys, many of them alike in their low bits, so that runs form and wrap.
    const uint64_t key = (next() % 3000) << (i % 3 == 0 ? 40 : 0);
    Mark m;
    if (next() % 3 != 0) {
      m.starredMs = static_cast<int64_t>(next() % (uint64_t{1} << 47));
      m.playedMs = static_cast<int64_t>(next() % (uint64_t{1} << 47));
      m.plays = static_cast<uint32_t>(next() % 100000);
      m.rating = static_cast<uint8_t>(next() % 6);
    }
    table.set(key, m);
    if (m.empty()) {
      want.erase(key);
    } else {
      want[key] = m;
    }
  }
  ASSERT_EQ(table.size(), want.size());
  for (const auto& [key, m] : want) {
    const std::optional<Mark> got = table.find(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(std::tie(got->starredMs, got->playedMs, got->plays, got->rating),
              std::tie(m.starredMs, m.playedMs, m.plays, m.rating));
  }
  std::size_t seen = 0;
  table.forEach([&](uint64_t key, const Mark&) { seen += want.count(key); });
  EXPECT_EQ(seen, want.size());
}

TEST(StoreTest, EverythingWrittenIsThereAfterReopening) {
  TempTree tree;
  {
    auto s = openOK(tree.root());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->changeMarks("ann", {{MarkChange::Type::kStar, {Kind::kSong, kSong}, 1000},
                                       {MarkChange::Type::kRate, {Kind::kAlbum, 7}, 4},
                                       {MarkChange::Type::kPlay, {Kind::kSong, kSong}, 3000},
                                       {MarkChange::Type::kPlay, {Kind::kSong, kSong}, 2000}})
                    .ok());
    Playlist p{0, "ann", "Road", "for the car", true, 10, 20, {kSong, 5, kSong}};
    ASSERT_TRUE(s->savePlaylist(p).ok());
    EXPECT_EQ(p.id, 1);
    ASSERT_TRUE(s->saveQueue("ann", PlayQueue{{5, kSong}, 1, 1234, 99, "phone"}).ok());
    ASSERT_TRUE(s->saveBookmark("ann", Bookmark{kSong, 60000, "chapter 2", 1, 2}).ok());
    Station r{0, "Radio", "http://radio.example/stream", ""};
    ASSERT_TRUE(s->saveStation(r).ok());
  }
  auto s = openOK(tree.root());
  ASSERT_TRUE(s);
  const Mark m = s->mark("ann", Kind::kSong, kSong);
  EXPECT_EQ(m.starredMs, 1000);
  EXPECT_EQ(m.plays, 2u);
  EXPECT_EQ(m.playedMs, 3000);  // the latest play, whatever the order they came in
  EXPECT_EQ(s->mark("ann", Kind::kAlbum, 7).rating, 4);
  EXPECT_TRUE(s->mark("bob", Kind::kSong, kSong).empty());  // users are apart
  const std::optional<Playlist> p = s->playlist(1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "Road");
  EXPECT_EQ(p->songs, (std::vector<uint64_t>{kSong, 5, kSong}));
  EXPECT_TRUE(p->isPublic);
  const std::optional<PlayQueue> q = s->queue("ann");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->songs, (std::vector<uint64_t>{5, kSong}));
  EXPECT_EQ(q->currentIndex, 1);
  EXPECT_EQ(q->positionMs, 1234);
  EXPECT_EQ(q->changedBy, "phone");
  ASSERT_EQ(s->bookmarks("ann").size(), 1u);
  EXPECT_EQ(s->bookmarks("ann")[0].comment, "chapter 2");
  ASSERT_EQ(s->stations().size(), 1u);

  // Clearing removes rows rather than keeping empty ones.
  ASSERT_TRUE(s->changeMarks("ann", {{MarkChange::Type::kRate, {Kind::kAlbum, 7}, 0}}).ok());
  EXPECT_TRUE(s->marks("ann", Kind::kAlbum).empty());
  ASSERT_TRUE(s->deletePlaylist(1).ok());
  Playlist again{0, "ann", "New", "", false, 1, 1, {}};
  ASSERT_TRUE(s->savePlaylist(again).ok());
  EXPECT_EQ(again.id, 2);  // a deleted playlist's ID is never given again
}

TEST(StoreTest, OneServerPerFolder) {
  TempTree tree;
  auto first = openOK(tree.root());
  ASSERT_TRUE(first);
  const std::string why = openError(tree.root());
  EXPECT_NE(why.find("in use by another Lyravale server"), std::string::npos) << why;
  EXPECT_NE(why.find(tree.root()), std::string::npos) << why;
  first.reset();
  EXPECT_TRUE(openOK(tree.root()));
}

TEST(StoreTest, AFileThatCannotBeUsedIsLeftAsItWas) {
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"random bytes", std::string(5000, '\x5a'), "not a database"},
      {"a truncated header", std::string("SQLite format 3\0", 16) + std::string(100, '\x01'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    ASSERT_TRUE(tree.file(std::string(kDatabaseName), c.bytes));
    const std::string why = openError(tree.root());
    // The file by its whole path (joined by the system's separator).
    EXPECT_NE(why.find(tree.root()), std::string::npos) << why;
    EXPECT_NE(why.find(std::string(kDatabaseName) + ":"), std::string::npos) << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_EQ(bytesOf(tree.path(std::string(kDatabaseName))), c.bytes);
  }
}

TEST(StoreTest, DatabasesOfANewerVersionOrOfAnotherProgramAreRefused) {
  TempTree tree;
  {
    auto s = openOK(tree.root());
    ASSERT_TRUE(s);
  }
  const std::string db = tree.path(std::string(kDatabaseName));
  std::string bytes = bytesOf(db);
  ASSERT_GT(bytes.size(), 64u);
  bytes[60 + 3] = 9;  // the header's user_version, big-endian at offset 60
  { std::ofstream(library::test::fsPath(db), std::ios::binary | std::ios::trunc) << bytes; }
  const std::string why = openError(tree.root());
  EXPECT_NE(why.find("newer version"), std::string::npos) << why;
  EXPECT_EQ(bytesOf(db), bytes);

  // Version 0 with tables in it: a database of another program.
  bytes[60 + 3] = 0;
  { std::ofstream(library::test::fsPath(db), std::ios::binary | std::ios::trunc) << bytes; }
  EXPECT_NE(openError(tree.root()).find("not a database of this program"), std::string::npos);
  EXPECT_EQ(bytesOf(db), bytes);
}

TEST(StoreTest, AFailedWriteChangesNothingAndTheNextOneWorks) {
  TempTree tree;
  auto s = openOK(tree.root());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->changeMarks("ann", {{MarkChange::Type::kStar, {Kind::kSong, 1}, 5}}).ok());
  // The file may not grow (max_page_count below its size): writes that need room
  // fail inside SQLite as on a full disk.
  s->limitSizeForTesting(true);
  Playlist big{0, "ann", "big", "", false, 1, 1, std::vector<uint64_t>(20000, kSong)};
  const Status full = s->savePlaylist(big);
  ASSERT_FALSE(full.ok());
  EXPECT_NE(full.error->find("full"), std::string::npos) << *full.error;
  std::vector<MarkChange> many;
  for (uint64_t k = 2; k < 5000; ++k) many.push_back({MarkChange::Type::kPlay, {Kind::kSong, k}, 9});
  EXPECT_FALSE(s->changeMarks("ann", many).ok());
  EXPECT_TRUE(s->playlists().empty());
  EXPECT_EQ(s->marks("ann", Kind::kSong).size(), 1u);
  s->limitSizeForTesting(false);
  EXPECT_TRUE(s->savePlaylist(big).ok());
  EXPECT_TRUE(s->changeMarks("ann", many).ok());
  EXPECT_EQ(s->marks("ann", Kind::kSong).size(), 4999u);  // key 1 and keys 2 to 4999
  // And what was written before the failures is all there after reopening.
  s.reset();
  s = openOK(tree.root());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->marks("ann", Kind::kSong).size(), 4999u);  // key 1 and keys 2 to 4999
  EXPECT_EQ(s->playlists().size(), 1u);
}

TEST(StoreTest, WritesFailOnceTheDatabaseFileIsGone) {
  TempTree tree;
  auto s = openOK(tree.root());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->changeMarks("ann", {{MarkChange::Type::kStar, {Kind::kSong, 1}, 5}}).ok());
  std::error_code ec;
  std::filesystem::remove_all(library::test::fsPath(tree.root()), ec);
  // Windows refuses to delete a file that is open.
  if (ec || std::filesystem::exists(library::test::fsPath(s->databasePath()))) {
    GTEST_SKIP() << "the open database cannot be deleted here";
  }
  const Status gone = s->changeMarks("ann", {{MarkChange::Type::kStar, {Kind::kSong, 2}, 6}});
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error->find("deleted or moved"), std::string::npos) << *gone.error;
  EXPECT_EQ(s->marks("ann", Kind::kSong).size(), 1u);
}

}  // namespace
}  // namespace lyravale::store
