// What the users of the compatible Subsonic mode do in their apps, kept on disk:
// stars, ratings and plays of songs, albums and artists, playlists, play queues,
// bookmarks and internet radio stations. One SQLite database in the data folder
// holds it; this header shows only plain records, and store.cc is the one file
// that knows SQLite.
//
// Everything is also held in memory, so replies read it without touching the
// disk. A write is one transaction that is on disk (WAL, synchronous=FULL) before
// the call returns; only then does the memory change, so a failed write leaves
// what replies show as it was. Any thread may read and write: reads take a shared
// lock for one look-up or one copy, writes are serialised by a mutex of their own
// and take the exclusive lock only to apply what was committed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "pc-library/store/lock.h"

namespace lyravale::store {

// The schema this program writes; databases are numbered from 1.
inline constexpr int kSchemaVersion = 2;
// The file names inside the data folder.
inline constexpr std::string_view kDatabaseName = "lyravale.db";
inline constexpr std::string_view kLockName = "lyravale.lock";

// What is marked: a song (a track ID), an album ("al-" ID) or an artist ("ar-" ID).
enum class Kind : uint8_t { kSong = 0, kAlbum = 1, kArtist = 2 };

// The kind and 64-bit key of an ID as replies write it (16 lower-case hexadecimal
// digits, with "al-" or "ar-" before them for albums and artists); nullopt for
// any other text.
struct ItemKey {
  Kind kind = Kind::kSong;
  uint64_t key = 0;
  bool operator==(const ItemKey&) const = default;
};
std::optional<ItemKey> parseItem(std::string_view id);
// The ID text of an item, the inverse of parseItem.
std::string itemID(ItemKey item);

// What one user did with one item; all zero when nothing.
struct Mark {
  int64_t starredMs = 0;  // when it was starred (ms since the epoch); 0: not starred
  int64_t playedMs = 0;   // the latest play; 0: never played
  uint32_t plays = 0;
  uint8_t rating = 0;     // 1 to 5; 0: not rated
  bool empty() const { return starredMs == 0 && playedMs == 0 && plays == 0 && rating == 0; }
};

// The marks of one user on one kind of item, in memory: an open-addressing table
// of 24-byte slots (the key, then the mark packed into 16 bytes: both times as 48
// bits of milliseconds, the play count in 23 bits, the rating in 8 and one bit
// that marks the slot as used), between three eighths and three quarters full,
// so 32 to 64 bytes per item. Not thread-safe by itself.
class MarkTable {
 public:
  MarkTable() = default;
  MarkTable(const MarkTable&) = delete;
  MarkTable& operator=(const MarkTable&) = delete;

  // The item's mark, or nullopt.
  std::optional<Mark> find(uint64_t key) const;
  // Asks the processor to bring the item's slot into its cache, for a find()
  // that follows. Takes no lock and may run while another thread changes the
  // table: at worst it fetches the wrong line, which costs nothing but the hint.
  void prefetch(uint64_t key) const {
    const Slot* base = base_.load(std::memory_order_relaxed);
    if (base != nullptr) __builtin_prefetch(base + (static_cast<std::size_t>(key) & mask_.load(std::memory_order_relaxed)));
  }
  // Sets the item's mark; an empty mark removes it.
  void set(uint64_t key, const Mark& mark);
  std::size_t size() const { return size_; }
  template <typename F>
  void forEach(F&& f) const {
    for (const Slot& s : slots_) {
      if (used(s)) f(s.key, unpack(s));
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;
    uint64_t a = 0;  // starred << 16 | the high 16 bits of played
    uint64_t b = 0;  // the low 32 bits of played << 32 | plays << 9 | rating << 1 | used
  };
  static bool used(const Slot& s) { return (s.b & 1) != 0; }
  static Slot pack(uint64_t key, const Mark& m);
  static Mark unpack(const Slot& s);
  std::size_t home(uint64_t key) const { return static_cast<std::size_t>(key) & (slots_.size() - 1); }
  // The slot of `key`, or of the empty slot where it would go.
  std::size_t probe(uint64_t key) const;
  void grow();

  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::size_t size_ = 0;
  // The slots and their mask as prefetch() reads them, without a lock.
  std::atomic<const Slot*> base_{nullptr};
  std::atomic<std::size_t> mask_{0};
};

// One change of marks, part of a request's writes.
struct MarkChange {
  enum class Type : uint8_t { kStar, kUnstar, kRate, kPlay };
  Type type = Type::kStar;
  ItemKey item;
  int64_t value = 0;  // kStar: the time; kRate: the rating (0 clears); kPlay: the play's time
};

struct Playlist {
  int64_t id = 0;
  std::string owner, name, comment;
  bool isPublic = false;
  int64_t createdMs = 0, changedMs = 0;
  std::vector<uint64_t> songs;  // track keys in order; the same may come twice
};

struct PlayQueue {
  std::vector<uint64_t> songs;
  int64_t currentIndex = -1;  // the position in songs of the song playing; -1: none
  int64_t positionMs = 0;
  int64_t changedMs = 0;
  std::string changedBy;  // the client ("c") that saved it
};

struct Bookmark {
  uint64_t song = 0;
  int64_t positionMs = 0;
  std::string comment;
  int64_t createdMs = 0, changedMs = 0;
};

struct Station {
  int64_t id = 0;
  std::string name, streamUrl, homepageUrl;
};

// What identifies a song's audio whatever its path and tags: the size of its
// audio data past the tags and a digest of the data's first bytes.
struct SongPrint {
  int64_t bytes = 0;
  uint64_t digest = 0;
  bool operator==(const SongPrint&) const = default;
};
// The rules by which prints are taken now. Prints of an older form are still
// compared (the rules changed for Ogg files only) but taken again when their
// file is found.
inline constexpr int kPrintForm = 2;

// The failure of an operation, as a text for the reply or the log.
struct [[nodiscard]] Status {
  std::optional<std::string> error;  // nullopt on success
  bool ok() const { return !error.has_value(); }
};

class Store;

// One user's marks, for replies: cheap to copy, valid while its Store lives.
class Marks {
 public:
  Marks() = default;
  // Finds the user once: a user who has no state yet has none in these Marks.
  Marks(const Store* store, std::string user);
  // The user's mark on the item; empty when none (or without a store).
  Mark get(Kind kind, uint64_t key) const;
  // A hint that get(kind, key) follows soon: a reply that looks up items spread
  // over a large table starts the memory read early, beside its other work.
  void prefetch(Kind kind, uint64_t key) const;
  // The marks of `n` items at once, under one lock: out[i] is that of keys[i].
  // For replies that list many songs.
  void getMany(Kind kind, const uint64_t* keys, std::size_t n, Mark* out) const;
  // Every item of the kind that the user marked, in no particular order.
  std::vector<std::pair<uint64_t, Mark>> all(Kind kind) const;
  const std::string& user() const { return user_; }
  explicit operator bool() const { return store_ != nullptr; }

 private:
  const Store* store_ = nullptr;
  const void* found_ = nullptr;  // the store's record of the user, or null
  std::string user_;
};

class Store {
 public:
  // Opens, or creates, the database in the data folder `folder` (which must exist)
  // and holds the folder's lock for as long as the Store lives. Fails, with a text
  // that names the folder or the file, when another server holds the lock, or when
  // the file cannot be opened, is not a database of this program, is damaged or
  // was written by a newer version; in each of these cases the file is left
  // exactly as it was.
  // `durable` false leaves out the syncs to disk, for fuzzing only: what is
  // answered may then be lost in a crash.
  static std::variant<std::unique_ptr<Store>, std::string> open(const std::string& folder, bool durable = true);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& databasePath() const { return path_; }

  // ---- Reads: copies, consistent at the moment of the call ----
  Mark mark(std::string_view user, Kind kind, uint64_t key) const;
  // For Marks: the record of a user (nullptr when none), and a mark from it.
  const void* userRecord(std::string_view user) const;
  Mark markOf(const void* userRecord, Kind kind, uint64_t key) const;
  void prefetchMark(const void* userRecord, Kind kind, uint64_t key) const;
  void marksOf(const void* userRecord, Kind kind, const uint64_t* keys, std::size_t n, Mark* out) const;
  // Every item of the kind that the user marked, in no particular order.
  std::vector<std::pair<uint64_t, Mark>> marks(std::string_view user, Kind kind) const;
  std::optional<Playlist> playlist(int64_t id) const;
  // Every playlist, ascending by ID.
  std::vector<Playlist> playlists() const;
  std::optional<PlayQueue> queue(std::string_view user) const;
  std::vector<Bookmark> bookmarks(std::string_view user) const;
  std::vector<Station> stations() const;

  // ---- Writes: each one transaction, on disk before it returns ----
  // Applies the changes in order; fails as a whole.
  Status changeMarks(std::string_view user, const std::vector<MarkChange>& changes);
  // Stores a new playlist (id 0: the store gives it the next ID, set in `list`)
  // or replaces the one with its ID.
  Status savePlaylist(Playlist& list);
  Status deletePlaylist(int64_t id);
  // Stores the user's queue; an empty queue deletes it.
  Status saveQueue(std::string_view user, const PlayQueue& queue);
  Status saveBookmark(std::string_view user, const Bookmark& bookmark);
  Status deleteBookmark(std::string_view user, uint64_t song);
  // Stores a new station (id 0: a new ID, set in `station`) or replaces one.
  Status saveStation(Station& station);
  Status deleteStation(int64_t id);

  // ---- What follows songs across renames and moves ----
  // Every song that some state names (marks, playlists, queues, bookmarks),
  // ascending, with its print when one was recorded, and whether that print is
  // of an older form than kPrintForm.
  struct NamedSong {
    uint64_t key = 0;
    std::optional<SongPrint> print;
    bool oldPrint = false;
  };
  std::vector<NamedSong> songs() const;
  // Records the prints of songs.
  Status savePrints(const std::vector<std::pair<uint64_t, SongPrint>>& prints);
  // Moves all state of each song `from` to the song `to` (a song that no state
  // names), in one transaction.
  Status relink(const std::vector<std::pair<uint64_t, uint64_t>>& moves);

  // An album's or artist's anchor: one of its songs, and whether the ID came
  // from the tables by folders (else by tags), so that its marks can follow when
  // the ID goes because its files moved.
  struct Anchor {
    uint64_t song = 0;
    bool folders = false;
  };
  // The albums or artists that some user marked, ascending, with their anchors
  // where one was recorded.
  std::vector<std::pair<uint64_t, std::optional<Anchor>>> markedItems(Kind kind) const;
  Status saveAnchors(const std::vector<std::pair<ItemKey, Anchor>>& anchors);
  // Moves every user's marks of each item `from` to the item `to` of the same
  // kind, and its anchor; a user who marked `to` already keeps that mark.
  Status relinkItems(const std::vector<std::pair<ItemKey, ItemKey>>& moves);

  // For tests: keep the database file from growing past its size now, as a full
  // disk would (SQLite then fails the writes that need more room), or let it grow.
  void limitSizeForTesting(bool limit);

  struct Db;  // the SQLite connection and its statements (store.cc)

 private:
  Store() = default;

  struct User {
    MarkTable marks[3];  // by Kind
    std::optional<PlayQueue> queue;
    std::map<uint64_t, Bookmark> bookmarks;
  };
  // Runs `write` inside one transaction; commits, or rolls back on failure.
  template <typename F>
  Status transaction(F&& write);
  User& userLocked(std::string_view name);  // requires mu_ held exclusively
  const User* findUser(std::string_view name) const;  // requires mu_ held shared

  std::string path_;
  FolderLock lock_;
  std::unique_ptr<Db> db_;
  std::mutex writeMu_;  // one write at a time; taken before mu_
  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::map<std::string, User, std::less<>> users_;
  std::map<int64_t, Playlist> playlists_;
  std::map<int64_t, Station> stations_;
  std::unordered_map<uint64_t, SongPrint> prints_;
  std::unordered_set<uint64_t> oldPrints_;  // songs whose print is of an older form
  std::map<std::pair<int, uint64_t>, Anchor> anchors_;  // by (Kind, key)
};

}  // namespace lyravale::store
