// The in-memory index: one immutable Snapshot (the sorted track list and the map
// from ID to track) installed whole by scan() and read by request handlers.
//
// Readers may call current() from any thread; it holds libraryLock shared only to
// copy the shared pointer. scan() is called by start-up once and then only by
// rescanLoop(), so two scans never overlap.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pc-library/library/track.h"

namespace lyravale::library {

// The tracks of one scan. Never modified once installed.
struct Snapshot {
  std::vector<Track> tracks;  // libraryTracks: ascending by Rel, byte order
  // tracksByID: the track stored under `id`, or nullptr. When several tracks share
  // an ID, the one the walk reported last.
  const Track* find(std::string_view id) const;
  // (map representation chosen by the implementation)
};

// Walks `musicDir` and returns a new snapshot. Never fails: what cannot be read
// is simply missing from the result.
std::shared_ptr<const Snapshot> buildSnapshot(const std::string& musicDir);

class Library {
 public:
  explicit Library(std::string musicDir);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The installed snapshot (empty before the first scan). Never null.
  std::shared_ptr<const Snapshot> current() const;
  // Builds a new snapshot from musicDir and installs it.
  void scan();
  // Installs a snapshot (scan's last step; also used by tests).
  void install(std::shared_ptr<const Snapshot> snapshot);
  // Runs scan() on a 20-second steady grid forever, on the calling thread.
  [[noreturn]] void rescanLoop();
  // Starts rescanLoop() on a background thread that lives as long as the process.
  void startRescanLoop();

  const std::string& musicDir() const { return musicDir_; }

 private:
  std::string musicDir_;
  // (libraryLock and the installed snapshot; the snapshot is guarded by libraryLock)
};

}  // namespace lyravale::library
