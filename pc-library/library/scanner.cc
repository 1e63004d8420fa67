#include "pc-library/library/scanner.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "pc-library/library/arena.h"
#include "pc-library/library/index.h"
#include "pc-library/library/walk.h"
#include "pc-library/library/workers.h"

namespace lyravale::library {
namespace {

// Sorts by Rel, then walk position (so equal Rels keep walk order). string_view
// compares through char_traits<char>, which orders bytes unsigned. The walk's
// order differs from Rel order only where a name is a prefix of a sibling's name
// followed by a byte below "/", so the input is a few long ascending runs: merging
// the runs costs O(n log runs) comparisons instead of a full sort's O(n log n).
void sortNearlySorted(PageVector<std::pair<std::string_view, uint32_t>>& v) {
  std::vector<size_t> runs = {0};
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] < v[i - 1]) runs.push_back(i);
  }
  runs.push_back(v.size());
  while (runs.size() > 2) {
    std::vector<size_t> merged = {0};
    for (size_t k = 0; k + 2 < runs.size(); k += 2) {
      std::inplace_merge(v.begin() + runs[k], v.begin() + runs[k + 1], v.begin() + runs[k + 2]);
      merged.push_back(runs[k + 2]);
    }
    if (merged.back() != v.size()) merged.push_back(v.size());
    runs = std::move(merged);
  }
}

// Tracks are made in stores of this many; fewer records per store would cost more
// blocks, more would make a store that is partly out of use hold more memory.
constexpr size_t kStoreTracks = 16384;
// A store of long paths ends early.
constexpr size_t kStoreTextBytes = size_t{4} << 20;
// Making a track (hashing, lower-casing) costs about as much as reading its folder
// entry, and tracks are independent, so many of them are made on several threads.
constexpr size_t kParallelMin = 8192;

// One file of the walk: the path below the folder as on disk, and Rel.
struct Entry {
  std::string_view nativeRel;
  std::string_view rel;
  uint8_t mime;
};

// A store whose tracks are mostly still listed keeps serving; one of which less
// than half is listed has its remaining tracks copied into a new store, so dropped
// tracks never hold more memory than listed ones. Small stores (a rescan that found
// a few new files makes one) are merged the same way whenever new tracks are made,
// so they do not pile up.
constexpr size_t kMergeBelow = 4096;

bool keepStore(uint32_t listed, uint32_t count, bool makingNew) {
  if (2 * static_cast<uint64_t>(listed) < count) return false;
  return !(makingNew && count < kMergeBelow);
}

// A small cache in front of a map keyed by store: consecutive tracks mostly share
// one store.
template <typename V>
class PerStore {
 public:
  V& operator[](const detail::StoreHeader* store) {
    if (store != last_) {
      last_ = store;
      lastValue_ = &map_[store];
    }
    return *lastValue_;
  }
  const std::unordered_map<const detail::StoreHeader*, V>& all() const { return map_; }

 private:
  std::unordered_map<const detail::StoreHeader*, V> map_;
  const detail::StoreHeader* last_ = nullptr;
  V* lastValue_ = nullptr;
};

// Runs f(begin, end, part) over [0, n) cut into up to `threads` ranges of at least
// `grain` items each, one range per thread.
template <typename F>
void forRanges(size_t n, unsigned threads, size_t grain, F&& f) {
  const size_t parts = std::clamp<size_t>(n / std::max<size_t>(grain, 1), 1, std::max(threads, 1u));
  auto task = [&](size_t p) { f(n * p / parts, n * (p + 1) / parts, p); };
  runOnThreads(parts, static_cast<unsigned>(parts), task);
}

// Below this many items a step of the scan stays on one thread.
constexpr size_t kRangeGrain = 32768;

// Fills `snap.byKey` from the walk position of each listed track: walkOf[i], or i
// itself when walkOf is null.
void mapKeys(Snapshot& snap, const uint32_t* walkOf, unsigned threads) {
  const size_t n = snap.tracks.size();
  PageVector<KeyEntry> keys(n);
  forRanges(n, threads, kRangeGrain, [&](size_t begin, size_t end, size_t) {
    for (size_t i = begin; i < end; ++i) {
      const auto walk = walkOf != nullptr ? walkOf[i] : static_cast<uint32_t>(i);
      keys[i] = {snap.tracks[i].Key(), walk, static_cast<uint32_t>(i)};
    }
  });
  sortKeys(keys, threads);
  // For each key, the walk position that came last wins.
  std::vector<uint32_t> byKey;
  byKey.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && keys[i + 1].key == keys[i].key) continue;
    byKey.push_back(keys[i].position);
  }
  byKey.shrink_to_fit();
  snap.byKey = std::move(byKey);
}

// Fills `snap.stores`. With `distinct`, the caller knows that no record is listed
// twice; otherwise a record listed twice (possible only in a snapshot assembled
// from copies by hand) leaves `stores` empty, and the search goes through the list.
void mapStores(Snapshot& snap, bool distinct, unsigned threads) {
  const size_t n = snap.tracks.size();
  struct Seen {
    size_t use;      // index + 1 into `stores`
    uint32_t next;   // the record that follows in order, while the store is in order
    bool inOrder;
  };
  PerStore<Seen> seen;
  std::vector<Snapshot::StoreUse> stores;
  for (size_t i = 0; i < n; ++i) {
    const Track& t = snap.tracks[i];
    Seen& s = seen[t.store()];
    if (s.use == 0) {
      stores.push_back({t.store(), {}, static_cast<uint32_t>(i)});
      s = {stores.size(), 0, true};
    }
    s.inOrder = s.inOrder && t.indexInStore() == s.next && stores[s.use - 1].first + s.next == i;
    ++s.next;
  }
  // Only a store whose records are not all listed in order needs its positions.
  for (const auto& [store, s] : seen.all()) {
    if (s.inOrder && s.next == StoreTexts::of(store).count) continue;
    stores[s.use - 1].positions.assign(StoreTexts::of(store).count, Snapshot::kUnlisted);
  }
  const auto positionsOf = [&](const detail::StoreHeader* store) -> std::vector<uint32_t>* {
    std::vector<uint32_t>& p = stores[seen.all().at(store).use - 1].positions;
    return p.empty() ? nullptr : &p;
  };
  if (distinct) {
    forRanges(n, threads, kRangeGrain, [&](size_t begin, size_t end, size_t) {
      const detail::StoreHeader* last = nullptr;
      std::vector<uint32_t>* positions = nullptr;
      for (size_t i = begin; i < end; ++i) {
        const Track& t = snap.tracks[i];
        if (t.store() != last) {
          last = t.store();
          positions = positionsOf(last);
        }
        if (positions != nullptr) (*positions)[t.indexInStore()] = static_cast<uint32_t>(i);
      }
    });
  } else {
    for (size_t i = 0; i < n; ++i) {
      const Track& t = snap.tracks[i];
      std::vector<uint32_t>* positions = positionsOf(t.store());
      if (positions == nullptr) continue;  // in order, so listed once
      uint32_t& pos = (*positions)[t.indexInStore()];
      if (pos != Snapshot::kUnlisted) return;
      pos = static_cast<uint32_t>(i);
    }
  }
  snap.stores = std::move(stores);
}

}  // namespace

void sortKeys(PageVector<KeyEntry>& v, unsigned threads) {
  const auto less = [](const KeyEntry& a, const KeyEntry& b) {
    return a.key != b.key ? a.key < b.key : a.walk < b.walk;
  };
  const size_t n = v.size();
  if (n < 65536) {
    std::sort(v.begin(), v.end(), less);
    return;
  }
  // Keys are digests: one pass into buckets by their top bits leaves a few hundred
  // entries per bucket, each sorted on its own. Every thread counts and places its
  // own range of the input, then sorts its own range of buckets.
  constexpr unsigned kBits = 12;
  constexpr size_t kBuckets = size_t{1} << kBits;
  constexpr unsigned kShift = 64 - kBits;
  const unsigned parts = static_cast<unsigned>(std::clamp<size_t>(n / kRangeGrain, 1, std::max(threads, 1u)));
  std::vector<std::vector<uint32_t>> counts(parts, std::vector<uint32_t>(kBuckets, 0));
  auto count = [&](size_t p) {
    for (size_t i = n * p / parts; i < n * (p + 1) / parts; ++i) ++counts[p][v[i].key >> kShift];
  };
  runOnThreads(parts, parts, count);
  // Where each part's entries of each bucket go: buckets in order, parts in order
  // within a bucket.
  std::vector<uint32_t> bucketStart(kBuckets + 1, 0);
  uint32_t at = 0;
  for (size_t b = 0; b < kBuckets; ++b) {
    bucketStart[b] = at;
    for (unsigned p = 0; p < parts; ++p) {
      const uint32_t c = counts[p][b];
      counts[p][b] = at;
      at += c;
    }
  }
  bucketStart[kBuckets] = at;
  PageVector<KeyEntry> out(n);
  auto place = [&](size_t p) {
    std::vector<uint32_t>& fill = counts[p];
    for (size_t i = n * p / parts; i < n * (p + 1) / parts; ++i) out[fill[v[i].key >> kShift]++] = v[i];
  };
  runOnThreads(parts, parts, place);
  auto sortBuckets = [&](size_t p) {
    for (size_t b = kBuckets * p / parts; b < kBuckets * (p + 1) / parts; ++b) {
      if (bucketStart[b + 1] - bucketStart[b] > 1) {
        std::sort(out.begin() + bucketStart[b], out.begin() + bucketStart[b + 1], less);
      }
    }
  };
  runOnThreads(parts, parts, sortBuckets);
  v = std::move(out);
}

std::string normalizePath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." components of a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string normalizeWindowsPath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = p;
  // "\\?\" and "\\.\" give the same paths without Win32's rewriting; the normal
  // form has none of that rewriting left to do, so the prefix goes.
  if (rest.starts_with("\\\\?\\") || rest.starts_with("\\\\.\\")) {
    rest.remove_prefix(4);
    if (rest.size() >= 4 && (rest[0] == 'U' || rest[0] == 'u') &&
        (rest[1] == 'N' || rest[1] == 'n') && (rest[2] == 'C' || rest[2] == 'c') &&
        rest[3] == '\\') {
      p = "\\\\" + std::string(rest.substr(4));
      rest = p;
    }
  }

  // The root, as it will be written, and what follows it.
  std::string root;
  bool rooted = true;  // ".." cannot climb above the root
  const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const auto nextName = [&rest]() {
    while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
    const size_t end = std::min(rest.find('\\'), rest.size());
    const std::string_view name = rest.substr(0, end);
    rest.remove_prefix(end);
    return name;
  };
  if (rest.starts_with("\\\\")) {
    // A share: the server and share names are the root, whatever they say.
    root = "\\\\";
    root.append(nextName());
    const std::string_view share = nextName();
    if (!share.empty()) {
      root.push_back('\\');
      root.append(share);
    }
  } else if (rest.size() >= 2 && isLetter(rest[0]) && rest[1] == ':') {
    root = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
    if (!rest.empty() && rest.front() == '\\') {
      root.push_back('\\');
    } else {
      rooted = false;  // "C:x" is relative to the drive's current folder
    }
  } else if (!rest.empty() && rest.front() == '\\') {
    root = "\\";
  } else {
    rooted = false;
  }

  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." components of a relative path
  for (;;) {
    const std::string_view part = nextName();
    if (part.empty()) break;
    if (part == ".") continue;
    if (part == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = root;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (!out.empty() && out.back() != '\\' && !(k == 0 && !rooted)) out.push_back('\\');
    out.append(parts[k]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

bool appendFile(Arena& arena, Found::Piece& piece, Found::Piece& closed, std::string_view folderRel,
                std::string_view name) {
  const auto mime = mediaTypeIndex(extension(name));
  if (!mime) return true;
  const size_t len = folderRel.size() + name.size();
  size_t need = 2 + len;
  for (size_t v = len; v >= 0x80; v >>= 7) ++need;
  char* p = arena.room(need);
  if (p == nullptr || piece.data == nullptr || piece.data + piece.bytes != p) {
    if (p == nullptr) {
      if (!arena.startBlock(need)) return false;
      p = arena.room(need);
    }
    if (piece.count > 0) closed = piece;
    piece = Found::Piece{p, 0, 0};
  }
  char* w = p;
  size_t v = len;
  for (; v >= 0x80; v >>= 7) *w++ = static_cast<char>(0x80 | (v & 0x7F));
  *w++ = static_cast<char>(v);
  *w++ = static_cast<char>(*mime);
  if (!folderRel.empty()) std::memcpy(w, folderRel.data(), folderRel.size());
  std::memcpy(w + folderRel.size(), name.data(), name.size());
  arena.take(need);
  piece.bytes += static_cast<uint32_t>(need);
  ++piece.count;
  return true;
}

void Found::add(std::string_view folderRel, std::string_view name) {
  if (outOfMemory) return;
  Piece current = pieces.empty() ? Piece{} : pieces.back();
  Piece closed;
  if (!appendFile(arena, current, closed, folderRel, name)) {
    outOfMemory = true;
    return;
  }
  // The last piece grew, or a new one began after it.
  if (!pieces.empty() && pieces.back().data == current.data) {
    pieces.back() = current;
  } else if (current.count > 0) {
    pieces.push_back(current);
  }
}

size_t Found::size() const {
  size_t n = 0;
  for (const Piece& p : pieces) n += p.count;
  return n;
}

namespace {

// The files of `found` in walk order, with their Rel; Rels that differ from the
// path as on disk are kept in `fixed`.
// The files of `found` in walk order, with their Rel. Rels that differ from the
// path as on disk are kept in `fixed`.
PageVector<Entry> entriesOf(const Found& found, std::vector<std::deque<std::string>>& fixed, unsigned threads) {
  const size_t n = found.size();
  PageVector<Entry> entries(n);
  // Pieces are shared out by their first file's walk position.
  std::vector<size_t> firstOf(found.pieces.size() + 1, 0);
  for (size_t i = 0; i < found.pieces.size(); ++i) firstOf[i + 1] = firstOf[i] + found.pieces[i].count;
  const size_t parts = std::clamp<size_t>(n / kRangeGrain, 1, std::max(threads, 1u));
  fixed.resize(parts);
  auto fill = [&](size_t p) {
    const size_t from = n * p / parts, to = n * (p + 1) / parts;
    size_t piece = std::upper_bound(firstOf.begin(), firstOf.end(), from) - firstOf.begin() - 1;
    for (; piece < found.pieces.size() && firstOf[piece] < to; ++piece) {
      size_t w = firstOf[piece];
      Found::forEachIn(found.pieces[piece], [&](std::string_view native, uint8_t mime) {
        // A piece that straddles two parts is shared between them by position.
        if (w < from || w >= to) {
          ++w;
          return;
        }
        std::string_view rel = native;
        if (native.find('\\') != std::string_view::npos) {
          std::string& f = fixed[p].emplace_back(native);
          for (char& c : f) {
            if (c == '\\') c = '/';
          }
          rel = f;
        }
        entries[w] = {native, rel, mime};
        ++w;
      });
    }
  };
  runOnThreads(parts, static_cast<unsigned>(parts), fill);
  return entries;
}

// Whether the walk met the files in Rel order already (as it does unless a name
// is a prefix of a sibling's name followed by a byte below "/"); checked on
// several threads.
bool inRelOrder(const PageVector<Entry>& entries, unsigned threads) {
  std::atomic<bool> sorted{true};
  forRanges(entries.size(), threads, kRangeGrain, [&](size_t begin, size_t end, size_t) {
    for (size_t i = std::max<size_t>(begin, 1); i < end && sorted.load(std::memory_order_relaxed); ++i) {
      if (entries[i].rel < entries[i - 1].rel) sorted.store(false);
    }
  });
  return sorted.load();
}

// Whether the files of `found`, in walk order, are those of `previous`'s tracks in
// its walk order, below the same folder: then the new snapshot is the old one again.
bool sameFiles(const Found& found, const Snapshot& previous, const TrackFolder& folder, unsigned threads) {
  const size_t n = found.size();
  if (n != previous.tracks.size() || n == 0) return false;
  std::vector<size_t> firstOf(found.pieces.size() + 1, 0);
  for (size_t i = 0; i < found.pieces.size(); ++i) firstOf[i + 1] = firstOf[i] + found.pieces[i].count;
  // Where each run of the previous walk order began in that order.
  const auto& runs = previous.walkRuns;
  std::vector<size_t> runAt(runs.size() + 1, 0);
  for (size_t i = 0; i < runs.size(); ++i) runAt[i + 1] = runAt[i] + runs[i].second;
  if (!runs.empty() && runAt.back() != n) return false;
  std::atomic<bool> same{true};
  const size_t pieces = found.pieces.size();
  forRanges(pieces, threads, 64, [&](size_t begin, size_t end, size_t) {
    const detail::StoreHeader* checked = nullptr;
    for (size_t piece = begin; piece < end && same.load(std::memory_order_relaxed); ++piece) {
      size_t k = firstOf[piece];
      // The previous list position of walk position k.
      size_t run = runs.empty() ? 0 : std::upper_bound(runAt.begin(), runAt.end(), k) - runAt.begin() - 1;
      bool ok = true;
      Found::forEachIn(found.pieces[piece], [&](std::string_view native, uint8_t) {
        if (!ok) return;
        size_t at = k;
        if (!runs.empty()) {
          while (k >= runAt[run + 1]) ++run;
          at = runs[run].first + (k - runAt[run]);
        }
        const Track& t = previous.tracks[at];
        ++k;
        const std::optional<std::string_view> was = t.nativeRel();
        if (!was || *was != native) {
          ok = false;
        } else if (t.store() != checked) {
          ok = Track::storeBelow(t.store(), folder);
          checked = t.store();
        }
      });
      if (!ok) same.store(false);
    }
  });
  return same.load();
}

// Makes `count` tracks in stores of kStoreTracks, on up to `threads` threads: the
// track of sourceOf(i) goes to outAt(i). Returns false when memory for a store
// could not be had.
template <typename Source, typename Out>
bool makeTracks(const TrackFolder& folder, size_t count, Source sourceOf, Out outAt, unsigned threads) {
  std::vector<size_t> cuts = {0};
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t len = sourceOf(i).nativeRel.size();
    if (i - cuts.back() == kStoreTracks || bytes + len > kStoreTextBytes) {
      if (i > cuts.back()) cuts.push_back(i);
      bytes = 0;
    }
    bytes += len;
  }
  cuts.push_back(count);
  const size_t chunks = cuts.size() - 1;
  std::atomic<bool> failed{false};
  std::atomic<size_t> next{0};
  // Each thread takes chunks until none is left, with one workspace throughout; its
  // buffers are in pages, since the heap of a thread that ends keeps what it had.
  auto worker = [&](size_t) {
    TrackWorkspace workspace;
    PageVector<TrackSource> sources;
    PageVector<Track> made;
    for (size_t c; (c = next.fetch_add(1)) < chunks;) {
      sources.clear();
      for (size_t i = cuts[c]; i < cuts[c + 1]; ++i) sources.push_back(sourceOf(i));
      made.clear();
      made.resize(sources.size());
      if (!Track::makeMany(folder, sources, made.data(), workspace)) {
        failed.store(true);
        continue;
      }
      for (size_t i = cuts[c]; i < cuts[c + 1]; ++i) outAt(i) = std::move(made[i - cuts[c]]);
    }
  };
  const unsigned use = count < kParallelMin ? 1 : static_cast<unsigned>(std::min<size_t>(threads, chunks));
  runOnThreads(use, use, worker);
  return !failed.load();
}

// The snapshot that `previous` was, for a walk that found the same files: the same
// tracks, map and stores.
std::shared_ptr<const Snapshot> copyOf(const Snapshot& previous) {
  auto snap = std::make_shared<Snapshot>();
  snap->tracks.resize(previous.tracks.size());
  Track::copyMany(previous.tracks, snap->tracks.data());
  snap->byKey = previous.byKey;
  snap->stores = previous.stores;
  snap->walkRuns = previous.walkRuns;
  return snap;
}

// The snapshot of the files `found` below `folder`, in walk order, with the tracks of
// `previous` taken over for every file that is still there. Null when memory for
// new tracks could not be had.
std::shared_ptr<const Snapshot> assemble(const TrackFolder& folder, const Found& found,
                                         const Snapshot* previous, unsigned threads) {

  std::vector<std::deque<std::string>> fixed;
  const PageVector<Entry> entries = entriesOf(found, fixed, threads);
  const size_t n = entries.size();
  // The list's order: the walk's own, unless some names sort otherwise.
  PageVector<std::pair<std::string_view, uint32_t>> order;
  const bool walkIsListOrder = inRelOrder(entries, threads);
  if (!walkIsListOrder) {
    order.resize(n);
    for (size_t w = 0; w < n; ++w) order[w] = {entries[w].rel, static_cast<uint32_t>(w)};
    sortNearlySorted(order);
  }
  const auto walkAt = [&](size_t k) { return walkIsListOrder ? static_cast<uint32_t>(k) : order[k].second; };

  // The previous track of each file, by position in the new list: both lists are
  // in Rel order, so one pass over each finds them; each thread starts its range
  // where the old list reaches the range's first Rel.
  const std::vector<Track> none;
  const std::vector<Track>& old = previous != nullptr ? previous->tracks : none;
  PageVector<const Track*> reuse;
  const size_t parts = std::clamp<size_t>(n / kRangeGrain, 1, std::max(threads, 1u));
  std::vector<PerStore<uint32_t>> listedIn(parts);
  std::vector<size_t> reusedIn(parts, 0);
  if (!old.empty() && n > 0) {
    reuse.assign(n, nullptr);
    forRanges(n, threads, kRangeGrain, [&](size_t begin, size_t end, size_t part) {
      PerStore<int> below;  // 1: made below `folder`, -1: not, 0: not known yet
      const std::string_view first = entries[walkAt(begin)].rel;
      size_t j = std::lower_bound(old.begin(), old.end(), first,
                                  [](const Track& t, std::string_view rel) { return t.Rel() < rel; }) -
                 old.begin();
      for (size_t k = begin; k < end && j < old.size(); ++k) {
        const Entry& e = entries[walkAt(k)];
        while (j < old.size() && old[j].Rel() < e.rel) ++j;
        for (size_t i = j; i < old.size() && old[i].Rel() == e.rel; ++i) {
          const std::optional<std::string_view> native = old[i].nativeRel();
          if (!native || *native != e.nativeRel) continue;
          int& ok = below[old[i].store()];
          if (ok == 0) ok = Track::storeBelow(old[i].store(), folder) ? 1 : -1;
          if (ok < 0) continue;
          reuse[k] = &old[i];
          ++listedIn[part][old[i].store()];
          ++reusedIn[part];
          break;
        }
      }
    });
  }
  size_t reused = 0;
  for (size_t r : reusedIn) reused += r;
  const bool makingNew = reused < n;
  std::unordered_map<const detail::StoreHeader*, uint32_t> listed;
  for (const auto& per : listedIn) {
    for (const auto& [store, count] : per.all()) listed[store] += count;
  }
  PerStore<bool> kept;
  for (const auto& [store, count] : listed) kept[store] = keepStore(count, StoreTexts::of(store).count, makingNew);

  auto snap = std::make_shared<Snapshot>();
  snap->tracks.resize(n);
  if (reused == 0) {
    // Everything is new: the tracks are made in list order, into their places.
    const auto source = [&](size_t k) {
      const Entry& e = entries[walkAt(k)];
      return TrackSource{e.nativeRel, e.mime, nullptr};
    };
    const auto place = [&](size_t k) -> Track& { return snap->tracks[k]; };
    if (!makeTracks(folder, n, source, place, threads)) return nullptr;
  } else {
    PageVector<uint32_t> madeAt;  // the positions of the tracks to make
    PageVector<const Track*> shared(n, nullptr);
    madeAt.reserve(n - reused);
    for (size_t k = 0; k < n; ++k) {
      if (reuse[k] != nullptr && kept[reuse[k]->store()]) {
        shared[k] = reuse[k];
      } else {
        madeAt.push_back(static_cast<uint32_t>(k));
      }
    }
    const auto source = [&](size_t b) {
      const size_t k = madeAt[b];
      const Entry& e = entries[walkAt(k)];
      return TrackSource{e.nativeRel, e.mime, reuse[k]};
    };
    if (!makeTracks(folder, madeAt.size(), source,
                    [&](size_t b) -> Track& { return snap->tracks[madeAt[b]]; }, threads)) {
      return nullptr;
    }
    for (size_t k = 0; k < n;) {
      if (shared[k] == nullptr) {
        ++k;
        continue;
      }
      size_t end = k;
      while (end < n && shared[end] != nullptr) ++end;
      Track::copyMany(&shared[k], end - k, &snap->tracks[k]);
      k = end;
    }
  }
  PageVector<uint32_t> walkOf;
  if (!walkIsListOrder) {
    walkOf.resize(n);
    PageVector<uint32_t> listOf(n);
    for (size_t k = 0; k < n; ++k) {
      walkOf[k] = order[k].second;
      listOf[order[k].second] = static_cast<uint32_t>(k);
    }
    for (size_t w = 0; w < n; ++w) {
      if (w > 0 && listOf[w] == listOf[w - 1] + 1) {
        ++snap->walkRuns.back().second;
      } else {
        snap->walkRuns.push_back({listOf[w], 1});
      }
    }
    snap->walkRuns.shrink_to_fit();
  }
  mapKeys(*snap, walkIsListOrder ? nullptr : walkOf.data(), threads);
  // Each record is listed once: taken over from one old track, or made here.
  mapStores(*snap, true, threads);
  return snap;
}

}  // namespace

WalkStatus walkLibrary(const std::string& normalDir, std::vector<Track>& out) {
  Found found;
  const WalkStatus status = walkFolder(normalDir, found, processorCount());
  const TrackFolder folder(normalDir, pathSeparator());
  std::vector<std::deque<std::string>> fixed;
  const PageVector<Entry> entries = entriesOf(found, fixed, processorCount());
  const size_t first = out.size();
  out.resize(first + entries.size());
  const auto source = [&](size_t i) { return TrackSource{entries[i].nativeRel, entries[i].mime, nullptr}; };
  if (!makeTracks(folder, entries.size(), source, [&](size_t i) -> Track& { return out[first + i]; },
                  processorCount())) {
    out.resize(first);
  }
  return status;
}

std::shared_ptr<const Snapshot> makeSnapshot(std::vector<Track> walkOrder) {
  const size_t n = walkOrder.size();
  PageVector<std::pair<std::string_view, uint32_t>> order(n);
  for (size_t w = 0; w < n; ++w) order[w] = {walkOrder[w].Rel(), static_cast<uint32_t>(w)};
  sortNearlySorted(order);

  auto snap = std::make_shared<Snapshot>();
  snap->tracks.reserve(n);
  for (const auto& o : order) snap->tracks.push_back(std::move(walkOrder[o.second]));
  PageVector<uint32_t> walkOf(n);
  for (size_t i = 0; i < n; ++i) walkOf[i] = order[i].second;
  walkOrder = {};
  order = {};
  mapKeys(*snap, walkOf.data(), processorCount());
  mapStores(*snap, false, 1);
  return snap;
}

namespace {

// The snapshot of `musicDir` below previous's; `same` is set when the walk found
// exactly previous's files, and then nothing is built.
std::shared_ptr<const Snapshot> scanFolder(const std::string& musicDir, const Snapshot* previous, unsigned threads,
                                           bool& same) {
  same = false;
  if (musicDir.empty()) return std::make_shared<const Snapshot>();
  const std::string normal = normalLibraryPath(musicDir);
  const TrackFolder folder(normal, pathSeparator());
  Found found;
  if (walkFolder(normal, found, threads) == WalkStatus::kOutOfHandles) return nullptr;
  if (previous != nullptr && sameFiles(found, *previous, folder, threads)) {
    same = true;
    return nullptr;
  }
  return assemble(folder, found, previous, threads);
}

}  // namespace

std::shared_ptr<const Snapshot> buildSnapshot(const std::string& musicDir, const Snapshot* previous,
                                              unsigned threads) {
  bool same = false;
  auto snap = scanFolder(musicDir, previous, threads, same);
  return same ? copyOf(*previous) : snap;
}

std::shared_ptr<const Snapshot> buildSnapshot(const std::string& musicDir,
                                              const std::shared_ptr<const Snapshot>& previous, unsigned threads) {
  bool same = false;
  auto snap = scanFolder(musicDir, previous.get(), threads, same);
  return same ? previous : snap;
}

std::shared_ptr<const Snapshot> buildSnapshot(const std::string& musicDir) {
  return buildSnapshot(musicDir, nullptr, processorCount());
}

}  // namespace lyravale::library
