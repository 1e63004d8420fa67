// The in-memory index: one immutable Snapshot (the sorted track list and the map
// from ID to track) installed whole by scan() and read by request handlers.
//
// Readers may call current() from any thread; it holds libraryLock shared only to
// copy the shared pointer. scan() is called by start-up once and then by
// rescanLoop(), which also runs the scans asked for with requestScan() (the
// compatible mode's "scan now"); a mutex of its own makes any other caller (tests)
// wait for the scan running, so two scans never overlap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pc-library/library/rwlock.h"
#include "pc-library/library/track.h"

namespace lyravale::library {

// The tracks of one scan. Never modified once installed. A rescan takes over the
// tracks of unchanged files from the snapshot before it, so consecutive snapshots
// share most of their stores.
struct Snapshot {
  std::vector<Track> tracks;  // libraryTracks: ascending by Rel, byte order
  // tracksByID: the track stored under `id`, or nullptr. When several tracks share
  // an ID, the one the walk reported last.
  const Track* find(std::string_view id) const;

  // The map: positions in `tracks`, ascending by Key(), one per distinct ID. Filled
  // by makeSnapshot(); when it is empty but `tracks` is not (a snapshot assembled
  // by hand), find() searches the list instead, preferring later entries.
  std::vector<uint32_t> byKey;

  // The stores that hold `tracks`, each with the position in `tracks` of each of
  // its records (kUnlisted for records that no track here uses): the search reads
  // each store's prepared texts front to back and turns what it finds into
  // positions. Filled by makeSnapshot(); when empty, the search goes through
  // `tracks` one by one instead. The stores stay alive through `tracks`.
  struct StoreUse {
    const detail::StoreHeader* store;
    // Empty when the store's records are listed in order from `first` on, as a
    // scan makes them.
    std::vector<uint32_t> positions;
    uint32_t first = 0;

    uint32_t positionOf(uint32_t record) const { return positions.empty() ? first + record : positions[record]; }
  };
  std::vector<StoreUse> stores;
  static constexpr uint32_t kUnlisted = 0xFFFFFFFF;

  // For the next rescan: the order in which the walk met the files, as runs of
  // consecutive positions in `tracks` (first position, length), when that is not
  // list order (a name that is a prefix of a sibling's name followed by a byte
  // below "/"); empty when it is.
  std::vector<std::pair<uint32_t, uint32_t>> walkRuns;
};

// Builds a snapshot from tracks in walk order: sorts them by Rel and maps each ID
// to the last track of `walkOrder` that has it.
std::shared_ptr<const Snapshot> makeSnapshot(std::vector<Track> walkOrder);

// Walks `musicDir` and returns a new snapshot: what cannot be read is simply
// missing from it, and a folder that does not exist gives an empty one. Returns
// null when the walk ran out of file descriptors or handles, since a snapshot
// lacking whatever it could not open would hide tracks that still exist, and when
// no memory could be had for the new tracks.
std::shared_ptr<const Snapshot> buildSnapshot(const std::string& musicDir);

// The same, taking over from `previous` (which may be null) the track of every
// file that is still there, and working on up to `threads` threads. The result is
// the snapshot buildSnapshot(musicDir) gives.
std::shared_ptr<const Snapshot> buildSnapshot(const std::string& musicDir, const Snapshot* previous,
                                              unsigned threads);

// The same, but when the walk finds exactly the files of `previous`, returns
// `previous` itself rather than a copy of it.
std::shared_ptr<const Snapshot> buildSnapshot(const std::string& musicDir,
                                              const std::shared_ptr<const Snapshot>& previous, unsigned threads);

// The rescan schedule: given the grid start, the period, the deadline of the scan
// that just ended and the time it ended, returns the next deadline. A deadline at
// or before `now` means one more scan at once; further missed grid points are
// dropped.
std::chrono::steady_clock::time_point nextScanDeadline(
    std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration period,
    std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now);

class Library {
 public:
  explicit Library(std::string musicDir);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The installed snapshot (empty before the first scan). Never null.
  std::shared_ptr<const Snapshot> current() const;
  // Builds a new snapshot from musicDir, taking over the installed one's tracks
  // of unchanged files, and installs it; keeps the installed one when the walk
  // found the same files, or ran out of descriptors or handles or memory (see
  // buildSnapshot). Then hands the memory freed by the previous index back to the
  // system. Called while another scan runs, waits for it to end first.
  void scan();
  // Asks rescanLoop() for a scan at once, besides the periodic ones, and returns
  // the number of the scan that serves the request: the first to start after it
  // (see scanCount()). Requests before that scan starts are the same request, so
  // those that come while a scan runs cost one more scan in all. A scan asked for
  // starts no sooner than kAskedScanGap after the start of the one asked for
  // before it, so that asking again and again costs one scan at a time. Any thread.
  uint64_t requestScan();
  static constexpr std::chrono::milliseconds kAskedScanGap{1000};
  // How many scans have ended since the object was made.
  uint64_t scanCount() const;
  // Waits until `count` scans have ended, or `timeout` has passed; returns
  // scanCount().
  uint64_t waitForScans(uint64_t count, std::chrono::steady_clock::duration timeout) const;
  // Installs a snapshot (scan's last step; also used by tests).
  void install(std::shared_ptr<const Snapshot> snapshot);
  // Runs scan() on a 20-second steady grid forever, on the calling thread, at the
  // lowest priority (lowerThreadPriority()), so that requests come first; in
  // between, the scans asked for with requestScan().
  [[noreturn]] void rescanLoop();
  // Starts rescanLoop() on a background thread that lives as long as the process.
  void startRescanLoop();

  const std::string& musicDir() const { return musicDir_; }

 private:
  // scan() once scanMu_ is held.
  void scanHeld();

  std::string musicDir_;
  mutable ReaderWriterLock libraryLock_;
  std::shared_ptr<const Snapshot> snapshot_;  // Guarded by libraryLock_.
  std::mutex scanMu_;                         // held by scan() throughout
  bool scanned_ = false;                      // Guarded by scanMu_.
  // The scans started and ended, and whether one is asked for and the start of
  // the last one asked for. Guarded by askMu_; askCv_ wakes rescanLoop() for a
  // request, endCv_ the waiters at the end of each scan.
  mutable std::mutex askMu_;
  std::condition_variable askCv_;
  mutable std::condition_variable endCv_;
  uint64_t started_ = 0, ended_ = 0;
  bool asked_ = false;
  std::chrono::steady_clock::time_point lastAsked_;
};

}  // namespace lyravale::library
