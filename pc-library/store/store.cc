// The one file that knows SQLite.
#include "pc-library/store/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <unordered_map>

namespace lyravale::store {

namespace {

constexpr std::string_view kPrefixes[] = {"", "al-", "ar-"};

// The schema of version 1. Lists of songs are kept as the IDs joined by commas in
// one text, so that a list is written as one row. The indexes by item serve the
// moves of state from one song to another.
constexpr const char* kSchema = R"sql(
CREATE TABLE marks(
  user TEXT NOT NULL, item TEXT NOT NULL,
  starred INTEGER NOT NULL DEFAULT 0, rating INTEGER NOT NULL DEFAULT 0,
  plays INTEGER NOT NULL DEFAULT 0, played INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(user, item)) WITHOUT ROWID;
CREATE INDEX marks_item ON marks(item);
CREATE TABLE plays(user TEXT NOT NULL, item TEXT NOT NULL, at INTEGER NOT NULL);
CREATE INDEX plays_item ON plays(item);
CREATE TABLE playlists(
  id INTEGER PRIMARY KEY AUTOINCREMENT, owner TEXT NOT NULL, name TEXT NOT NULL,
  comment TEXT NOT NULL, public INTEGER NOT NULL, created INTEGER NOT NULL,
  changed INTEGER NOT NULL, songs TEXT NOT NULL);
CREATE TABLE queues(
  user TEXT PRIMARY KEY, songs TEXT NOT NULL, current INTEGER NOT NULL,
  position INTEGER NOT NULL, changed INTEGER NOT NULL, changed_by TEXT NOT NULL);
CREATE TABLE bookmarks(
  user TEXT NOT NULL, song TEXT NOT NULL, position INTEGER NOT NULL,
  comment TEXT NOT NULL, created INTEGER NOT NULL, changed INTEGER NOT NULL,
  PRIMARY KEY(user, song)) WITHOUT ROWID;
CREATE TABLE prints(
  song TEXT PRIMARY KEY, bytes INTEGER NOT NULL, digest INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE anchors(
  item TEXT PRIMARY KEY, song TEXT NOT NULL, folders INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE stations(
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, stream_url TEXT NOT NULL,
  homepage_url TEXT NOT NULL);
)sql";

// The steps from each version to the next, in order: kMigrations[i] takes a
// database of version i + 1 to version i + 2. A new database is made at version 1
// and taken through every step at once; an older one gets a copy of its file
// first (lyravale.db.v<N>.bak), then all the steps it lacks, in one transaction.
constexpr const char* kMigrations[] = {
    // 2: each print says by which rules it was taken (1: Ogg files by their whole
    // bytes), so that prints of an older form are taken again while their files
    // are there.
    "ALTER TABLE prints ADD COLUMN form INTEGER NOT NULL DEFAULT 1;",
};
static_assert(std::size(kMigrations) + 1 == kSchemaVersion);

std::string joinSongs(const std::vector<uint64_t>& songs) {
  std::string out;
  out.reserve(songs.size() * 17);
  for (uint64_t key : songs) {
    if (!out.empty()) out.push_back(',');
    out += itemID({Kind::kSong, key});
  }
  return out;
}

std::vector<uint64_t> splitSongs(std::string_view text) {
  std::vector<uint64_t> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::optional<ItemKey> item = parseItem(text.substr(0, comma));
    if (item && item->kind == Kind::kSong) out.push_back(item->key);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

}  // namespace

std::optional<ItemKey> parseItem(std::string_view id) {
  ItemKey out;
  for (int k = 2; k >= 0; --k) {
    if (!kPrefixes[k].empty() && id.starts_with(kPrefixes[k])) {
      out.kind = static_cast<Kind>(k);
      id.remove_prefix(3);
      break;
    }
  }
  if (id.size() != 16) return std::nullopt;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  std::from_chars(id.data(), id.data() + id.size(), out.key, 16);
  return out;
}

std::string itemID(ItemKey item) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(item.key));
  return std::string(kPrefixes[static_cast<int>(item.kind)]) + hex;
}

// ---- The table of marks ----------------------------------------------------------

MarkTable::Slot MarkTable::pack(uint64_t key, const Mark& m) {
  constexpr uint64_t k48 = (uint64_t{1} << 48) - 1;
  const uint64_t starred = static_cast<uint64_t>(std::max<int64_t>(m.starredMs, 0)) & k48;
  const uint64_t played = static_cast<uint64_t>(std::max<int64_t>(m.playedMs, 0)) & k48;
  const uint64_t plays = std::min<uint64_t>(m.plays, (1u << 23) - 1);
  Slot s;
  s.key = key;
  s.a = starred << 16 | played >> 32;
  s.b = (played & 0xFFFFFFFFu) << 32 | plays << 9 | uint64_t{m.rating} << 1 | 1;
  return s;
}

Mark MarkTable::unpack(const Slot& s) {
  Mark m;
  m.starredMs = static_cast<int64_t>(s.a >> 16);
  m.playedMs = static_cast<int64_t>((s.a & 0xFFFF) << 32 | s.b >> 32);
  m.plays = static_cast<uint32_t>((s.b >> 9) & ((1u << 23) - 1));
  m.rating = static_cast<uint8_t>((s.b >> 1) & 0xFF);
  return m;
}

std::size_t MarkTable::probe(uint64_t key) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(key);
  while (used(slots_[i]) && slots_[i].key != key) i = (i + 1) & mask;
  return i;
}

std::optional<Mark> MarkTable::find(uint64_t key) const {
  if (size_ == 0) return std::nullopt;
  const Slot& s = slots_[probe(key)];
  if (!used(s)) return std::nullopt;
  return unpack(s);
}

void MarkTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  for (const Slot& s : old) {
    if (used(s)) slots_[probe(s.key)] = s;
  }
  base_.store(slots_.data(), std::memory_order_relaxed);
  mask_.store(slots_.size() - 1, std::memory_order_relaxed);
}

void MarkTable::set(uint64_t key, const Mark& mark) {
  if (mark.empty()) {
    if (size_ == 0) return;
    std::size_t i = probe(key);
    if (!used(slots_[i])) return;
    // Backward-shift deletion: later slots of the run move up where they may.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t j = (i + 1) & mask; used(slots_[j]); j = (j + 1) & mask) {
      const std::size_t h = home(slots_[j].key);
      // Moves when its home is not in (i, j], cyclically.
      if ((j > i && (h <= i || h > j)) || (j < i && h <= i && h > j)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = Slot{};
    --size_;
    return;
  }
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  Slot& s = slots_[probe(key)];
  if (!used(s)) ++size_;
  s = pack(key, mark);
}

Marks::Marks(const Store* store, std::string user)
    : store_(store), found_(store != nullptr ? store->userRecord(user) : nullptr), user_(std::move(user)) {}

Mark Marks::get(Kind kind, uint64_t key) const {
  if (found_ == nullptr) return {};
  return store_->markOf(found_, kind, key);
}

void Marks::prefetch(Kind kind, uint64_t key) const {
  if (found_ != nullptr) store_->prefetchMark(found_, kind, key);
}

void Marks::getMany(Kind kind, const uint64_t* keys, std::size_t n, Mark* out) const {
  if (found_ == nullptr) {
    std::fill(out, out + n, Mark{});
    return;
  }
  store_->marksOf(found_, kind, keys, n, out);
}

std::vector<std::pair<uint64_t, Mark>> Marks::all(Kind kind) const {
  if (store_ == nullptr) return {};
  return store_->marks(user_, kind);
}

// ---- The connection ------------------------------------------------------------

struct Store::Db {
  sqlite3* db = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> cached;

  ~Db() {
    for (auto& [sql, stmt] : cached) sqlite3_finalize(stmt);
    if (db != nullptr) sqlite3_close_v2(db);
  }
  std::string error() const { return sqlite3_errmsg(db); }

  // A statement kept for the life of the connection, reset and unbound.
  sqlite3_stmt* stmt(const char* sql) {
    auto it = cached.find(sql);
    if (it != cached.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) return nullptr;
    cached.emplace(sql, s);
    return s;
  }
  bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
};

namespace {

using Db = Store::Db;

// Binds the values in order and runs the statement to its end.
struct Bind {
  sqlite3_stmt* s;
  int i = 0;
  Bind& text(std::string_view v) {
    sqlite3_bind_text(s, ++i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Bind& num(int64_t v) {
    sqlite3_bind_int64(s, ++i, v);
    return *this;
  }
  bool run() {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }
};

std::string_view column(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p == nullptr ? std::string_view() : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

// Copies the database open on `from` into a new file at `path` (replacing what a
// copy left there before), with SQLite's online backup, which also takes what
// the write-ahead log holds. Returns the reason when it fails.
std::optional<std::string> copyDatabase(sqlite3* from, const std::string& path) {
  sqlite3* to = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(to, sqlite3_close_v2);
  if (rc != SQLITE_OK) return std::string(to != nullptr ? sqlite3_errmsg(to) : sqlite3_errstr(rc));
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) return std::string(sqlite3_errmsg(to));
  const int step = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE) return std::string(sqlite3_errstr(step));
  return std::nullopt;
}

// Looks at an existing file through a read-only connection, which never writes
// to it: it must be a database of this program (or empty) of a version this
// program knows, and pass SQLite's quick check. Returns the schema version (0 for
// an empty database), or the reason it cannot be used.
std::variant<int, std::string> inspect(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close_v2);
  if (rc != SQLITE_OK) return std::string(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  auto one = [&](const char* sql, std::string& text) -> std::optional<std::string> {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return std::string(sqlite3_errmsg(db));
    const int step = sqlite3_step(s);
    if (step == SQLITE_ROW) text = std::string(column(s, 0));
    std::optional<std::string> failure;
    if (step != SQLITE_ROW && step != SQLITE_DONE) failure = sqlite3_errmsg(db);
    sqlite3_finalize(s);
    return failure;
  };
  std::string version, tables, check;
  if (auto f = one("PRAGMA user_version", version)) return *f;
  if (auto f = one("SELECT count(*) FROM sqlite_schema", tables)) return *f;
  if (auto f = one("PRAGMA quick_check", check)) return *f;
  if (check != "ok") return "the database is damaged (" + check.substr(0, 200) + ")";
  const int v = std::atoi(version.c_str());
  if (v == 0 && tables != "0") return std::string("it is not a database of this program");
  if (v > kSchemaVersion) {
    return "it was written by a newer version of this program (schema " + version + "; this one knows up to " +
           std::to_string(kSchemaVersion) + ")";
  }
  return v;
}

}  // namespace

// ---- Opening --------------------------------------------------------------------

std::variant<std::unique_ptr<Store>, std::string> Store::open(const std::string& folder, bool durable) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::u8path(folder);
  auto named = [&](std::string_view name) { return (dir / fs::u8path(name)).u8string(); };
  std::unique_ptr<Store> store(new Store);
  store->path_ = std::string(reinterpret_cast<const char*>(named(kDatabaseName).c_str()));
  const std::string lockPath(reinterpret_cast<const char*>(named(kLockName).c_str()));

  bool busy = false;
  std::string error;
  if (!store->lock_.acquire(lockPath, busy, error)) {
    if (busy) return "data folder " + folder + " is in use by another Lyravale server";
    return "cannot lock the data folder " + folder + " (" + lockPath + "): " + error;
  }

  std::error_code ec;
  const bool exists = fs::exists(fs::u8path(store->path_), ec);
  int version = 0;
  if (exists) {
    auto looked = inspect(store->path_);
    if (auto* why = std::get_if<std::string>(&looked)) {
      return "cannot use the database " + store->path_ + ": " + *why + "; it was left as it is";
    }
    version = std::get<int>(looked);
  }

  auto db = std::make_unique<Db>();
  auto fail = [&](std::string what) { return "database " + store->path_ + ": " + what + ": " + db->error(); };
  if (sqlite3_open_v2(store->path_.c_str(), &db->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return fail("cannot open");
  }
  sqlite3_extended_result_codes(db->db, 1);
  // Before an older database is changed, a copy of it as it is, synced to disk.
  if (version > 0 && version < kSchemaVersion) {
    const std::string copy = store->path_ + ".v" + std::to_string(version) + ".bak";
    if (std::optional<std::string> why = copyDatabase(db->db, copy)) {
      return "cannot copy the database " + store->path_ + " to " + copy + " before it is brought up to date: " + *why +
             "; it was left as it is";
    }
  }
  // An answered write survives a crash and a power cut: every commit is synced.
  if (!db->exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF")) return fail("cannot set up");
  // Everything is read once into memory: a small page cache is enough for writes.
  db->exec("PRAGMA cache_size=-64");
  sqlite3_busy_timeout(db->db, 2000);
  if (version < kSchemaVersion) {
    const std::string what = version == 0 ? "cannot create the tables"
                                          : "cannot bring it up from version " + std::to_string(version) + " to " +
                                                std::to_string(kSchemaVersion);
    if (!db->exec("BEGIN IMMEDIATE")) return fail(what);
    bool done = version > 0 || db->exec(kSchema);
    for (int v = std::max(version, 1); done && v < kSchemaVersion; ++v) done = db->exec(kMigrations[v - 1]);
    done = done && db->exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    if (!done || !db->exec("COMMIT")) {
      std::string why = fail(what);
      db->exec("ROLLBACK");
      return version == 0 ? why : why + "; it was left as it is";
    }
  }
  // Writes go to a write-ahead log from here on (a database of this program is
  // in that mode already; one that is not is switched only once it is up to
  // date, so that a failed step leaves its file exactly as it was).
  if (!db->exec("PRAGMA journal_mode=WAL")) return fail("cannot set up");

  // Everything into memory.
  Store& s = *store;
  auto each = [&](const char* sql, auto&& row) -> bool {
    sqlite3_stmt* st = db->stmt(sql);
    if (st == nullptr) return false;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
  };
  bool loaded = each("SELECT user, item, starred, rating, plays, played FROM marks", [&](sqlite3_stmt* st) {
    const std::optional<ItemKey> item = parseItem(column(st, 1));
    if (!item) return;
    Mark m;
    m.starredMs = sqlite3_column_int64(st, 2);
    m.rating = static_cast<uint8_t>(std::clamp<int64_t>(sqlite3_column_int64(st, 3), 0, 5));
    m.plays = static_cast<uint32_t>(std::clamp<int64_t>(sqlite3_column_int64(st, 4), 0, UINT32_MAX));
    m.playedMs = sqlite3_column_int64(st, 5);
    s.userLocked(column(st, 0)).marks[static_cast<int>(item->kind)].set(item->key, m);
  });
  loaded = loaded && each("SELECT id, owner, name, comment, public, created, changed, songs FROM playlists",
                          [&](sqlite3_stmt* st) {
                            Playlist p;
                            p.id = sqlite3_column_int64(st, 0);
                            p.owner = column(st, 1);
                            p.name = column(st, 2);
                            p.comment = column(st, 3);
                            p.isPublic = sqlite3_column_int64(st, 4) != 0;
                            p.createdMs = sqlite3_column_int64(st, 5);
                            p.changedMs = sqlite3_column_int64(st, 6);
                            p.songs = splitSongs(column(st, 7));
                            s.playlists_[p.id] = std::move(p);
                          });
  loaded = loaded && each("SELECT user, songs, current, position, changed, changed_by FROM queues",
                          [&](sqlite3_stmt* st) {
                            PlayQueue q;
                            q.songs = splitSongs(column(st, 1));
                            q.currentIndex = sqlite3_column_int64(st, 2);
                            if (q.currentIndex >= static_cast<int64_t>(q.songs.size())) q.currentIndex = -1;
                            q.positionMs = sqlite3_column_int64(st, 3);
                            q.changedMs = sqlite3_column_int64(st, 4);
                            q.changedBy = column(st, 5);
                            s.userLocked(column(st, 0)).queue = std::move(q);
                          });
  loaded = loaded && each("SELECT user, song, position, comment, created, changed FROM bookmarks",
                          [&](sqlite3_stmt* st) {
                            const std::optional<ItemKey> song = parseItem(column(st, 1));
                            if (!song) return;
                            Bookmark b;
                            b.song = song->key;
                            b.positionMs = sqlite3_column_int64(st, 2);
                            b.comment = column(st, 3);
                            b.createdMs = sqlite3_column_int64(st, 4);
                            b.changedMs = sqlite3_column_int64(st, 5);
                            s.userLocked(column(st, 0)).bookmarks[b.song] = std::move(b);
                          });
  loaded = loaded && each("SELECT id, name, stream_url, homepage_url FROM stations", [&](sqlite3_stmt* st) {
    Station r;
    r.id = sqlite3_column_int64(st, 0);
    r.name = column(st, 1);
    r.streamUrl = column(st, 2);
    r.homepageUrl = column(st, 3);
    s.stations_[r.id] = std::move(r);
  });
  loaded = loaded && each("SELECT song, bytes, digest, form FROM prints", [&](sqlite3_stmt* st) {
    const std::optional<ItemKey> song = parseItem(column(st, 0));
    if (!song) return;
    s.prints_[song->key] = {sqlite3_column_int64(st, 1), static_cast<uint64_t>(sqlite3_column_int64(st, 2))};
    if (sqlite3_column_int64(st, 3) < kPrintForm) s.oldPrints_.insert(song->key);
  });
  loaded = loaded && each("SELECT item, song, folders FROM anchors", [&](sqlite3_stmt* st) {
    const std::optional<ItemKey> item = parseItem(column(st, 0));
    const std::optional<ItemKey> song = parseItem(column(st, 1));
    if (!item || !song || item->kind == Kind::kSong || song->kind != Kind::kSong) return;
    s.anchors_[{static_cast<int>(item->kind), item->key}] = {song->key, sqlite3_column_int64(st, 2) != 0};
  });
  if (!loaded) return fail("cannot read");
  store->db_ = std::move(db);
  return store;
}

Store::~Store() = default;

// ---- Reads ----------------------------------------------------------------------

const Store::User* Store::findUser(std::string_view name) const {
  const auto it = users_.find(name);
  return it == users_.end() ? nullptr : &it->second;
}

Store::User& Store::userLocked(std::string_view name) {
  auto it = users_.find(name);
  if (it == users_.end()) it = users_.try_emplace(std::string(name)).first;
  return it->second;
}

Mark Store::mark(std::string_view user, Kind kind, uint64_t key) const {
  std::shared_lock lock(mu_);
  const User* u = findUser(user);
  if (u == nullptr) return {};
  return u->marks[static_cast<int>(kind)].find(key).value_or(Mark{});
}

const void* Store::userRecord(std::string_view user) const {
  std::shared_lock lock(mu_);
  return findUser(user);
}

Mark Store::markOf(const void* userRecord, Kind kind, uint64_t key) const {
  // Users are never removed, so the record stays where it is.
  const User* u = static_cast<const User*>(userRecord);
  std::shared_lock lock(mu_);
  return u->marks[static_cast<int>(kind)].find(key).value_or(Mark{});
}

void Store::marksOf(const void* userRecord, Kind kind, const uint64_t* keys, std::size_t n, Mark* out) const {
  const MarkTable& table = static_cast<const User*>(userRecord)->marks[static_cast<int>(kind)];
  // Items spread over a large table: each slot's read starts a few items ahead.
  constexpr std::size_t kAhead = 8;
  std::shared_lock lock(mu_);
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) table.prefetch(keys[i]);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) table.prefetch(keys[i + kAhead]);
    out[i] = table.find(keys[i]).value_or(Mark{});
  }
}

void Store::prefetchMark(const void* userRecord, Kind kind, uint64_t key) const {
  static_cast<const User*>(userRecord)->marks[static_cast<int>(kind)].prefetch(key);
}

std::vector<std::pair<uint64_t, Mark>> Store::marks(std::string_view user, Kind kind) const {
  std::shared_lock lock(mu_);
  const User* u = findUser(user);
  if (u == nullptr) return {};
  std::vector<std::pair<uint64_t, Mark>> out;
  out.reserve(u->marks[static_cast<int>(kind)].size());
  u->marks[static_cast<int>(kind)].forEach([&](uint64_t key, const Mark& m) { out.emplace_back(key, m); });
  return out;
}

std::optional<Playlist> Store::playlist(int64_t id) const {
  std::shared_lock lock(mu_);
  const auto it = playlists_.find(id);
  if (it == playlists_.end()) return std::nullopt;
  return it->second;
}

std::vector<Playlist> Store::playlists() const {
  std::shared_lock lock(mu_);
  std::vector<Playlist> out;
  out.reserve(playlists_.size());
  for (const auto& [id, p] : playlists_) out.push_back(p);
  return out;
}

std::optional<PlayQueue> Store::queue(std::string_view user) const {
  std::shared_lock lock(mu_);
  const User* u = findUser(user);
  if (u == nullptr) return std::nullopt;
  return u->queue;
}

std::vector<Bookmark> Store::bookmarks(std::string_view user) const {
  std::shared_lock lock(mu_);
  const User* u = findUser(user);
  std::vector<Bookmark> out;
  if (u != nullptr) {
    for (const auto& [song, b] : u->bookmarks) out.push_back(b);
  }
  return out;
}

std::vector<Station> Store::stations() const {
  std::shared_lock lock(mu_);
  std::vector<Station> out;
  for (const auto& [id, s] : stations_) out.push_back(s);
  return out;
}

// ---- Writes ---------------------------------------------------------------------

template <typename F>
Status Store::transaction(F&& write) {
  // A database file deleted or replaced under the server (its folder removed)
  // would take writes that are lost at the next start: they fail instead.
  int moved = 0;
  if (sqlite3_file_control(db_->db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0) {
    return {"the database file " + path_ + " was deleted or moved while the server ran"};
  }
  if (!db_->exec("BEGIN IMMEDIATE")) return {"the database cannot be written: " + db_->error()};
  if (!write()) {
    std::string why = "the database cannot be written: " + db_->error();
    db_->exec("ROLLBACK");
    return {std::move(why)};
  }
  if (!db_->exec("COMMIT")) {
    std::string why = "the database cannot be written: " + db_->error();
    // A failed COMMIT may leave the transaction open.
    if (!sqlite3_get_autocommit(db_->db)) db_->exec("ROLLBACK");
    return {std::move(why)};
  }
  return {};
}

Status Store::changeMarks(std::string_view user, const std::vector<MarkChange>& changes) {
  std::lock_guard write(writeMu_);
  // The marks as they will be, worked out from the current ones; only this
  // thread writes, so they stay current until applied.
  struct Next {
    ItemKey item;
    Mark mark;
  };
  std::vector<Next> next;
  std::unordered_map<uint64_t, std::size_t> at[3];  // by kind: the item's place in next
  for (const MarkChange& c : changes) {
    auto [it, fresh] = at[static_cast<int>(c.item.kind)].try_emplace(c.item.key, next.size());
    if (fresh) next.push_back({c.item, mark(user, c.item.kind, c.item.key)});
    Mark& m = next[it->second].mark;
    switch (c.type) {
      case MarkChange::Type::kStar:
        if (m.starredMs == 0) m.starredMs = c.value;
        break;
      case MarkChange::Type::kUnstar:
        m.starredMs = 0;
        break;
      case MarkChange::Type::kRate:
        m.rating = static_cast<uint8_t>(c.value);
        break;
      case MarkChange::Type::kPlay:
        ++m.plays;
        m.playedMs = std::max(m.playedMs, c.value);
        break;
    }
  }
  Status done = transaction([&] {
    for (const MarkChange& c : changes) {
      if (c.type != MarkChange::Type::kPlay) continue;
      if (!Bind{db_->stmt("INSERT INTO plays(user, item, at) VALUES(?, ?, ?)")}
               .text(user)
               .text(itemID(c.item))
               .num(c.value)
               .run()) {
        return false;
      }
    }
    for (const Next& n : next) {
      const std::string id = itemID(n.item);
      const bool ok =
          n.mark.empty()
              ? Bind{db_->stmt("DELETE FROM marks WHERE user = ? AND item = ?")}.text(user).text(id).run()
              : Bind{db_->stmt("INSERT OR REPLACE INTO marks(user, item, starred, rating, plays, played) "
                               "VALUES(?, ?, ?, ?, ?, ?)")}
                    .text(user)
                    .text(id)
                    .num(n.mark.starredMs)
                    .num(n.mark.rating)
                    .num(n.mark.plays)
                    .num(n.mark.playedMs)
                    .run();
      if (!ok) return false;
    }
    return true;
  });
  if (!done.ok()) return done;
  std::unique_lock lock(mu_);
  User& u = userLocked(user);
  for (const Next& n : next) {
    u.marks[static_cast<int>(n.item.kind)].set(n.item.key, n.mark);
  }
  return {};
}

Status Store::savePlaylist(Playlist& list) {
  std::lock_guard write(writeMu_);
  int64_t id = list.id;
  Status done = transaction([&] {
    Bind b{db_->stmt(list.id == 0 ? "INSERT INTO playlists(owner, name, comment, public, created, changed, songs) "
                                    "VALUES(?, ?, ?, ?, ?, ?, ?)"
                                  : "INSERT OR REPLACE INTO playlists(owner, name, comment, public, created, "
                                    "changed, songs, id) VALUES(?, ?, ?, ?, ?, ?, ?, ?)")};
    b.text(list.owner).text(list.name).text(list.comment).num(list.isPublic ? 1 : 0).num(list.createdMs);
    b.num(list.changedMs).text(joinSongs(list.songs));
    if (list.id != 0) b.num(list.id);
    if (!b.run()) return false;
    if (list.id == 0) id = sqlite3_last_insert_rowid(db_->db);
    return true;
  });
  if (!done.ok()) return done;
  list.id = id;
  std::unique_lock lock(mu_);
  playlists_[id] = list;
  return {};
}

Status Store::deletePlaylist(int64_t id) {
  std::lock_guard write(writeMu_);
  Status done = transaction([&] { return Bind{db_->stmt("DELETE FROM playlists WHERE id = ?")}.num(id).run(); });
  if (!done.ok()) return done;
  std::unique_lock lock(mu_);
  playlists_.erase(id);
  return {};
}

Status Store::saveQueue(std::string_view user, const PlayQueue& queue) {
  std::lock_guard write(writeMu_);
  const bool clear = queue.songs.empty();
  Status done = transaction([&] {
    if (clear) return Bind{db_->stmt("DELETE FROM queues WHERE user = ?")}.text(user).run();
    return Bind{db_->stmt("INSERT OR REPLACE INTO queues(user, songs, current, position, changed, changed_by) "
                          "VALUES(?, ?, ?, ?, ?, ?)")}
        .text(user)
        .text(joinSongs(queue.songs))
        .num(queue.currentIndex)
        .num(queue.positionMs)
        .num(queue.changedMs)
        .text(queue.changedBy)
        .run();
  });
  if (!done.ok()) return done;
  std::unique_lock lock(mu_);
  User& u = userLocked(user);
  if (clear) {
    u.queue.reset();
  } else {
    u.queue = queue;
  }
  return {};
}

Status Store::saveBookmark(std::string_view user, const Bookmark& bookmark) {
  std::lock_guard write(writeMu_);
  Status done = transaction([&] {
    return Bind{db_->stmt("INSERT OR REPLACE INTO bookmarks(user, song, position, comment, created, changed) "
                          "VALUES(?, ?, ?, ?, ?, ?)")}
        .text(user)
        .text(itemID({Kind::kSong, bookmark.song}))
        .num(bookmark.positionMs)
        .text(bookmark.comment)
        .num(bookmark.createdMs)
        .num(bookmark.changedMs)
        .run();
  });
  if (!done.ok()) return done;
  std::unique_lock lock(mu_);
  userLocked(user).bookmarks[bookmark.song] = bookmark;
  return {};
}

Status Store::deleteBookmark(std::string_view user, uint64_t song) {
  std::lock_guard write(writeMu_);
  Status done = transaction([&] {
    return Bind{db_->stmt("DELETE FROM bookmarks WHERE user = ? AND song = ?")}
        .text(user)
        .text(itemID({Kind::kSong, song}))
        .run();
  });
  if (!done.ok()) return done;
  std::unique_lock lock(mu_);
  userLocked(user).bookmarks.erase(song);
  return {};
}

Status Store::saveStation(Station& station) {
  std::lock_guard write(writeMu_);
  int64_t id = station.id;
  Status done = transaction([&] {
    Bind b{db_->stmt(station.id == 0
                         ? "INSERT INTO stations(name, stream_url, homepage_url) VALUES(?, ?, ?)"
                         : "INSERT OR REPLACE INTO stations(name, stream_url, homepage_url, id) VALUES(?, ?, ?, ?)")};
    b.text(station.name).text(station.streamUrl).text(station.homepageUrl);
    if (station.id != 0) b.num(station.id);
    if (!b.run()) return false;
    if (station.id == 0) id = sqlite3_last_insert_rowid(db_->db);
    return true;
  });
  if (!done.ok()) return done;
  station.id = id;
  std::unique_lock lock(mu_);
  stations_[id] = station;
  return {};
}

Status Store::deleteStation(int64_t id) {
  std::lock_guard write(writeMu_);
  Status done = transaction([&] { return Bind{db_->stmt("DELETE FROM stations WHERE id = ?")}.num(id).run(); });
  if (!done.ok()) return done;
  std::unique_lock lock(mu_);
  stations_.erase(id);
  return {};
}

void Store::limitSizeForTesting(bool limit) {
  std::lock_guard write(writeMu_);
  db_->exec(limit ? "PRAGMA max_page_count = 1" : "PRAGMA max_page_count = 4294967294");
}

std::vector<Store::NamedSong> Store::songs() const {
  std::shared_lock lock(mu_);
  std::vector<uint64_t> keys;
  for (const auto& [name, u] : users_) {
    u.marks[static_cast<int>(Kind::kSong)].forEach([&](uint64_t key, const Mark&) { keys.push_back(key); });
    if (u.queue) keys.insert(keys.end(), u.queue->songs.begin(), u.queue->songs.end());
    for (const auto& [key, b] : u.bookmarks) keys.push_back(key);
  }
  for (const auto& [id, p] : playlists_) keys.insert(keys.end(), p.songs.begin(), p.songs.end());
  for (const auto& [item, a] : anchors_) keys.push_back(a.song);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<NamedSong> out;
  out.reserve(keys.size());
  for (uint64_t key : keys) {
    const auto it = prints_.find(key);
    out.push_back({key, it == prints_.end() ? std::nullopt : std::optional<SongPrint>(it->second),
                   oldPrints_.count(key) != 0});
  }
  return out;
}

Status Store::savePrints(const std::vector<std::pair<uint64_t, SongPrint>>& prints) {
  if (prints.empty()) return {};
  std::lock_guard write(writeMu_);
  Status done = transaction([&] {
    for (const auto& [key, p] : prints) {
      if (!Bind{db_->stmt("INSERT OR REPLACE INTO prints(song, bytes, digest, form) VALUES(?, ?, ?, ?)")}
               .text(itemID({Kind::kSong, key}))
               .num(p.bytes)
               .num(static_cast<int64_t>(p.digest))
               .num(kPrintForm)
               .run()) {
        return false;
      }
    }
    return true;
  });
  if (!done.ok()) return done;
  std::unique_lock lock(mu_);
  for (const auto& [key, p] : prints) {
    prints_[key] = p;
    oldPrints_.erase(key);
  }
  return {};
}

Status Store::relink(const std::vector<std::pair<uint64_t, uint64_t>>& moves) {
  if (moves.empty()) return {};
  std::lock_guard write(writeMu_);
  std::unordered_map<uint64_t, uint64_t> to;
  for (const auto& [from, dest] : moves) to[from] = dest;
  auto moved = [&](uint64_t key) {
    const auto it = to.find(key);
    return it == to.end() ? key : it->second;
  };
  auto movedList = [&](std::vector<uint64_t> songs) {
    for (uint64_t& k : songs) k = moved(k);
    return songs;
  };
  // The lists as they will be, worked out under the shared lock: only this
  // thread writes.
  std::vector<std::pair<int64_t, std::vector<uint64_t>>> lists;
  std::vector<std::pair<std::string, std::vector<uint64_t>>> queues;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, p] : playlists_) {
      if (std::any_of(p.songs.begin(), p.songs.end(), [&](uint64_t k) { return to.count(k) != 0; })) {
        lists.emplace_back(id, movedList(p.songs));
      }
    }
    for (const auto& [name, u] : users_) {
      if (u.queue && std::any_of(u.queue->songs.begin(), u.queue->songs.end(),
                                 [&](uint64_t k) { return to.count(k) != 0; })) {
        queues.emplace_back(name, movedList(u.queue->songs));
      }
    }
  }
  Status done = transaction([&] {
    for (const auto& [from, dest] : moves) {
      const std::string a = itemID({Kind::kSong, from}), b = itemID({Kind::kSong, dest});
      for (const char* sql : {"UPDATE marks SET item = ?2 WHERE item = ?1", "UPDATE plays SET item = ?2 WHERE item = ?1",
                              "UPDATE bookmarks SET song = ?2 WHERE song = ?1",
                              "UPDATE prints SET song = ?2 WHERE song = ?1",
                              "UPDATE anchors SET song = ?2 WHERE song = ?1"}) {
        if (!Bind{db_->stmt(sql)}.text(a).text(b).run()) return false;
      }
    }
    for (const auto& [id, songs] : lists) {
      if (!Bind{db_->stmt("UPDATE playlists SET songs = ? WHERE id = ?")}.text(joinSongs(songs)).num(id).run()) {
        return false;
      }
    }
    for (const auto& [user, songs] : queues) {
      if (!Bind{db_->stmt("UPDATE queues SET songs = ? WHERE user = ?")}.text(joinSongs(songs)).text(user).run()) {
        return false;
      }
    }
    return true;
  });
  if (!done.ok()) return done;
  std::unique_lock lock(mu_);
  for (auto& [name, u] : users_) {
    MarkTable& marks = u.marks[static_cast<int>(Kind::kSong)];
    for (const auto& [from, dest] : moves) {
      if (const std::optional<Mark> m = marks.find(from)) {
        marks.set(from, Mark{});
        marks.set(dest, *m);
      }
      if (auto node = u.bookmarks.extract(from)) {
        node.key() = dest;
        node.mapped().song = dest;
        u.bookmarks.insert(std::move(node));
      }
    }
  }
  for (auto& [id, songs] : lists) playlists_[id].songs = std::move(songs);
  for (auto& [user, songs] : queues) users_.find(user)->second.queue->songs = std::move(songs);
  for (const auto& [from, dest] : moves) {
    if (auto node = prints_.extract(from)) {
      node.key() = dest;
      prints_.insert(std::move(node));
    }
    if (oldPrints_.erase(from) != 0) oldPrints_.insert(dest);
  }
  for (auto& [item, a] : anchors_) a.song = moved(a.song);
  return {};
}

std::vector<std::pair<uint64_t, std::optional<Store::Anchor>>> Store::markedItems(Kind kind) const {
  std::shared_lock lock(mu_);
  std::vector<uint64_t> keys;
  for (const auto& [name, u] : users_) {
    u.marks[static_cast<int>(kind)].forEach([&](uint64_t key, const Mark&) { keys.push_back(key); });
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::pair<uint64_t, std::optional<Anchor>>> out;
  for (uint64_t key : keys) {
    const auto it = anchors_.find({static_cast<int>(kind), key});
    out.emplace_back(key, it == anchors_.end() ? std::nullopt : std::optional<Anchor>(it->second));
  }
  return out;
}

Status Store::saveAnchors(const std::vector<std::pair<ItemKey, Anchor>>& anchors) {
  if (anchors.empty()) return {};
  std::lock_guard write(writeMu_);
  Status done = transaction([&] {
    for (const auto& [item, a] : anchors) {
      if (!Bind{db_->stmt("INSERT OR REPLACE INTO anchors(item, song, folders) VALUES(?, ?, ?)")}
               .text(itemID(item))
               .text(itemID({Kind::kSong, a.song}))
               .num(a.folders ? 1 : 0)
               .run()) {
        return false;
      }
    }
    return true;
  });
  if (!done.ok()) return done;
  std::unique_lock lock(mu_);
  for (const auto& [item, a] : anchors) anchors_[{static_cast<int>(item.kind), item.key}] = a;
  return {};
}

Status Store::relinkItems(const std::vector<std::pair<ItemKey, ItemKey>>& moves) {
  if (moves.empty()) return {};
  std::lock_guard write(writeMu_);
  Status done = transaction([&] {
    for (const auto& [from, to] : moves) {
      const std::string a = itemID(from), b = itemID(to);
      // A user's own mark on the new item wins over the one that follows.
      for (const char* sql : {"UPDATE OR IGNORE marks SET item = ?2 WHERE item = ?1",
                              "DELETE FROM marks WHERE item = ?1", "DELETE FROM anchors WHERE item = ?2",
                              "UPDATE anchors SET item = ?2 WHERE item = ?1"}) {
        if (!Bind{db_->stmt(sql)}.text(a).text(b).run()) return false;
      }
    }
    return true;
  });
  if (!done.ok()) return done;
  std::unique_lock lock(mu_);
  for (auto& [name, u] : users_) {
    for (const auto& [from, to] : moves) {
      MarkTable& marks = u.marks[static_cast<int>(from.kind)];
      const std::optional<Mark> m = marks.find(from.key);
      if (!m) continue;
      marks.set(from.key, Mark{});
      if (!marks.find(to.key)) marks.set(to.key, *m);
    }
  }
  for (const auto& [from, to] : moves) {
    auto node = anchors_.extract({static_cast<int>(from.kind), from.key});
    anchors_.erase({static_cast<int>(to.kind), to.key});
    if (node) {
      node.key() = {static_cast<int>(to.kind), to.key};
      anchors_.insert(std::move(node));
    }
  }
  return {};
}

}  // namespace lyravale::store
