#include "pc-library/library/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <utility>

#include "pc-library/library/index.h"

namespace lyravale::library {
namespace {

// One folder's listing. Names are kept NUL-terminated in one buffer so that they
// can be passed to openat and fstatat directly.
struct Listing {
  struct Entry {
    uint32_t off;
    uint32_t len;
    unsigned char type;
  };
  std::vector<char> names;
  std::vector<Entry> entries;

  std::string_view name(const Entry& e) const { return {names.data() + e.off, e.len}; }
  const char* cname(const Entry& e) const { return names.data() + e.off; }
};

// The audio files a walk found, in walk order: native relative paths back to back
// in one buffer, with their media types.
struct Found {
  std::string rels;
  std::vector<size_t> ends;  // end of each path in `rels`
  std::vector<std::string_view> mimes;

  std::string_view rel(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(rels).substr(begin, ends[i] - begin);
  }
};

class Walker {
 public:
  explicit Walker(Found& found) : found_(found) {}

  // Lists and walks the open folder `fd` (taking ownership of it) at `depth`. Each
  // folder stays open while its subfolders are walked, so they are opened relative
  // to it (openat) and no path length limit applies; a tree deeper than the open
  // file limit loses its deepest folders.
  void walk(int fd, size_t depth) {
    // A deque keeps each level's listing in place while deeper levels are added.
    if (levels_.size() <= depth) levels_.emplace_back();
    Listing& ls = levels_[depth];
    ls.names.clear();
    ls.entries.clear();
    // getdents64 straight into one reused buffer: no DIR stream (and its fstat,
    // fcntl and allocation) per folder. A failure ends the listing; the entries
    // read so far are still walked.
    for (;;) {
      const ssize_t n = getdents64(fd, buffer_, sizeof buffer_);
      if (n <= 0) break;
      for (ssize_t pos = 0; pos < n;) {
        const auto* e = reinterpret_cast<const dirent64*>(buffer_ + pos);
        pos += e->d_reclen;
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        const size_t len = std::strlen(name);
        const auto off = static_cast<uint32_t>(ls.names.size());
        ls.names.insert(ls.names.end(), name, name + len + 1);
        ls.entries.push_back({off, static_cast<uint32_t>(len), e->d_type});
      }
    }
    std::sort(ls.entries.begin(), ls.entries.end(),
              [&ls](const Listing::Entry& a, const Listing::Entry& b) {
                // strcmp compares as unsigned char, which is the byte order wanted.
                return std::strcmp(ls.cname(a), ls.cname(b)) < 0;
              });
    const int dfd = fd;
    for (const Listing::Entry& e : ls.entries) {
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dfd, ls.cname(e), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      const std::string_view name = ls.name(e);
      const size_t mark = rel_.size();
      if (type == DT_DIR) {
        const int sub = openat(dfd, ls.cname(e), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        rel_.append(name);
        rel_.push_back('/');
        walk(sub, depth + 1);
      } else {
        const auto mime = mediaType(extension(name));
        if (!mime) continue;
        found_.rels.append(rel_);
        found_.rels.append(name);
        found_.ends.push_back(found_.rels.size());
        found_.mimes.push_back(*mime);
      }
      rel_.resize(mark);
    }
    close(fd);
  }

 private:
  Found& found_;
  std::string rel_;  // the current folder below the library folder, "/"-terminated
  std::deque<Listing> levels_;
  alignas(dirent64) char buffer_[32768];
};

// Sorts by Rel, then walk position (so equal Rels keep walk order). string_view
// compares through char_traits<char>, which orders bytes unsigned. The walk's
// order differs from Rel order only where a name is a prefix of a sibling's name
// followed by a byte below "/", so the input is a few long ascending runs: merging
// the runs costs O(n log runs) comparisons instead of a full sort's O(n log n).
void sortNearlySorted(std::vector<std::pair<std::string_view, uint32_t>>& v) {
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

// Making a track (hashing, lower-casing, one allocation) costs about as much as
// reading its folder entry, and tracks are independent, so a large walk's tracks
// are made in contiguous chunks on several threads. pthread_create reports failure
// as a value; a chunk whose thread did not start is made on the calling thread.
constexpr size_t kParallelMin = 8192;
constexpr unsigned kMaxThreads = 8;

struct Chunk {
  const TrackFolder* folder;
  const Found* found;
  size_t begin, end;
  std::vector<Track> tracks;

  void run() {
    tracks.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      tracks.push_back(Track::makeInFolder(*folder, found->rel(i), found->mimes[i]));
    }
  }
};

void buildTracks(const TrackFolder& folder, const Found& found, std::vector<Track>& out) {
  const size_t n = found.ends.size();
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned threads = n < kParallelMin ? 1 : std::clamp(cores, 1u, kMaxThreads);
  std::vector<Chunk> chunks(threads);
  std::vector<pthread_t> ids(threads);
  std::vector<bool> started(threads, false);
  for (unsigned t = 0; t < threads; ++t) {
    chunks[t] = Chunk{&folder, &found, n * t / threads, n * (t + 1) / threads, {}};
  }
  auto run = [](void* chunk) -> void* {
    static_cast<Chunk*>(chunk)->run();
    return nullptr;
  };
  for (unsigned t = 1; t < threads; ++t) {
    started[t] = pthread_create(&ids[t], nullptr, run, &chunks[t]) == 0;
  }
  chunks[0].run();
  for (unsigned t = 1; t < threads; ++t) {
    if (started[t]) {
      pthread_join(ids[t], nullptr);
    } else {
      chunks[t].run();
    }
  }
  out.reserve(out.size() + n);
  for (Chunk& c : chunks) {
    for (Track& t : c.tracks) out.push_back(std::move(t));
  }
}

}  // namespace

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

void walkLibrary(const std::string& normalDir, std::vector<Track>& out) {
  // O_NOFOLLOW: a library folder that is itself a link is not entered.
  const int fd = open(normalDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  Found found;
  std::make_unique<Walker>(found)->walk(fd, 0);
  buildTracks(TrackFolder(normalDir), found, out);
}

std::shared_ptr<const Snapshot> makeSnapshot(std::vector<Track> walkOrder) {
  const size_t n = walkOrder.size();
  std::vector<std::pair<uint64_t, uint32_t>> keys(n);
  for (size_t w = 0; w < n; ++w) keys[w] = {walkOrder[w].Key(), static_cast<uint32_t>(w)};

  std::vector<std::pair<std::string_view, uint32_t>> order(n);
  for (size_t w = 0; w < n; ++w) order[w] = {walkOrder[w].Rel(), static_cast<uint32_t>(w)};
  sortNearlySorted(order);
  std::vector<uint32_t> position(n);
  for (size_t i = 0; i < n; ++i) position[order[i].second] = static_cast<uint32_t>(i);

  auto snap = std::make_shared<Snapshot>();
  snap->tracks.reserve(n);
  for (const auto& o : order) snap->tracks.push_back(std::move(walkOrder[o.second]));
  walkOrder = {};
  order = {};

  // For each key, the walk position that came last wins.
  std::sort(keys.begin(), keys.end());
  std::vector<uint32_t> byKey;
  byKey.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && keys[i + 1].first == keys[i].first) continue;
    byKey.push_back(position[keys[i].second]);
  }
  byKey.shrink_to_fit();
  snap->byKey = std::move(byKey);
  return snap;
}

std::shared_ptr<const Snapshot> buildSnapshot(const std::string& musicDir) {
  std::vector<Track> walkOrder;
  if (!musicDir.empty()) walkLibrary(normalizePath(musicDir), walkOrder);
  return makeSnapshot(std::move(walkOrder));
}

}  // namespace lyravale::library
