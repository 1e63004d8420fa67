// The walk on POSIX systems: getdents64 and openat, one descriptor per level.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>

#include "pc-library/library/scanner.h"
#include "pc-library/library/walk.h"

namespace lyravale::library {
namespace {

// Errors that mean "not now" rather than "not there": the folder exists but no
// descriptor (of the process or of the system) or kernel memory was free for it.
bool isExhaustion(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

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
  explicit Walker(Found& found) : found_(found) {}

  WalkStatus status() const { return status_; }

  // Lists and walks the open folder `fd` (taking ownership of it) at `depth`. Each
  // folder stays open while its subfolders are walked, so they are opened relative
  // to it (openat) and no path length limit applies.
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
      if (type != DT_DIR) {
        found_.add(rel_, name);
        continue;
      }
      const int sub = openat(dfd, ls.cname(e), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (isExhaustion(errno)) status_ = WalkStatus::kOutOfHandles;
        continue;
      }
      const size_t mark = rel_.size();
      rel_.append(name);
      rel_.push_back('/');
      walk(sub, depth + 1);
      rel_.resize(mark);
    }
    close(fd);
  }

 private:
  Found& found_;
  WalkStatus status_ = WalkStatus::kDone;
  std::string rel_;  // the current folder below the library folder, "/"-terminated
  std::deque<Listing> levels_;
  alignas(dirent64) char buffer_[32768];
};

}  // namespace

char pathSeparator() { return '/'; }

std::string normalLibraryPath(std::string_view path) { return normalizePath(path); }

WalkStatus walkFolder(const std::string& normalDir, Found& found) {
  // O_NOFOLLOW: a library folder that is itself a link is not entered.
  const int fd = open(normalDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return isExhaustion(errno) ? WalkStatus::kOutOfHandles : WalkStatus::kDone;
  const auto walker = std::make_unique<Walker>(found);
  walker->walk(fd, 0);
  return walker->status();
}

}  // namespace lyravale::library
