#include "pc-library/library/index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pc-library/library/index_testing.h"
#include "pc-library/library/temp_tree.h"

namespace lyravale::library {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const Snapshot> snapshotOf(std::vector<std::string> rels) {
  std::vector<Track> tracks;
  for (const auto& r : rels) tracks.push_back(Track::make(r, "/m/" + r, "audio/mpeg"));
  return makeSnapshot(std::move(tracks));
}

TEST(LibraryTest, EmptyBeforeFirstScan) {
  const Library lib("/nonexistent");
  const auto snap = lib.current();
  ASSERT_NE(snap, nullptr);
  EXPECT_TRUE(snap->tracks.empty());
}

TEST(LibraryTest, InstallSwapsAndOldSnapshotStaysValid) {
  Library lib("/nonexistent");
  lib.install(snapshotOf({"old.mp3"}));
  const auto old = lib.current();
  lib.install(snapshotOf({"new1.mp3", "new2.mp3"}));
  // The reader's copy is unchanged and still usable after the swap.
  ASSERT_EQ(old->tracks.size(), 1u);
  EXPECT_EQ(old->tracks[0].Rel(), "old.mp3");
  EXPECT_NE(old->find(trackID("old.mp3")), nullptr);
  const auto now = lib.current();
  EXPECT_EQ(now->tracks.size(), 2u);
  EXPECT_EQ(now->find(trackID("old.mp3")), nullptr);

  lib.install(nullptr);  // never leaves the library without a snapshot
  ASSERT_NE(lib.current(), nullptr);
  EXPECT_TRUE(lib.current()->tracks.empty());
}

TEST(LibraryTest, ScanFollowsTheFolder) {
  test::TempTree tree;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree.file("lib/one.mp3"));
  Library lib(tree.path("lib"));
  lib.scan();
  EXPECT_EQ(lib.current()->tracks.size(), 1u);

  ASSERT_TRUE(tree.file("lib/two.mp3"));
  lib.scan();
  EXPECT_EQ(lib.current()->tracks.size(), 2u);

  // A folder that disappears gives an empty index; restored, the same IDs return.
  std::error_code ec;
  std::filesystem::rename(test::fsPath(tree.path("lib")), test::fsPath(tree.path("gone")), ec);
  ASSERT_FALSE(ec) << ec.message();
  lib.scan();
  EXPECT_TRUE(lib.current()->tracks.empty());
  std::filesystem::rename(test::fsPath(tree.path("gone")), test::fsPath(tree.path("lib")), ec);
  ASSERT_FALSE(ec) << ec.message();
  lib.scan();
  EXPECT_NE(lib.current()->find(trackID("two.mp3")), nullptr);
}

TEST(LibraryTest, ReadersDuringSwapsSeeWholeSnapshots) {
  Library lib("/nonexistent");
  const auto a = snapshotOf({"a1.mp3", "a2.mp3"});
  const auto b = snapshotOf({"b1.mp3", "b2.mp3", "b3.mp3"});
  lib.install(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto snap = lib.current();
        // Every track of the snapshot must be found in that same snapshot.
        for (const Track& t : snap->tracks) {
          if (snap->find(t.ID()) != &t) bad.fetch_add(1);
        }
        if (snap->tracks.size() != 2 && snap->tracks.size() != 3) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) lib.install(i % 2 == 0 ? b : snapshotOf({"c1.mp3", "c2.mp3"}));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// The library changes between rescans in every way a folder can: files come, go
// and are renamed (also by letter case only), folders are renamed, a folder gives
// way to a file of the same name and the other way round, the library empties and
// fills again. After each change, the rescan that reuses the installed tracks
// must give exactly the index a fresh start builds.
TEST(RescanTest, EachChangeGivesTheIndexOfAFreshStart) {
  test::TempTree tree;
  ASSERT_TRUE(tree.ok());
  namespace fs = std::filesystem;
  const auto at = [&](const std::string& rel) { return test::fsPath(tree.path("lib/" + rel)); };
  const auto add = [&](std::initializer_list<const char*> rels) {
    for (const char* rel : rels) ASSERT_TRUE(tree.file("lib/" + std::string(rel), rel));
  };
  const auto move = [&](const char* from, const char* to) {
    std::error_code ec;
    fs::rename(at(from), at(to), ec);
    ASSERT_FALSE(ec) << from << ": " << ec.message();
  };
  const auto drop = [&](const char* rel) {
    std::error_code ec;
    fs::remove_all(at(rel), ec);
    ASSERT_FALSE(ec) << rel << ": " << ec.message();
  };
  add({"Artist/Album/01 - One.mp3", "Artist/Album/02 - Two.flac", "B.mp3", "a.mp3", "a/x.mp3",
       "a b/x.mp3", "x.mp3/inner.ogg", "Deep/er/still/t.aac", "Caf\xC3\xA9/\xC3\x89t\xC3\xA9.mp3",
       "cover.jpg"});
  Library lib(tree.path("lib"));
  lib.scan();

  const struct {
    const char* change;
    std::function<void()> apply;
  } steps[] = {
      // The walk meets "a/x.mp3" before "a b/x.mp3", which sorts first: an unchanged
      // library is still recognised as such.
      {"nothing", [] {}},
      {"files added", [&] { add({"Artist/Album/03 - Three.mp3", "New/Song.wav", "a/y.mp3"}); }},
      {"a file removed", [&] { drop("B.mp3"); }},
      {"a file renamed by letter case", [&] { move("a.mp3", "A.mp3"); }},
      {"a file renamed to a name that sorts elsewhere", [&] { move("a/y.mp3", "a b/y.mp3"); }},
      {"a folder renamed", [&] { move("Artist", "Artiste"); }},
      {"a folder replaced by a file of its name", [&] {
         drop("x.mp3");
         add({"x.mp3"});
       }},
      {"a file replaced by a folder of its name", [&] {
         drop("A.mp3");
         add({"A.mp3/inner.mp3"});
       }},
      {"a file that is no longer audio", [&] { move("New/Song.wav", "New/Song.wav.bak"); }},
      {"most files removed", [&] {
         for (const char* rel : {"a", "a b", "Deep", "Artiste", "New"}) drop(rel);
       }},
      {"many files added", [&] {
         for (int i = 0; i < 300; ++i) {
           ASSERT_TRUE(tree.file("lib/Many/" + std::to_string(i % 7) + "/Song " + std::to_string(i) + ".ogg"));
         }
       }},
      {"the library emptied", [&] {
         drop("");
         ASSERT_TRUE(tree.folder("lib"));
       }},
      {"the library filled again", [&] { add({"Artist/Album/01 - One.mp3", "b.mp3"}); }},
      {"the library folder gone", [&] { drop(""); }},
      {"the library folder back", [&] { add({"Back/Song.mp3"}); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    const auto before = lib.current();
    const std::vector<std::string> facts = test::describe(*before);
    step.apply();
    lib.scan();
    const auto fresh = buildSnapshot(tree.path("lib"));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(test::describe(*lib.current()), test::describe(*fresh));
    // A library that did not change keeps its installed snapshot; any change gives a
    // new one. (A change of letter case only is no change where names ignore case.)
    EXPECT_EQ(lib.current() == before, test::describe(*fresh) == facts);
    if (step.change == std::string("nothing")) {
      EXPECT_EQ(lib.current(), before);
    }
  }
}

// The place of each track: its store and its record there.
std::vector<std::pair<const void*, uint32_t>> places(const Snapshot& snap) {
  std::vector<std::pair<const void*, uint32_t>> out;
  for (const Track& t : snap.tracks) out.emplace_back(t.store(), t.indexInStore());
  return out;
}

TEST(RescanTest, UnchangedFilesKeepTheirTracks) {
  test::TempTree tree;
  ASSERT_TRUE(tree.ok());
  // More files than the smallest store that a rescan keeps as it is.
  constexpr int kFiles = 4200;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(tree.file("lib/" + std::to_string(i % 40) + "/Song " + std::to_string(i) + ".mp3"));
  }
  Library lib(tree.path("lib"));
  lib.scan();
  const auto first = lib.current();

  // Nothing changed: the installed snapshot stays, and a rescan built beside it
  // repeats its tracks, map and store plan.
  lib.scan();
  EXPECT_EQ(lib.current(), first);
  const auto same = buildSnapshot(tree.path("lib"), first.get(), 4);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(places(*same), places(*first));
  EXPECT_EQ(same->byKey, first->byKey);
  ASSERT_EQ(same->stores.size(), first->stores.size());

  // One file more: every other track is the installed one; the new one lives apart.
  ASSERT_TRUE(tree.file("lib/0/Song new.mp3"));
  lib.scan();
  const auto grown = lib.current();
  ASSERT_EQ(grown->tracks.size(), first->tracks.size() + 1u);
  const std::string newID = trackID("0/Song new.mp3");
  size_t kept = 0;
  for (const Track& t : grown->tracks) {
    if (t.ID() == newID) {
      EXPECT_NE(t.store(), first->tracks[0].store());
      continue;
    }
    const Track* before = first->find(t.ID());
    ASSERT_NE(before, nullptr);
    if (before->store() == t.store() && before->indexInStore() == t.indexInStore()) ++kept;
  }
  EXPECT_EQ(kept, first->tracks.size());

  // Most files gone: the few left are copied out of the store that would now be
  // mostly unused, and only the copies hold it no longer.
  for (int i = 100; i < kFiles; ++i) {
    const std::string rel = std::to_string(i % 40) + "/Song " + std::to_string(i) + ".mp3";
    std::filesystem::remove(test::fsPath(tree.path("lib/" + rel)));
  }
  lib.scan();
  const auto shrunk = lib.current();
  ASSERT_EQ(shrunk->tracks.size(), 101u);
  for (const Track& t : shrunk->tracks) EXPECT_NE(t.store(), first->tracks[0].store()) << t.Rel();
  EXPECT_EQ(test::describe(*shrunk), test::describe(*buildSnapshot(tree.path("lib"))));
}

TEST(ReaderWriterLockTest, ReadersShare) {
  ReaderWriterLock lock;
  lock.lock_shared();
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
  lock.unlock_shared();
}

TEST(ReaderWriterLockTest, WaitingWriterHoldsBackNewReaders) {
  ReaderWriterLock lock;
  std::atomic<int> step{0};  // 1: writer inside, 2: late reader inside
  std::atomic<int> writerSaw{-1};
  std::atomic<int> readerSaw{-1};

  lock.lock_shared();  // an early reader
  std::thread writer([&] {
    lock.lock();
    writerSaw = step.load();
    step = 1;
    std::this_thread::sleep_for(20ms);  // give the late reader a chance to overtake
    lock.unlock();
  });

  // Wait, within bounds, until the writer is queued: new readers are then refused.
  bool refused = false;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < until;) {
    if (!lock.try_lock_shared()) {
      refused = true;
      break;
    }
    lock.unlock_shared();
    std::this_thread::sleep_for(1ms);
  }
  std::thread lateReader([&] {
    lock.lock_shared();
    readerSaw = step.load();
    step = 2;
    lock.unlock_shared();
  });
  std::this_thread::sleep_for(20ms);
  const int stepWhileEarlyReaderHeld = step.load();
  lock.unlock_shared();  // the early reader leaves; the writer must go first
  writer.join();
  lateReader.join();

  EXPECT_TRUE(refused) << "new readers overtook a waiting writer";
  EXPECT_EQ(stepWhileEarlyReaderHeld, 0) << "someone entered while the early reader held it";
  EXPECT_EQ(writerSaw.load(), 0);
  EXPECT_EQ(readerSaw.load(), 1) << "the late reader went before the waiting writer";
}

// Readers and writers hammer one lock; nobody may be inside with a writer. Two
// writers also show that a writer waiting behind another one is not lost.
TEST(ReaderWriterLockTest, WriterExcludesReadersAndWriters) {
  ReaderWriterLock lock;
  std::atomic<int> readersIn{0};
  std::atomic<int> writersIn{0};
  std::atomic<int> overlaps{0};
  long long guarded = 0;  // Guarded by lock.
  constexpr int kReaders = 4, kReads = 20000, kWriters = 2, kWrites = 2000;
  // A short stay inside widens the window in which an intruder would be seen.
  const auto stayInside = [] { std::this_thread::yield(); };
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      long long seen = 0;
      for (int i = 0; i < kReads; ++i) {
        lock.lock_shared();
        readersIn.fetch_add(1);
        if (guarded < seen) overlaps.fetch_add(1);  // writes never go backwards
        seen = guarded;
        stayInside();
        if (writersIn.load() != 0) overlaps.fetch_add(1);
        readersIn.fetch_sub(1);
        lock.unlock_shared();
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        lock.lock();
        if (writersIn.fetch_add(1) != 0) overlaps.fetch_add(1);
        ++guarded;
        stayInside();
        if (readersIn.load() != 0) overlaps.fetch_add(1);
        writersIn.fetch_sub(1);
        lock.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(guarded, kWriters * kWrites);
  EXPECT_TRUE(lock.try_lock_shared());  // nothing is left held or counted
  lock.unlock_shared();
}

// Scans asked for run on the rescan loop long before its first tick: requests
// before a scan starts share it, and the next scan asked for waits out the gap.
TEST(RescanTest, AskedScansAreJoinedAndSpacedOut) {
  test::TempTree tree;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree.file("lib/one.mp3"));
  // The loop's thread runs for the rest of the process; the library stays.
  auto* lib = new Library(tree.path("lib"));
  lib->scan();
  lib->startRescanLoop();
  ASSERT_TRUE(tree.file("lib/two.mp3"));

  const auto asked = std::chrono::steady_clock::now();
  const uint64_t first = lib->requestScan();
  EXPECT_EQ(first, 2u);  // the start-up scan was the first
  const uint64_t ended = lib->waitForScans(first, 10s);
  ASSERT_GE(ended, first);
  EXPECT_NE(lib->current()->find(trackID("two.mp3")), nullptr);
  // The start-up scan and this one: the twenty-second tick is far off.
  EXPECT_EQ(ended, 2u);

  const uint64_t second = lib->requestScan();
  EXPECT_EQ(second, 3u);
  EXPECT_EQ(lib->requestScan(), second);  // not started yet: the same scan
  ASSERT_GE(lib->waitForScans(second, 10s), second);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, Library::kAskedScanGap);
  EXPECT_EQ(lib->scanCount(), 3u);
}

TEST(RescanScheduleTest, TwentySecondGrid) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  const auto at = [&](double s) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  const Clock::duration period = 20s;
  const struct {
    double deadline;
    double now;  // when the scan for `deadline` ended
    double next;
    const char* why;
  } cases[] = {
      {20, 21, 40, "quick scan: next grid point"},
      {20, 39.9, 40, "long scan that ends before the next tick"},
      {20, 40, 40, "a tick came due as the scan ended: run at once"},
      {20, 71, 60, "three ticks missed: one scan at once, the others dropped"},
      {60, 75, 80, "after the catch-up scan the grid goes on"},
      {60, 100, 100, "catch-up scan overran again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(nextScanDeadline(t0, period, at(c.deadline), at(c.now)), at(c.next));
  }
}

}  // namespace
}  // namespace lyravale::library
