#include "pc-library/library/scanner.h"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include "pc-library/library/index.h"
#include "pc-library/library/walk.h"

namespace lyravale::library {
namespace {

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
    std::string scratch;
    for (size_t i = begin; i < end; ++i) {
      tracks.push_back(Track::makeInFolder(*folder, found->rel(i), found->mimes[i], scratch));
    }
  }
};

void buildTracks(const TrackFolder& folder, const Found& found, std::vector<Track>& out) {
  const size_t n = found.size();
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

void Found::add(std::string_view folderRel, std::string_view name) {
  const auto mime = mediaType(extension(name));
  if (!mime) return;
  rels.append(folderRel);
  rels.append(name);
  ends.push_back(rels.size());
  mimes.push_back(*mime);
}

WalkStatus walkLibrary(const std::string& normalDir, std::vector<Track>& out) {
  Found found;
  const WalkStatus status = walkFolder(normalDir, found);
  buildTracks(TrackFolder(normalDir, pathSeparator()), found, out);
  return status;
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
  if (!musicDir.empty() &&
      walkLibrary(normalLibraryPath(musicDir), walkOrder) == WalkStatus::kOutOfHandles) {
    return nullptr;
  }
  return makeSnapshot(std::move(walkOrder));
}

}  // namespace lyravale::library
