#include "pc-library/library/index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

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
