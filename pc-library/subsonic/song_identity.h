// How what users did follows their songs when files are renamed, moved to
// another folder, retagged, or moved and retagged at once. State is kept under
// the song's track ID, which comes from its path; a file that keeps its path
// (retagged in place) keeps its state without more. For the others, each song
// that state names gets a print of its audio (store::SongPrint: the size of the
// audio data past the tags, a digest of its first 64 KiB), and when such a song
// leaves the index while a new song that no state names has the same print, the
// state moves to the new song. Two songs that look alike are never guessed
// between: when a print is not unique on either side, nothing moves, the state
// stays where it is, and a file that comes back later gets it again.
//
// The audio data is found by the containers' own structure: ID3v2 at the start and
// ID3v1 or APEv2 at the end of MP3 and AAC files, FLAC's metadata blocks, the
// "mdat" atom of MP4 files, the "data" chunk of WAV files, and in Ogg files the
// pages after the header packets (the tags are one of them). Other formats use
// the whole file, so they follow renames and moves but not a retag with a move.
//
// Albums and artists are known by their names (by tags) or by their folders'
// names; a marked one keeps an anchor, one of its songs, and when its ID goes
// (its folder moved, or its tags changed), its marks move to the album or artist
// that now holds that song.
//
// The Relinker runs on a thread of its own at the lowest priority, after each
// new index and after writes; requests never wait for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pc-library/library/index.h"
#include "pc-library/store/store.h"
#include "pc-library/subsonic/browse.h"

namespace lyravale::subsonic {

inline constexpr std::size_t kPrintBytes = 64 * 1024;

// Reads `n` bytes at `offset` into `out`; returns how many it read (fewer at the
// end of the file), or nullopt on failure.
using ReadAt = std::function<std::optional<std::size_t>(int64_t offset, char* out, std::size_t n)>;

// Where the audio data of a file of `size` bytes lies, by its container (told by
// `name`'s extension and the bytes themselves): its offset and length.
struct AudioSpan {
  int64_t offset = 0, bytes = 0;
  // Ogg: the span holds whole pages, and the digest is taken over their bodies
  // alone, since a retag renumbers the pages after the tags (each page's header
  // carries its number and a checksum) but leaves their sizes and contents.
  bool oggPages = false;
};
std::optional<AudioSpan> audioSpan(std::string_view name, int64_t size, const ReadAt& read);

// The print of the file at `path`; nullopt when it cannot be read.
std::optional<store::SongPrint> songPrint(const std::string& path);

// The moves that a set of missing songs and a set of unclaimed candidates allow:
// a missing song moves to a candidate when their prints are equal and no other
// missing song or candidate has that print.
std::vector<std::pair<uint64_t, uint64_t>> matchMoved(
    const std::vector<std::pair<uint64_t, store::SongPrint>>& missing,
    const std::vector<std::pair<uint64_t, store::SongPrint>>& candidates);

// The moves of marked albums or artists whose IDs went: each to the album or
// artist of the same table (by folders, or by tags) that now holds its anchor
// song. `missing` are the marked items with their anchors that no table holds.
std::vector<std::pair<store::ItemKey, store::ItemKey>> movedItems(
    const BrowseView& v, store::Kind kind, const std::vector<std::pair<uint64_t, store::Store::Anchor>>& missing);

class Relinker {
 public:
  // Starts the thread; `store` and `lib` must outlive the object. `tables`, when
  // given, hands out the browse tables of the installed index, by which marked
  // albums and artists follow their songs too.
  Relinker(store::Store& store, const library::Library& lib, std::function<BrowseView()> tables = {});
  ~Relinker();
  Relinker(const Relinker&) = delete;
  Relinker& operator=(const Relinker&) = delete;

  // Asks for a round soon (after a write that may name new songs).
  void poke();
  // One round on the calling thread: records missing prints, then moves state.
  // For the thread and for tests.
  void round();

 private:
  void loop();

  void moveSongs(const library::Snapshot& snapshot, const std::unordered_set<uint64_t>& named,
                 const std::vector<std::pair<uint64_t, store::SongPrint>>& missing);
  void followItems();

  store::Store& store_;
  const library::Library& lib_;
  std::function<BrowseView()> tables_;
  // The prints of unclaimed songs read in earlier rounds, with the size and time
  // of the file they were read from. Touched by round() only.
  struct Seen {
    int64_t size = 0, modifiedNs = 0;
    std::optional<store::SongPrint> print;
  };
  std::unordered_map<uint64_t, Seen> seen_;
  std::mutex roundMu_;  // one round at a time
  std::mutex mu_;
  std::condition_variable wake_;
  bool poked_ = true;     // guarded by mu_
  bool stopping_ = false; // guarded by mu_
  std::weak_ptr<const library::Snapshot> lastSnapshot_;  // touched by the thread only
  std::thread thread_;
};

}  // namespace lyravale::subsonic
