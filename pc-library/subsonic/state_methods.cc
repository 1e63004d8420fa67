#include "pc-library/subsonic/state_methods.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "pc-library/library/pages.h"
#include "pc-library/library/track.h"
#include "pc-library/library/walk.h"
#include "pc-library/subsonic/civil_date.h"
#include "pc-library/subsonic/name_on_disk.h"
#include "pc-library/subsonic/playlist_files.h"

namespace lyravale::subsonic {

using store::ItemKey;
using store::Kind;
using store::Mark;
using store::MarkChange;

namespace {

// A play may be sent with a time a little ahead of ours: the phone's clock.
constexpr int64_t kClockSlackMs = 60 * 1000;
constexpr int64_t kNowPlayingAfterEndMs = 30 * 60 * 1000;
// The Subsonic API's error for a user who may not do what was asked.
constexpr int kNotAuthorized = 50;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string isoMs(int64_t ms) {
  char buf[25];
  return std::string(subsonic::isoMs(ms, buf));
}

ssError notFound(std::string what) { return ssError{kNotFound, std::move(what) + " not found"}; }
ssError writeFailed(const store::Status& s) { return ssError{kGenericError, "nothing was stored: " + *s.error}; }
ssError missing(std::string_view what) {
  return ssError{kMissingParameter, "required parameter " + std::string(what) + " is missing"};
}

// Only plain decimal digits, within int64.
std::optional<int64_t> digits(std::string_view text) { return decimalDigits(text, 18); }

// ---- What an ID names ----------------------------------------------------------

// The track of a key: by the snapshot's positions in key order, without making
// the ID's text (lists of starred songs may be long).
const library::Track* songOf(const BrowseView& v, uint64_t key) {
  const library::Snapshot& snap = *v.snapshot;
  if (snap.byKey.empty()) return snap.find(store::itemID({Kind::kSong, key}));
  const auto it = std::lower_bound(snap.byKey.begin(), snap.byKey.end(), key,
                                   [&](uint32_t pos, uint64_t k) { return snap.tracks[pos].Key() < k; });
  if (it == snap.byKey.end() || snap.tracks[*it].Key() != key) return nullptr;
  return &snap.tracks[*it];
}

uint32_t positionOf(const BrowseView& v, const library::Track* t) {
  return static_cast<uint32_t>(t - v.snapshot->tracks.data());
}

// The album or artist with this ID in the tables by tags, else in those by
// folders; the table is set in `in`.
const BrowseAlbum* findAlbum(const BrowseView& v, std::string_view id, const Browse*& in) {
  for (const Browse* b : {v.tags.get(), v.browse.get()}) {
    if (const BrowseAlbum* a = b->album(id)) {
      in = b;
      return a;
    }
  }
  return nullptr;
}

const BrowseArtist* findArtist(const BrowseView& v, std::string_view id) {
  for (const Browse* b : {v.tags.get(), v.browse.get()}) {
    if (const BrowseArtist* a = b->artist(id)) return a;
  }
  return nullptr;
}

bool exists(const BrowseView& v, std::string_view id, ItemKey item) {
  const Browse* in = nullptr;
  switch (item.kind) {
    case Kind::kSong:
      return v.snapshot->find(id) != nullptr;
    case Kind::kAlbum:
      return findAlbum(v, id, in) != nullptr;
    case Kind::kArtist:
      return findArtist(v, id) != nullptr;
  }
  return false;
}

// The item an ID names, when it is in the index (or, with `marked`, when the user
// has a mark on it, so that what vanished can still be unmarked).
Failure resolve(const StateCall& c, std::string_view id, ItemKey& out, bool marked = false) {
  const std::optional<ItemKey> item = store::parseItem(id);
  if (item && (exists(c.view, id, *item) || (marked && !c.view.marks.get(item->kind, item->key).empty()))) {
    out = *item;
    return std::nullopt;
  }
  return notFound("item " + quotedValue(id));
}

Failure needStore(const StateCall& c) {
  if (c.state.store() == nullptr) return ssError{kGenericError, "this server keeps nothing"};
  return std::nullopt;
}

// ---- Stars and ratings -------------------------------------------------------------

Failure starOrUnstar(StateCall& c, bool star) {
  if (Failure f = needStore(c)) return f;
  std::vector<MarkChange> changes;
  const int64_t now = nowMs();
  const struct {
    const char* name;
    Kind kind;
  } params[] = {{"id", Kind::kSong}, {"albumId", Kind::kAlbum}, {"artistId", Kind::kArtist}};
  for (const auto& p : params) {
    for (std::string_view id : c.args.all(p.name)) {
      if (id.empty()) continue;
      ItemKey item;
      if (Failure f = resolve(c, id, item, /*marked=*/!star)) return f;
      // "id" names anything (folder listings star albums and artists by it).
      if (p.kind != Kind::kSong && item.kind != p.kind) return notFound(std::string(p.name) + " " + quotedValue(id));
      changes.push_back({star ? MarkChange::Type::kStar : MarkChange::Type::kUnstar, item, now});
      if (changes.size() > kMaxPlaylistSongs) {
        return ssError{kGenericError, "at most " + std::to_string(kMaxPlaylistSongs) + " items in one call"};
      }
    }
  }
  if (changes.empty()) return missing("\"id\", \"albumId\" or \"artistId\"");
  if (store::Status s = c.state.store()->changeMarks(c.user, changes); !s.ok()) return writeFailed(s);
  return std::nullopt;
}

Failure star(StateCall& c, SSWriter&) { return starOrUnstar(c, true); }
Failure unstar(StateCall& c, SSWriter&) { return starOrUnstar(c, false); }

Failure setRating(StateCall& c, SSWriter&) {
  if (Failure f = needStore(c)) return f;
  std::string_view id, rating;
  if (Failure f = c.args.required("id", id)) return f;
  if (Failure f = c.args.required("rating", rating)) return f;
  const std::optional<int64_t> value = digits(rating);
  if (!value || *value > 5) {
    return ssError{kGenericError, "invalid rating " + quotedValue(rating) + ": 1 to 5, or 0 to clear it"};
  }
  ItemKey item;
  if (Failure f = resolve(c, id, item, /*marked=*/*value == 0)) return f;
  if (store::Status s = c.state.store()->changeMarks(c.user, {{MarkChange::Type::kRate, item, *value}}); !s.ok()) {
    return writeFailed(s);
  }
  return std::nullopt;
}

// ---- Plays --------------------------------------------------------------------------

int64_t durationOf(const BrowseView& v, const library::Track& t) {
  const media::MediaRef m = v.media->find(t.Key());
  return m.read() ? m->durationMs : 0;
}

Failure scrobble(StateCall& c, SSWriter&) {
  if (Failure f = needStore(c)) return f;
  const std::vector<std::string_view> ids = c.args.all("id");
  const std::vector<std::string_view> times = c.args.all("time");
  std::string_view submission;
  if (Failure f = c.args.one("submission", submission)) return f;
  if (ids.empty()) return missing("\"id\"");
  if (ids.size() > kMaxScrobbles) {
    return ssError{kGenericError, "at most " + std::to_string(kMaxScrobbles) + " plays in one call"};
  }
  if (!times.empty() && times.size() != ids.size()) {
    return ssError{kGenericError, "\"time\" must be given once for each \"id\", or not at all"};
  }
  if (submission != "" && submission != "true" && submission != "false") {
    return ssError{kGenericError, "invalid submission " + quotedValue(submission) + ": true or false"};
  }
  const int64_t now = nowMs();
  std::vector<MarkChange> changes;
  const library::Track* last = nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const library::Track* t = c.view.snapshot->find(ids[i]);
    if (t == nullptr) return notFound("song " + quotedValue(ids[i]));
    int64_t at = now;
    if (!times.empty()) {
      const std::optional<int64_t> given = digits(times[i]);
      if (!given) return ssError{kGenericError, "invalid time " + quotedValue(times[i]) + ": milliseconds since 1970"};
      if (*given > now + kClockSlackMs) {
        return ssError{kGenericError, "time " + quotedValue(times[i]) + " is in the future"};
      }
      at = *given;
    }
    last = t;
    const uint64_t key = t->Key();
    changes.push_back({MarkChange::Type::kPlay, {Kind::kSong, key}, at});
    // The album by tags counts the play too, for the album lists.
    const uint32_t pos = positionOf(c.view, t);
    const BrowseAlbum& album = c.view.tags->albums[c.view.tags->albumOfTrack[pos]];
    changes.push_back({MarkChange::Type::kPlay, {Kind::kAlbum, album.key}, at});
  }
  if (submission == "false") {
    c.state.nowPlaying().set(c.user, c.args.first("c"), last->Key(), now, durationOf(c.view, *last));
    return std::nullopt;
  }
  if (store::Status s = c.state.store()->changeMarks(c.user, changes); !s.ok()) return writeFailed(s);
  return std::nullopt;
}

// The playbackReport extension: players report starting, playing, paused and
// stopped; plays count by what was listened to (PlaybackReports).
Failure reportPlayback(StateCall& c, SSWriter&) {
  if (Failure f = needStore(c)) return f;
  std::string_view id, type, position, state, rate, ignore;
  if (Failure f = c.args.one("mediaId", id)) return f;
  if (Failure f = c.args.one("mediaType", type)) return f;
  if (Failure f = c.args.one("positionMs", position)) return f;
  if (Failure f = c.args.one("state", state)) return f;
  if (Failure f = c.args.one("playbackRate", rate)) return f;
  if (Failure f = c.args.one("ignoreScrobble", ignore)) return f;
  if (id.empty()) return missing("\"mediaId\"");
  if (type.empty()) return missing("\"mediaType\"");
  if (position.empty()) return missing("\"positionMs\"");
  if (state.empty()) return missing("\"state\"");
  if (type == "podcast") return ssError{kGenericError, "podcasts are not served here"};
  if (type != "song") return ssError{kGenericError, "invalid mediaType " + quotedValue(type) + ": song or podcast"};
  PlaybackReports::Report r;
  static constexpr std::pair<std::string_view, PlaybackReports::State> kStates[] = {
      {"starting", PlaybackReports::State::kStarting},
      {"playing", PlaybackReports::State::kPlaying},
      {"paused", PlaybackReports::State::kPaused},
      {"stopped", PlaybackReports::State::kStopped}};
  const auto known =
      std::find_if(std::begin(kStates), std::end(kStates), [&](const auto& s) { return s.first == state; });
  if (known == std::end(kStates)) {
    return ssError{kGenericError, "invalid state " + quotedValue(state) + ": starting, playing, paused or stopped"};
  }
  r.state = known->second;
  // No song is a week long.
  constexpr int64_t kMaxPositionMs = 7LL * 24 * 3600 * 1000;
  const std::optional<int64_t> at = digits(position);
  if (!at || *at > kMaxPositionMs) {
    return ssError{kGenericError, "invalid positionMs " + quotedValue(position) + ": milliseconds, less than a week"};
  }
  r.positionMs = *at;
  if (!rate.empty()) {
    const auto parsed = std::from_chars(rate.data(), rate.data() + rate.size(), r.rate);
    if (parsed.ec != std::errc() || parsed.ptr != rate.data() + rate.size() || !(r.rate >= 0.1 && r.rate <= 16)) {
      return ssError{kGenericError, "invalid playbackRate " + quotedValue(rate) + ": a number from 0.1 to 16"};
    }
  }
  if (ignore != "" && ignore != "true" && ignore != "false") {
    return ssError{kGenericError, "invalid ignoreScrobble " + quotedValue(ignore) + ": true or false"};
  }
  r.countPlays = ignore != "true";
  const library::Track* t = c.view.snapshot->find(id);
  if (t == nullptr) return notFound("song " + quotedValue(id));
  r.user = c.user;
  r.player = c.args.first("c").substr(0, kMaxNameBytes);
  r.song = t->Key();
  r.durationMs = durationOf(c.view, *t);
  r.nowMs = nowMs();

  if (r.state == PlaybackReports::State::kStopped) {
    c.state.nowPlaying().stop(c.user, r.song);
  } else {
    // Listed as started when its position began, as far as the rate tells.
    const auto since = static_cast<int64_t>(static_cast<double>(r.positionMs) / r.rate);
    c.state.nowPlaying().set(c.user, r.player, r.song, r.nowMs - since, r.durationMs);
  }
  std::vector<MarkChange> changes;
  for (const auto& [key, when] : c.state.playback().report(r)) {
    const library::Track* played = songOf(c.view, key);
    if (played == nullptr) continue;
    changes.push_back({MarkChange::Type::kPlay, {Kind::kSong, key}, when});
    const BrowseAlbum& album = c.view.tags->albums[c.view.tags->albumOfTrack[positionOf(c.view, played)]];
    changes.push_back({MarkChange::Type::kPlay, {Kind::kAlbum, album.key}, when});
  }
  if (changes.empty()) return std::nullopt;
  if (store::Status s = c.state.store()->changeMarks(c.user, changes); !s.ok()) return writeFailed(s);
  return std::nullopt;
}

Failure getNowPlaying(StateCall& c, SSWriter& w) {
  const int64_t now = nowMs();
  w.begin("nowPlaying");
  w.beginList("entry");
  for (const NowPlaying::Entry& e : c.state.nowPlaying().list(now)) {
    const library::Track* t = songOf(c.view, e.song);
    if (t == nullptr) continue;
    // The song's fields as the user who plays it marked them.
    BrowseView theirs = c.view;
    theirs.marks = store::Marks(c.state.store(), e.user);
    w.item();
    c.writers.songFields(w, theirs, positionOf(c.view, t));
    w.text("username", e.user);
    w.number("minutesAgo", (now - e.startedMs) / 60000);
    w.number("playerId", e.playerId);
    if (!e.player.empty()) w.text("playerName", e.player);
    w.end();
  }
  w.end();
  w.end();
  return std::nullopt;
}

// ---- Starred ------------------------------------------------------------------------

// The user's starred items of a kind, latest first.
std::vector<std::pair<uint64_t, Mark>> starredOf(const StateCall& c, Kind kind) {
  std::vector<std::pair<uint64_t, Mark>> all;
  if (c.state.store() == nullptr) return all;
  all = c.state.store()->marks(c.user, kind);
  std::erase_if(all, [](const auto& m) { return m.second.starredMs == 0; });
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
    return x.second.starredMs != y.second.starredMs ? x.second.starredMs > y.second.starredMs : x.first < y.first;
  });
  return all;
}

Failure starred(StateCall& c, SSWriter& w, bool id3) {
  const BrowseView& v = c.view;
  w.begin(id3 ? "starred2" : "starred");
  w.beginList("artist");
  for (const auto& [key, mark] : starredOf(c, Kind::kArtist)) {
    if (const BrowseArtist* a = findArtist(v, store::itemID({Kind::kArtist, key}))) c.writers.artist(w, v, *a, id3);
  }
  w.end();
  w.beginList("album");
  for (const auto& [key, mark] : starredOf(c, Kind::kAlbum)) {
    const Browse* in = nullptr;
    if (const BrowseAlbum* a = findAlbum(v, store::itemID({Kind::kAlbum, key}), in)) {
      c.writers.album(w, v, *in, static_cast<uint32_t>(a - in->albums.data()), id3);
    }
  }
  w.end();
  w.beginList("song");
  std::vector<uint32_t> songs;
  for (const auto& [key, mark] : starredOf(c, Kind::kSong)) {
    if (const library::Track* t = songOf(v, key)) songs.push_back(positionOf(v, t));
  }
  c.writers.songs(w, v, songs.data(), songs.size());
  w.end();
  w.end();
  return std::nullopt;
}

Failure getStarred(StateCall& c, SSWriter& w) { return starred(c, w, false); }
Failure getStarred2(StateCall& c, SSWriter& w) { return starred(c, w, true); }

// ---- Play queue ---------------------------------------------------------------------

// The songs named by the repeated "id": each must be in the index.
Failure songList(const StateCall& c, std::string_view name, std::vector<uint64_t>& out) {
  for (std::string_view id : c.args.all(name)) {
    if (id.empty()) continue;
    const library::Track* t = c.view.snapshot->find(id);
    if (t == nullptr) return notFound("song " + quotedValue(id));
    out.push_back(t->Key());
    if (out.size() > kMaxPlaylistSongs) {
      return ssError{kGenericError, "at most " + std::to_string(kMaxPlaylistSongs) + " songs in one list"};
    }
  }
  return std::nullopt;
}

Failure saveQueue(StateCall& c, bool byIndex) {
  if (Failure f = needStore(c)) return f;
  store::PlayQueue q;
  if (Failure f = songList(c, "id", q.songs)) return f;
  if (byIndex) {
    std::optional<int64_t> index;
    if (Failure f = c.args.integer("currentIndex", index)) return f;
    if (index && (*index < 0 || *index >= static_cast<int64_t>(q.songs.size()))) {
      return ssError{kGenericError, "currentIndex " + std::to_string(*index) + " is not a position in the queue"};
    }
    q.currentIndex = index.value_or(q.songs.empty() ? -1 : 0);
  } else {
    std::string_view current;
    if (Failure f = c.args.one("current", current)) return f;
    if (!current.empty()) {
      const library::Track* t = c.view.snapshot->find(current);
      if (t == nullptr) return notFound("song " + quotedValue(current));
      const auto at = std::find(q.songs.begin(), q.songs.end(), t->Key());
      if (at == q.songs.end()) {
        return ssError{kGenericError, "current " + quotedValue(current) + " is not in the queue"};
      }
      q.currentIndex = at - q.songs.begin();
    } else if (!q.songs.empty()) {
      q.currentIndex = 0;
    }
  }
  int64_t position = 0;
  if (Failure f = c.args.count("position", 0, INT64_MAX, position)) return f;
  q.positionMs = position;
  q.changedMs = nowMs();
  q.changedBy = std::string(c.args.first("c").substr(0, kMaxNameBytes));
  if (store::Status s = c.state.store()->saveQueue(c.user, q); !s.ok()) return writeFailed(s);
  return std::nullopt;
}

Failure savePlayQueue(StateCall& c, SSWriter&) { return saveQueue(c, false); }
Failure savePlayQueueByIndex(StateCall& c, SSWriter&) { return saveQueue(c, true); }

Failure getQueue(StateCall& c, SSWriter& w, bool byIndex) {
  if (c.state.store() == nullptr) return std::nullopt;
  const std::optional<store::PlayQueue> q = c.state.store()->queue(c.user);
  if (!q) return std::nullopt;  // nothing saved: the envelope without a child
  // Songs that left the index are left out; the current one keeps its place.
  std::vector<uint32_t> positions;
  int64_t current = -1;
  for (std::size_t i = 0; i < q->songs.size(); ++i) {
    const library::Track* t = songOf(c.view, q->songs[i]);
    if (t == nullptr) continue;
    if (static_cast<int64_t>(i) == q->currentIndex) current = static_cast<int64_t>(positions.size());
    positions.push_back(positionOf(c.view, t));
  }
  w.begin(byIndex ? "playQueueByIndex" : "playQueue");
  if (current >= 0) {
    if (byIndex) {
      w.number("currentIndex", current);
    } else {
      w.text("current", c.view.snapshot->tracks[positions[static_cast<std::size_t>(current)]].ID());
    }
  }
  w.number("position", q->positionMs);
  w.text("username", c.user);
  w.text("changed", isoMs(q->changedMs));
  w.text("changedBy", q->changedBy);
  w.beginList("entry");
  c.writers.songs(w, c.view, positions.data(), positions.size());
  w.end();
  w.end();
  return std::nullopt;
}

Failure getPlayQueue(StateCall& c, SSWriter& w) { return getQueue(c, w, false); }
Failure getPlayQueueByIndex(StateCall& c, SSWriter& w) { return getQueue(c, w, true); }

// ---- Playlists ----------------------------------------------------------------------

// A name, comment or address as stored: at most `max` bytes, no control characters
// (a NUL would cut the text short in other programs reading the database).
Failure checkText(std::string_view what, std::string_view text, std::size_t max) {
  if (text.size() > max) {
    return ssError{kGenericError, std::string(what) + " is longer than " + std::to_string(max) + " bytes"};
  }
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch == 0x7f) return ssError{kGenericError, std::string(what) + " holds a control character"};
  }
  return std::nullopt;
}

ssError notOwner() { return ssError{kNotAuthorized, "only the owner may change this playlist"}; }

constexpr std::string_view kFilePrefix = "m3u-";

// The playlist file with this ID, or nullptr; `lists` keeps it alive.
const PlaylistFiles::List* findFile(StateCall& c, std::string_view id,
                                    std::shared_ptr<const std::vector<PlaylistFiles::List>>& lists) {
  if (!id.starts_with(kFilePrefix)) return nullptr;
  lists = c.state.playlistFiles().get(c.view.snapshot);
  for (const PlaylistFiles::List& l : *lists) {
    if (l.id == id) return &l;
  }
  return nullptr;
}

// Playlist files are read, never written.
Failure refuseFile(StateCall& c, std::string_view param) {
  std::shared_ptr<const std::vector<PlaylistFiles::List>> lists;
  if (findFile(c, c.args.first(param), lists) != nullptr) {
    return ssError{kNotAuthorized, "playlist files in the library folder are read-only"};
  }
  return std::nullopt;
}

// The playlist named by the parameter; nullopt when the ID names none.
Failure findPlaylist(const StateCall& c, std::string_view param, store::Playlist& out, bool required = true) {
  std::string_view id;
  if (Failure f = required ? c.args.required(param, id) : c.args.one(param, id)) return f;
  const std::optional<int64_t> number = digits(id);
  std::optional<store::Playlist> found;
  if (number) found = c.state.store()->playlist(*number);
  if (!found) return notFound("playlist " + quotedValue(id));
  out = std::move(*found);
  return std::nullopt;
}

// A playlist's fields; with `entries`, its songs too. A playlist file has its
// own ID text and is read-only.
void playlistRecord(const StateCall& c, SSWriter& w, const store::Playlist& p, bool entries,
                    std::string_view fileID = {}) {
  const BrowseView& v = c.view;
  std::vector<uint32_t> positions;
  int64_t durationMs = 0;
  for (uint64_t key : p.songs) {
    const library::Track* t = songOf(v, key);
    if (t == nullptr) continue;  // gone from the library: kept, but not listed
    positions.push_back(positionOf(v, t));
    durationMs += durationOf(v, *t);
  }
  w.text("id", fileID.empty() ? std::to_string(p.id) : std::string(fileID));
  w.text("name", p.name);
  if (!p.comment.empty()) w.text("comment", p.comment);
  w.text("owner", p.owner);
  w.flag("public", p.isPublic);
  w.number("songCount", static_cast<int64_t>(positions.size()));
  w.number("duration", (durationMs + 500) / 1000);
  w.text("created", isoMs(p.createdMs));
  w.text("changed", isoMs(p.changedMs));
  for (uint32_t pos : positions) {
    const BrowseAlbum& album = v.tags->albums[v.tags->albumOfTrack[pos]];
    if (!album.hasCover) continue;
    w.text("coverArt", album.coverArt());
    break;
  }
  w.flag("readonly", !fileID.empty());
  if (!entries) return;
  w.beginList("entry");
  c.writers.songs(w, v, positions.data(), positions.size());
  w.end();
}

Failure createPlaylist(StateCall& c, SSWriter& w) {
  if (Failure f = needStore(c)) return f;
  std::string_view name, listId;
  if (Failure f = c.args.one("name", name)) return f;
  if (Failure f = c.args.one("playlistId", listId)) return f;
  if (name.empty() && listId.empty()) return missing("\"name\" or \"playlistId\"");
  store::Playlist p;
  const int64_t now = nowMs();
  if (!listId.empty()) {
    if (Failure f = refuseFile(c, "playlistId")) return f;
    if (Failure f = findPlaylist(c, "playlistId", p)) return f;
    if (p.owner != c.user) return notOwner();
  } else {
    p.owner = std::string(c.user);
    p.createdMs = now;
  }
  if (!name.empty()) {
    if (Failure f = checkText("the name", name, kMaxNameBytes)) return f;
    p.name = std::string(name);
  }
  p.songs.clear();
  if (Failure f = songList(c, "songId", p.songs)) return f;
  p.changedMs = now;
  if (store::Status s = c.state.store()->savePlaylist(p); !s.ok()) return writeFailed(s);
  w.begin("playlist");
  playlistRecord(c, w, p, true);
  w.end();
  return std::nullopt;
}

Failure updatePlaylist(StateCall& c, SSWriter&) {
  if (Failure f = needStore(c)) return f;
  if (Failure f = refuseFile(c, "playlistId")) return f;
  store::Playlist p;
  if (Failure f = findPlaylist(c, "playlistId", p)) return f;
  if (p.owner != c.user) return notOwner();
  std::string_view name, comment, isPublic;
  if (Failure f = c.args.one("name", name)) return f;
  if (Failure f = c.args.one("comment", comment)) return f;
  if (Failure f = c.args.one("public", isPublic)) return f;
  if (!name.empty()) {
    if (Failure f = checkText("the name", name, kMaxNameBytes)) return f;
    p.name = std::string(name);
  }
  if (c.args.has("comment")) {
    if (Failure f = checkText("the comment", comment, kMaxNameBytes)) return f;
    p.comment = std::string(comment);
  }
  if (!isPublic.empty()) {
    if (isPublic != "true" && isPublic != "false") {
      return ssError{kGenericError, "invalid public " + quotedValue(isPublic) + ": true or false"};
    }
    p.isPublic = isPublic == "true";
  }
  // Removals name positions in the list as it was; additions go at the end.
  std::vector<bool> gone(p.songs.size(), false);
  for (std::string_view index : c.args.all("songIndexToRemove")) {
    const std::optional<int64_t> i = digits(index);
    if (!i || *i >= static_cast<int64_t>(p.songs.size())) {
      return ssError{kGenericError, "songIndexToRemove " + quotedValue(index) + " is not a position in the playlist (" +
                                        std::to_string(p.songs.size()) + " songs)"};
    }
    gone[static_cast<std::size_t>(*i)] = true;
  }
  std::vector<uint64_t> songs;
  for (std::size_t i = 0; i < p.songs.size(); ++i) {
    if (!gone[i]) songs.push_back(p.songs[i]);
  }
  std::vector<uint64_t> added;
  if (Failure f = songList(c, "songIdToAdd", added)) return f;
  songs.insert(songs.end(), added.begin(), added.end());
  if (songs.size() > kMaxPlaylistSongs) {
    return ssError{kGenericError, "a playlist holds at most " + std::to_string(kMaxPlaylistSongs) + " songs"};
  }
  p.songs = std::move(songs);
  p.changedMs = nowMs();
  if (store::Status s = c.state.store()->savePlaylist(p); !s.ok()) return writeFailed(s);
  return std::nullopt;
}

Failure deletePlaylist(StateCall& c, SSWriter&) {
  if (Failure f = needStore(c)) return f;
  if (Failure f = refuseFile(c, "id")) return f;
  store::Playlist p;
  if (Failure f = findPlaylist(c, "id", p)) return f;
  if (p.owner != c.user) return notOwner();
  if (store::Status s = c.state.store()->deletePlaylist(p.id); !s.ok()) return writeFailed(s);
  return std::nullopt;
}

Failure getPlaylists(StateCall& c, SSWriter& w) {
  std::string_view of;
  if (Failure f = c.args.one("username", of)) return f;
  w.begin("playlists");
  w.beginList("playlist");
  if (c.state.store() != nullptr) {
    for (const store::Playlist& p : c.state.store()->playlists()) {
      // One's own and others' public ones; with "username", only that user's.
      if (!of.empty() && p.owner != of) continue;
      if (p.owner != c.user && !p.isPublic) continue;
      w.item();
      playlistRecord(c, w, p, false);
      w.end();
    }
  }
  if (of.empty() || of == kDefaultUser) {
    // Held here: a rescan may replace the lists while this reply is written, and
    // the loop's range would not keep a temporary owner alive.
    const auto files = c.state.playlistFiles().get(c.view.snapshot);
    for (const PlaylistFiles::List& l : *files) {
      w.item();
      playlistRecord(c, w, l.list, false, l.id);
      w.end();
    }
  }
  w.end();
  w.end();
  return std::nullopt;
}

Failure getPlaylist(StateCall& c, SSWriter& w) {
  std::shared_ptr<const std::vector<PlaylistFiles::List>> lists;
  if (const PlaylistFiles::List* file = findFile(c, c.args.first("id"), lists)) {
    w.begin("playlist");
    playlistRecord(c, w, file->list, true, file->id);
    w.end();
    return std::nullopt;
  }
  if (Failure f = needStore(c)) return f;
  store::Playlist p;
  if (Failure f = findPlaylist(c, "id", p)) return f;
  if (p.owner != c.user && !p.isPublic) return ssError{kNotAuthorized, "this playlist is private to its owner"};
  w.begin("playlist");
  playlistRecord(c, w, p, true);
  w.end();
  return std::nullopt;
}

// ---- Bookmarks ----------------------------------------------------------------------

Failure createBookmark(StateCall& c, SSWriter&) {
  if (Failure f = needStore(c)) return f;
  std::string_view id, position, comment;
  if (Failure f = c.args.required("id", id)) return f;
  if (Failure f = c.args.required("position", position)) return f;
  if (Failure f = c.args.one("comment", comment)) return f;
  const library::Track* t = c.view.snapshot->find(id);
  if (t == nullptr) return notFound("song " + quotedValue(id));
  const std::optional<int64_t> ms = digits(position);
  if (!ms) return ssError{kGenericError, "invalid position " + quotedValue(position) + ": milliseconds"};
  if (Failure f = checkText("the comment", comment, kMaxNameBytes)) return f;
  store::Bookmark b;
  b.song = t->Key();
  b.positionMs = *ms;
  b.comment = std::string(comment);
  b.changedMs = nowMs();
  b.createdMs = b.changedMs;
  for (const store::Bookmark& old : c.state.store()->bookmarks(c.user)) {
    if (old.song == b.song) b.createdMs = old.createdMs;
  }
  if (store::Status s = c.state.store()->saveBookmark(c.user, b); !s.ok()) return writeFailed(s);
  return std::nullopt;
}

Failure deleteBookmark(StateCall& c, SSWriter&) {
  if (Failure f = needStore(c)) return f;
  std::string_view id;
  if (Failure f = c.args.required("id", id)) return f;
  const std::optional<ItemKey> item = store::parseItem(id);
  bool found = false;
  if (item && item->kind == Kind::kSong) {
    for (const store::Bookmark& b : c.state.store()->bookmarks(c.user)) found = found || b.song == item->key;
  }
  if (!found) return notFound("bookmark " + quotedValue(id));
  if (store::Status s = c.state.store()->deleteBookmark(c.user, item->key); !s.ok()) return writeFailed(s);
  return std::nullopt;
}

Failure getBookmarks(StateCall& c, SSWriter& w) {
  w.begin("bookmarks");
  w.beginList("bookmark");
  if (c.state.store() != nullptr) {
    for (const store::Bookmark& b : c.state.store()->bookmarks(c.user)) {
      const library::Track* t = songOf(c.view, b.song);
      if (t == nullptr) continue;
      w.item();
      w.number("position", b.positionMs);
      w.text("username", c.user);
      if (!b.comment.empty()) w.text("comment", b.comment);
      w.text("created", isoMs(b.createdMs));
      w.text("changed", isoMs(b.changedMs));
      w.begin("entry");
      c.writers.songFields(w, c.view, positionOf(c.view, t));
      w.end();
      w.end();
    }
  }
  w.end();
  w.end();
  return std::nullopt;
}

// ---- Internet radio stations ----------------------------------------------------------

Failure checkUrl(std::string_view what, std::string_view url) {
  if (Failure f = checkText(what, url, kMaxUrlBytes)) return f;
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return ssError{kGenericError, std::string(what) + " must begin with http:// or https://"};
  }
  return std::nullopt;
}

Failure saveStation(StateCall& c, bool create) {
  if (Failure f = needStore(c)) return f;
  store::Station r;
  if (!create) {
    std::string_view id;
    if (Failure f = c.args.required("id", id)) return f;
    const std::optional<int64_t> number = digits(id);
    bool found = false;
    for (const store::Station& s : c.state.store()->stations()) {
      if (number && s.id == *number) {
        r = s;
        found = true;
      }
    }
    if (!found) return notFound("internet radio station " + quotedValue(id));
  }
  std::string_view stream, name, home;
  if (Failure f = c.args.required("streamUrl", stream)) return f;
  if (Failure f = c.args.required("name", name)) return f;
  if (Failure f = c.args.one("homepageUrl", home)) return f;
  if (Failure f = checkUrl("streamUrl", stream)) return f;
  if (Failure f = checkText("the name", name, kMaxNameBytes)) return f;
  if (!home.empty()) {
    if (Failure f = checkUrl("homepageUrl", home)) return f;
  }
  r.streamUrl = std::string(stream);
  r.name = std::string(name);
  r.homepageUrl = std::string(home);
  if (store::Status s = c.state.store()->saveStation(r); !s.ok()) return writeFailed(s);
  return std::nullopt;
}

Failure createInternetRadioStation(StateCall& c, SSWriter&) { return saveStation(c, true); }
Failure updateInternetRadioStation(StateCall& c, SSWriter&) { return saveStation(c, false); }

Failure deleteInternetRadioStation(StateCall& c, SSWriter&) {
  if (Failure f = needStore(c)) return f;
  std::string_view id;
  if (Failure f = c.args.required("id", id)) return f;
  const std::optional<int64_t> number = digits(id);
  bool found = false;
  for (const store::Station& s : c.state.store()->stations()) found = found || (number && s.id == *number);
  if (!found) return notFound("internet radio station " + quotedValue(id));
  if (store::Status s = c.state.store()->deleteStation(*number); !s.ok()) return writeFailed(s);
  return std::nullopt;
}

Failure getInternetRadioStations(StateCall& c, SSWriter& w) {
  w.begin("internetRadioStations");
  w.beginList("internetRadioStation");
  if (c.state.store() != nullptr) {
    for (const store::Station& s : c.state.store()->stations()) {
      w.item();
      w.text("id", std::to_string(s.id));
      w.text("name", s.name);
      w.text("streamUrl", s.streamUrl);
      if (!s.homepageUrl.empty()) w.text("homePageUrl", s.homepageUrl);
      w.end();
    }
  }
  w.end();
  w.end();
  return std::nullopt;
}

// ---- The table ----------------------------------------------------------------------

struct Entry {
  std::string_view name;
  StateMethod method;
};

constexpr Entry kStateMethods[] = {
    {"star", star},
    {"unstar", unstar},
    {"setRating", setRating},
    {"scrobble", scrobble},
    {"reportPlayback", reportPlayback},
    {"getNowPlaying", getNowPlaying},
    {"getStarred", getStarred},
    {"getStarred2", getStarred2},
    {"savePlayQueue", savePlayQueue},
    {"getPlayQueue", getPlayQueue},
    {"savePlayQueueByIndex", savePlayQueueByIndex},
    {"getPlayQueueByIndex", getPlayQueueByIndex},
    {"createPlaylist", createPlaylist},
    {"updatePlaylist", updatePlaylist},
    {"deletePlaylist", deletePlaylist},
    {"getPlaylists", getPlaylists},
    {"getPlaylist", getPlaylist},
    {"createBookmark", createBookmark},
    {"deleteBookmark", deleteBookmark},
    {"getBookmarks", getBookmarks},
    {"createInternetRadioStation", createInternetRadioStation},
    {"updateInternetRadioStation", updateInternetRadioStation},
    {"deleteInternetRadioStation", deleteInternetRadioStation},
    {"getInternetRadioStations", getInternetRadioStations},
};

}  // namespace

void NowPlaying::set(std::string_view user, std::string_view player, uint64_t song, int64_t nowMs,
                     int64_t durationMs) {
  std::lock_guard lock(mu_);
  auto id = players_.find(player);
  if (id == players_.end()) {
    // A bounded number of player names: past it, new names share one number.
    const auto n = static_cast<int32_t>(players_.size() + 1);
    if (players_.size() >= 1000) {
      id = players_.emplace_hint(players_.end(), std::string(), 0);
    } else {
      id = players_.emplace(std::string(player.substr(0, kMaxNameBytes)), n).first;
    }
  }
  Entry& e = byUser_[std::string(user)];
  e.user = std::string(user);
  e.player = std::string(player.substr(0, kMaxNameBytes));
  e.playerId = id->second;
  e.song = song;
  e.startedMs = nowMs;
  e.untilMs = nowMs + durationMs + kNowPlayingAfterEndMs;
}

void NowPlaying::stop(std::string_view user, uint64_t song) {
  std::lock_guard lock(mu_);
  const auto it = byUser_.find(user);
  if (it != byUser_.end() && it->second.song == song) byUser_.erase(it);
}

// A play is due once at least half of the song (as long as it is known, or as
// far as the player reported a position) or 4 minutes were listened to.
bool PlaybackReports::due(const Session& s) {
  if (!s.countPlays) return false;
  const int64_t length = std::max(s.durationMs, s.maxPositionMs);
  return s.listenedMs > 0 && s.listenedMs >= std::min<int64_t>(length / 2, 4 * 60 * 1000);
}

// The time since the session's last report counts while it was playing, at its
// rate, but never more than the song is long.
void PlaybackReports::hear(Session& s, int64_t nowMs, int64_t positionMs) {
  if (s.state == State::kPlaying && nowMs > s.lastMs) {
    const auto heard = static_cast<int64_t>(static_cast<double>(nowMs - s.lastMs) * s.rate);
    const int64_t cap = std::max({s.durationMs, s.maxPositionMs, positionMs});
    s.listenedMs = cap > 0 ? std::min(s.listenedMs + heard, cap) : s.listenedMs + heard;
  }
  s.lastMs = std::max(s.lastMs, nowMs);
}

std::vector<std::pair<uint64_t, int64_t>> PlaybackReports::report(const Report& r) {
  constexpr int64_t kForgetAfterEndMs = 30 * 60 * 1000;
  constexpr std::size_t kMaxSessions = 10000;
  std::vector<std::pair<uint64_t, int64_t>> plays;
  std::lock_guard lock(mu_);
  // Sessions not heard of for 30 minutes past their song's end go without a play;
  // looked for once a minute, or when the sessions are at their bound.
  if (r.nowMs - prunedMs_ >= 60'000 || r.nowMs < prunedMs_ || sessions_.size() >= kMaxSessions) {
    prunedMs_ = r.nowMs;
    std::erase_if(sessions_, [&](const auto& e) {
      const Session& s = e.second;
      return r.nowMs - s.lastMs > std::max<int64_t>(s.durationMs - s.maxPositionMs, 0) + kForgetAfterEndMs;
    });
  }
  auto key = std::make_pair(std::string(r.user), std::string(r.player));
  auto it = sessions_.find(key);
  // A new session: asked for, or another song than the one playing.
  if (it == sessions_.end() || r.state == State::kStarting || it->second.song != r.song) {
    if (it != sessions_.end()) {
      hear(it->second, r.nowMs, 0);
      if (due(it->second)) plays.emplace_back(it->second.song, r.nowMs);
      sessions_.erase(it);
    }
    if (r.state == State::kStopped) return plays;  // nothing of it was reported playing
    if (sessions_.size() >= kMaxSessions) {
      sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
        return a.second.lastMs < b.second.lastMs;
      }));
    }
    Session fresh;
    fresh.song = r.song;
    fresh.durationMs = r.durationMs;
    fresh.lastMs = r.nowMs;
    fresh.rate = r.rate;
    it = sessions_.emplace(std::move(key), fresh).first;
  }
  Session& s = it->second;
  hear(s, r.nowMs, r.positionMs);
  s.state = r.state;
  s.rate = r.rate;
  s.maxPositionMs = std::max(s.maxPositionMs, r.positionMs);
  s.countPlays = s.countPlays && r.countPlays;
  if (r.state == State::kStopped) {
    if (due(s)) plays.emplace_back(s.song, r.nowMs);
    sessions_.erase(it);
  }
  return plays;
}

std::size_t PlaybackReports::sessions() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::vector<NowPlaying::Entry> NowPlaying::list(int64_t nowMs) {
  std::lock_guard lock(mu_);
  std::erase_if(byUser_, [&](const auto& e) { return e.second.untilMs < nowMs; });
  std::vector<Entry> out;
  for (const auto& [user, e] : byUser_) out.push_back(e);
  return out;
}

PlaylistFiles::~PlaylistFiles() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const std::vector<PlaylistFiles::List>> PlaylistFiles::get(
    const std::shared_ptr<const library::Snapshot>& snapshot) {
  std::unique_lock lock(mu_);
  snapshot_ = snapshot;
  const bool fresh = lists_ && readFor_.lock() == snapshot && nowMs() - readAtMs_ < maxAgeMs_;
  if (fresh) return lists_;
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  if (!walking_) {
    wanted_ = true;
    wake_.notify_all();
  }
  // Only the first call waits; the others take the lists as they are.
  done_.wait(lock, [&] { return lists_ != nullptr || stopping_; });
  return lists_ ? lists_ : std::make_shared<const std::vector<List>>();
}

std::shared_ptr<const std::vector<PlaylistFiles::List>> PlaylistFiles::read(
    const std::shared_ptr<const library::Snapshot>& snapshot) const {
  auto lists = std::make_shared<std::vector<List>>();
  for (PlaylistFile& file : findPlaylistFiles(musicDir_, library::pathSeparator(), &stopping_)) {
    List l;
    l.id = std::string(kFilePrefix) + library::trackID(file.rel);
    l.list.owner = std::string(kDefaultUser);
    l.list.name = std::move(file.name);
    l.list.isPublic = true;
    l.list.createdMs = l.list.changedMs = file.modifiedNs / 1000000;
    for (const std::string& entry : file.entries) {
      std::string id = library::trackID(entry);
      // Not in the index as written: on Windows it may name a file in other letters.
      if (snapshot && snapshot->find(id) == nullptr) {
        if (const std::optional<std::string> real = nameOnDisk(musicDir_, entry)) id = library::trackID(*real);
      }
      if (const std::optional<ItemKey> item = store::parseItem(id)) l.list.songs.push_back(item->key);
    }
    lists->push_back(std::move(l));
  }
  return lists;
}

void PlaylistFiles::loop() {
  library::lowerThreadPriority();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait(lock, [&] { return wanted_ || stopping_; });
    if (stopping_) break;
    wanted_ = false;
    walking_ = true;
    const std::shared_ptr<const library::Snapshot> snapshot = snapshot_.lock();
    const int64_t startedMs = nowMs();
    lock.unlock();
    std::shared_ptr<const std::vector<List>> lists = read(snapshot);
    lock.lock();
    walking_ = false;
    lists_ = std::move(lists);
    readFor_ = snapshot;
    readAtMs_ = startedMs;
    done_.notify_all();
  }
  done_.notify_all();
}

StateMethod findStateMethod(std::string_view name) {
  for (const Entry& e : kStateMethods) {
    if (e.name == name) return e.method;
  }
  return nullptr;
}

std::vector<std::string_view> stateMethodNames() {
  std::vector<std::string_view> names;
  for (const Entry& e : kStateMethods) names.push_back(e.name);
  return names;
}

std::string_view requestUser(const Args& args) {
  const std::string_view u = args.first("u");
  return u.empty() ? kDefaultUser : u;
}


std::vector<uint32_t> markedAlbums(const BrowseView& v, std::string_view type) {
  std::vector<uint32_t> out;
  if (!v.marks) return out;
  std::vector<std::pair<uint64_t, Mark>> marks = v.marks.all(Kind::kAlbum);
  auto keep = [&](const Mark& m) {
    if (type == "starred") return m.starredMs != 0;
    if (type == "highest") return m.rating != 0;
    if (type == "frequent") return m.plays != 0;
    return m.playedMs != 0;  // recent
  };
  auto before = [&](const Mark& x, const Mark& y) {
    if (type == "starred") return x.starredMs > y.starredMs;
    if (type == "highest") return x.rating > y.rating;
    if (type == "frequent") return x.plays != y.plays ? x.plays > y.plays : x.playedMs > y.playedMs;
    return x.playedMs > y.playedMs;
  };
  std::erase_if(marks, [&](const auto& m) { return !keep(m.second); });
  std::sort(marks.begin(), marks.end(), [&](const auto& x, const auto& y) {
    if (before(x.second, y.second)) return true;
    if (before(y.second, x.second)) return false;
    return x.first < y.first;
  });
  for (const auto& [key, mark] : marks) {
    if (const BrowseAlbum* a = v.tags->album(store::itemID({Kind::kAlbum, key}))) {
      out.push_back(static_cast<uint32_t>(a - v.tags->albums.data()));
    }
  }
  return out;
}

}  // namespace lyravale::subsonic
