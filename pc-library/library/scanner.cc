#include "pc-library/library/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <numeric>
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

class Walker {
 public:
  Walker(TrackFolder folder, std::vector<Track>& out) : folder_(std::move(folder)), out_(out) {}

  // Lists and walks the open folder `fd` (taking ownership of it) at `depth`.
  void walk(int fd, size_t depth) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      return;
    }
    // A deque keeps each level's listing in place while deeper levels are added.
    if (levels_.size() <= depth) levels_.emplace_back();
    Listing& ls = levels_[depth];
    ls.names.clear();
    ls.entries.clear();
    // readdir's failure and the end of the listing look alike; either way the
    // entries read so far are walked.
    while (const dirent* e = readdir(dir)) {
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      const size_t len = std::strlen(n);
      const auto off = static_cast<uint32_t>(ls.names.size());
      ls.names.insert(ls.names.end(), n, n + len + 1);
      ls.entries.push_back({off, static_cast<uint32_t>(len), e->d_type});
    }
    std::sort(ls.entries.begin(), ls.entries.end(),
              [&ls](const Listing::Entry& a, const Listing::Entry& b) {
                // strcmp compares as unsigned char, which is the byte order wanted.
                return std::strcmp(ls.cname(a), ls.cname(b)) < 0;
              });
    const int dfd = dirfd(dir);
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
        rel_.append(name);
        out_.push_back(Track::makeInFolder(folder_, rel_, *mime));
      }
      rel_.resize(mark);
    }
    closedir(dir);
  }

 private:
  TrackFolder folder_;
  std::vector<Track>& out_;
  std::string rel_;  // the current folder below the library folder, "/"-terminated
  std::deque<Listing> levels_;
};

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
  Walker(TrackFolder(normalDir), out).walk(fd, 0);
}

std::shared_ptr<const Snapshot> makeSnapshot(std::vector<Track> walkOrder) {
  const size_t n = walkOrder.size();
  std::vector<std::pair<uint64_t, uint32_t>> keys(n);
  for (size_t w = 0; w < n; ++w) keys[w] = {walkOrder[w].Key(), static_cast<uint32_t>(w)};

  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&walkOrder](uint32_t a, uint32_t b) {
    // string_view compares through char_traits<char>, which orders bytes unsigned.
    return walkOrder[a].Rel() < walkOrder[b].Rel();
  });
  std::vector<uint32_t> position(n);
  for (size_t i = 0; i < n; ++i) position[order[i]] = static_cast<uint32_t>(i);

  auto snap = std::make_shared<Snapshot>();
  snap->tracks.reserve(n);
  for (uint32_t w : order) snap->tracks.push_back(std::move(walkOrder[w]));
  walkOrder = {};
  order = {};

  // For each key, the walk position that came last wins.
  std::sort(keys.begin(), keys.end());
  std::vector<uint32_t> byKey;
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
