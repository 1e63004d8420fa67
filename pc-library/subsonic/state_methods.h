// The methods of the compatible mode that keep what users do in their apps:
// stars, ratings, plays and "now playing", the play queue, playlists, bookmarks
// and internet radio stations, kept per user name (the request's "u"; requests
// without one act for kDefaultUser). Names keep people's state apart but are not
// accounts: anyone with the passcode may use any name.
//
// compat.cc dispatches to these methods through findStateMethod() and lends them
// its record writers, so that songs, albums and artists look the same here as in
// every other reply. Without a store every method here answers that nothing is
// kept. A UserState is used from any thread; its "now playing" list has a mutex
// of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pc-library/store/store.h"
#include "pc-library/subsonic/args.h"
#include "pc-library/subsonic/browse.h"
#include "pc-library/subsonic/civil_date.h"
#include "pc-library/subsonic/song_identity.h"
#include "pc-library/subsonic/writer.h"

namespace lyravale::subsonic {

// The user name of requests that carry none (an API key alone).
inline constexpr std::string_view kDefaultUser = "lyravale";

// Limits on what one request may store.
inline constexpr std::size_t kMaxPlaylistSongs = 20000;  // songs in one playlist or queue
inline constexpr std::size_t kMaxNameBytes = 1000;       // a playlist's or station's name, a comment
inline constexpr std::size_t kMaxUrlBytes = 4000;        // a station's address
inline constexpr std::size_t kMaxScrobbles = 5000;       // plays in one scrobble call

// What songs, albums and artists look like in replies (compat.cc).
struct RecordWriters {
  // A song's fields, in the element opened last.
  void (*songFields)(SSWriter& w, const BrowseView& v, uint32_t pos);
  // The songs at positions[0, n) as items of the open list, their marks looked
  // up together.
  void (*songs)(SSWriter& w, const BrowseView& v, const uint32_t* positions, std::size_t n);
  // An album of the table `b` (v.browse or v.tags) as AlbumID3 or, without id3,
  // as a folder Child.
  void (*album)(SSWriter& w, const BrowseView& v, const Browse& b, uint32_t pos, bool id3);
  void (*artist)(SSWriter& w, const BrowseView& v, const BrowseArtist& artist, bool id3);
};

// The songs that users are playing now, kept in memory only.
class NowPlaying {
 public:
  struct Entry {
    std::string user, player;
    int32_t playerId = 0;
    uint64_t song = 0;
    int64_t startedMs = 0, untilMs = 0;  // listed until untilMs
  };
  // Records that `user` started `song` on `player` at `nowMs`; it is listed until
  // 30 minutes after the song's end (`durationMs` after nowMs).
  void set(std::string_view user, std::string_view player, uint64_t song, int64_t nowMs, int64_t durationMs);
  // One entry per user, the latest, still listed at `nowMs`; ascending by user.
  std::vector<Entry> list(int64_t nowMs);
  // Ends the entry of `user` when it is `song`: the player stopped it.
  void stop(std::string_view user, uint64_t song);

 private:
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> byUser_;      // guarded by mu_
  std::map<std::string, int32_t, std::less<>> players_;  // a number per player name; guarded by mu_
};

// Playback as players report it (reportPlayback): a session per user and player,
// in memory. Time listened counts while the session plays, at its playback
// rate; a session counts one play of its song when it stops, or when a new one
// replaces it, after at least half of the song or 4 minutes were listened to.
// A session that hears nothing for 30 minutes past its song's end is dropped
// without a play (the player then sends its plays with scrobble).
class PlaybackReports {
 public:
  enum class State { kStarting, kPlaying, kPaused, kStopped };
  struct Report {
    std::string_view user, player;
    uint64_t song = 0;
    int64_t durationMs = 0;  // 0: not known
    int64_t positionMs = 0;
    State state = State::kPlaying;
    double rate = 1.0;
    bool countPlays = true;  // false: now playing only (ignoreScrobble)
    int64_t nowMs = 0;
  };
  // Applies a report; returns the songs whose play is due now, with the times
  // their sessions stopped (at most two: one replaced and the one stopping).
  std::vector<std::pair<uint64_t, int64_t>> report(const Report& r);
  std::size_t sessions();

 private:
  struct Session {
    uint64_t song = 0;
    int64_t durationMs = 0, maxPositionMs = 0, listenedMs = 0, lastMs = 0;
    State state = State::kStarting;
    double rate = 1.0;
    bool countPlays = true;
  };
  static bool due(const Session& s);
  static void hear(Session& s, int64_t nowMs, int64_t positionMs);
  std::mutex mu_;
  // Guarded by mu_.
  std::map<std::pair<std::string, std::string>, Session, std::less<>> sessions_;
  int64_t prunedMs_ = 0;  // when sessions were last looked through
};

// The playlist files of the library folder as playlists. Finding them walks the
// whole library folder, which takes seconds for a large one, so requests never
// wait for it but the first: when the lists are older than `maxAgeMs` or were
// read for an earlier index, a call gets them as they are and a thread of its
// own, at the lowest priority, reads them again for the calls after it.
class PlaylistFiles {
 public:
  struct List {
    std::string id;  // "m3u-" and the track ID of the file's own path
    store::Playlist list;  // owner kDefaultUser, public; id 0
  };
  explicit PlaylistFiles(std::string musicDir, int64_t maxAgeMs = 20000)
      : musicDir_(std::move(musicDir)), maxAgeMs_(maxAgeMs) {}
  ~PlaylistFiles();
  PlaylistFiles(const PlaylistFiles&) = delete;
  PlaylistFiles& operator=(const PlaylistFiles&) = delete;
  // The lists found last, ascending by the files' paths; `snapshot` is the index
  // of the request.
  std::shared_ptr<const std::vector<List>> get(const std::shared_ptr<const library::Snapshot>& snapshot);

 private:
  std::shared_ptr<const std::vector<List>> read(const std::shared_ptr<const library::Snapshot>& snapshot) const;
  void loop();

  const std::string musicDir_;
  const int64_t maxAgeMs_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  // Guarded by mu_.
  std::weak_ptr<const library::Snapshot> snapshot_;  // the index asked for last
  std::weak_ptr<const library::Snapshot> readFor_;   // the index the lists were read for
  int64_t readAtMs_ = 0;
  std::shared_ptr<const std::vector<List>> lists_;
  bool wanted_ = false, walking_ = false;
  std::atomic<bool> stopping_{false};  // also read by the walk, which ends early
  std::thread thread_;  // started by the first call
};

// What the state methods share: the store (null when nothing is kept), the
// "now playing" list and the playlist files.
class UserState {
 public:
  // With a store, also starts the Relinker that moves state along with its songs
  // (and, through `tables`, with its albums and artists).
  UserState(store::Store* store, const library::Library& lib, std::function<BrowseView()> tables = {})
      : store_(store),
        files_(lib.musicDir()),
        relinker_(store != nullptr ? std::make_unique<Relinker>(*store, lib, std::move(tables)) : nullptr) {}
  store::Store* store() const { return store_; }
  NowPlaying& nowPlaying() { return now_; }
  PlaybackReports& playback() { return playback_; }
  PlaylistFiles& playlistFiles() { return files_; }
  // After a write: songs that state names for the first time get their prints.
  void changed() {
    if (relinker_) relinker_->poke();
  }

 private:
  store::Store* store_;
  NowPlaying now_;
  PlaybackReports playback_;
  PlaylistFiles files_;
  std::unique_ptr<Relinker> relinker_;
};

// One call of a state method.
struct StateCall {
  UserState& state;
  const Args& args;
  const BrowseView& view;  // with the user's marks
  std::string_view user;
  const RecordWriters& writers;
};

using StateMethod = Failure (*)(StateCall&, SSWriter&);

// The method of this name, or nullptr.
StateMethod findStateMethod(std::string_view name);
// The names of all state methods.
std::vector<std::string_view> stateMethodNames();

// The user of a request: "u", else kDefaultUser.
std::string_view requestUser(const Args& args);

// The fields of a user's mark in a song, album or artist: starred (its time),
// userRating, playCount and played, each only when set. Inline: lists write it
// for every song.
inline void markFields(SSWriter& w, const store::Mark& mark) {
  char buf[25];
  if (mark.starredMs != 0) w.plainText("starred", isoMs(mark.starredMs, buf));
  if (mark.rating != 0) w.number("userRating", mark.rating);
  if (mark.plays != 0) w.number("playCount", mark.plays);
  if (mark.playedMs != 0) w.plainText("played", isoMs(mark.playedMs, buf));
}

// For getAlbumList and getAlbumList2: the albums of `v.tags` for the list types
// "starred" (latest star first), "highest" (best rating first), "frequent" (most
// plays first) and "recent" (latest play first), as positions in v.tags->albums.
std::vector<uint32_t> markedAlbums(const BrowseView& v, std::string_view type);

}  // namespace lyravale::subsonic
