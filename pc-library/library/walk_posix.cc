// The walk on POSIX systems: getdents64 and openat. Folders are opened relative to
// their parent's descriptor, so no path length limit applies and no link on the way
// is ever followed; a parent's descriptor stays open until its last subfolder has
// been opened. With several threads each takes folders from its own stack (depth
// first, like a walk on one thread, so descriptors stay few) and, when that is
// empty, from the bottom of another's: the folders nearest the library folder,
// whose subtrees are the largest pieces of work.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "pc-library/library/pages.h"
#include "pc-library/library/scanner.h"
#include "pc-library/library/walk.h"

namespace lyravale::library {
namespace {

// Errors that mean "not now" rather than "not there": the folder exists but no
// descriptor (of the process or of the system) or kernel memory was free for it.
bool isExhaustion(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// One folder of the walk, kept by the thread that found it.
struct Dir {
  Dir* parent = nullptr;
  const char* name = nullptr;  // its name in the parent folder, NUL-terminated
  std::string_view rel;        // below the library folder, "/"-terminated; empty for the library folder
  int fd = -1;
  // Its own listing plus each subfolder that has not been opened yet; the last
  // one to finish closes fd.
  std::atomic<int> holds{0};
  // What it holds in walk order: runs of its files and its subfolders.
  struct Item {
    Item* next;
    Found::Piece files;  // files, when `sub` is null
    Dir* sub;
  };
  Item* first = nullptr;
  Item* last = nullptr;
};

// A worker's stack and what it reuses from folder to folder.
struct Worker {
  std::mutex mu;
  std::deque<Dir*> stack;  // Guarded by mu.
  Arena arena;             // the files it found, handed to the Found at the end
  Arena meta;              // the folders it found and what they hold
  struct Entry {
    uint32_t off;
    uint32_t len;
    unsigned char type;
  };
  // Kept in pages, not on the heap: the largest folder decides their size, and a
  // thread's heap would keep that memory after the walk.
  PageVector<char> names;  // NUL-terminated, for openat and fstatat
  PageVector<Entry> entries;
  alignas(dirent64) char buffer[32768];
};

// Below this many folders waiting, a walk does not start its other threads.
constexpr long kStartThreadsAt = 4;

class Walk {
 public:
  explicit Walk(unsigned threads) : threads_(std::max(threads, 1u)) {
    // In pages, like the rest of the walk's memory: a rescan leaves no heap behind.
    for (unsigned i = 0; i < threads_; ++i) {
      void* p = allocatePages(sizeof(Worker));
      if (p == nullptr) break;
      workers_.emplace_back(new (p) Worker());
    }
  }

  WalkStatus run(int rootFd, Found& found) {
    if (workers_.empty()) {
      close(rootFd);
      return WalkStatus::kOutOfHandles;
    }
    threads_ = static_cast<unsigned>(workers_.size());
    Dir* root = newDir(*workers_[0]);
    if (root == nullptr) {
      close(rootFd);
      return WalkStatus::kOutOfHandles;
    }
    root->fd = rootFd;
    push(0, {root});
    work(0);
    for (pthread_t t : started_) pthread_join(t, nullptr);
    emit(*root, found);
    for (auto& w : workers_) found.arena.adopt(std::move(w->arena));
    return outOfHandles_.load() ? WalkStatus::kOutOfHandles : WalkStatus::kDone;
  }

 private:
  struct Start {
    Walk* walk;
    unsigned self;
  };

  static void* helper(void* arg) {
    const auto* s = static_cast<Start*>(arg);
    s->walk->work(s->self);
    return nullptr;
  }

  void startHelpers() {
    helpersStarted_ = true;
    starts_.resize(threads_);
    for (unsigned i = 1; i < threads_; ++i) {
      starts_[i] = Start{this, i};
      pthread_t t;
      // A thread that does not start leaves its share to the others.
      if (pthread_create(&t, nullptr, helper, &starts_[i]) == 0) started_.push_back(t);
    }
  }

  void work(unsigned self) {
    for (;;) {
      if (Dir* d = take(self)) {
        list(*d, self);
        finishOne();
        continue;
      }
      std::unique_lock<std::mutex> lock(idleMu_);
      if (pending_.load() == 0) return;
      ++idle_;
      // Folders pushed after the attempt above notify only idle workers, so look
      // once more now that this one counts as idle.
      Dir* d = take(self);
      if (d == nullptr) idleCv_.wait_for(lock, std::chrono::milliseconds(2));
      --idle_;
      lock.unlock();
      if (d != nullptr) {
        list(*d, self);
        finishOne();
      }
    }
  }

  Dir* take(unsigned self) {
    {
      Worker& w = *workers_[self];
      std::lock_guard<std::mutex> lock(w.mu);
      if (!w.stack.empty()) {
        Dir* d = w.stack.back();
        w.stack.pop_back();
        return d;
      }
    }
    for (unsigned k = 1; k < threads_; ++k) {
      Worker& w = *workers_[(self + k) % threads_];
      std::lock_guard<std::mutex> lock(w.mu);
      if (!w.stack.empty()) {
        Dir* d = w.stack.front();
        w.stack.pop_front();
        return d;
      }
    }
    return nullptr;
  }

  // `dirs` in name order; the first is taken first.
  void push(unsigned self, const std::vector<Dir*>& dirs) {
    if (dirs.empty()) return;
    const long before = pending_.fetch_add(static_cast<long>(dirs.size()));
    {
      Worker& w = *workers_[self];
      std::lock_guard<std::mutex> lock(w.mu);
      for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) w.stack.push_back(*it);
    }
    if (self == 0 && !helpersStarted_ && threads_ > 1 &&
        before + static_cast<long>(dirs.size()) >= kStartThreadsAt) {
      startHelpers();
    }
    if (idle_.load() > 0) {
      std::lock_guard<std::mutex> lock(idleMu_);
      idleCv_.notify_all();
    }
  }

  void finishOne() {
    if (pending_.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lock(idleMu_);
      idleCv_.notify_all();
    }
  }

  static Dir* newDir(Worker& w) {
    char* p = w.meta.allocate(sizeof(Dir), alignof(Dir));
    return p == nullptr ? nullptr : new (p) Dir();
  }

  static bool addItem(Worker& w, Dir& d, const Found::Piece& files, Dir* sub) {
    char* p = w.meta.allocate(sizeof(Dir::Item), alignof(Dir::Item));
    if (p == nullptr) return false;
    auto* item = new (p) Dir::Item{nullptr, files, sub};
    (d.last != nullptr ? d.last->next : d.first) = item;
    d.last = item;
    return true;
  }

  static void release(Dir& d) {
    if (d.holds.fetch_sub(1) == 1) close(d.fd);
  }

  void list(Dir& d, unsigned self) {
    int fd = d.fd;
    if (d.parent != nullptr) {
      fd = openat(d.parent->fd, d.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int err = errno;
      release(*d.parent);
      if (fd < 0) {
        if (isExhaustion(err)) outOfHandles_.store(true);
        return;
      }
    }
    Worker& w = *workers_[self];
    w.names.clear();
    w.entries.clear();
    // getdents64 straight into one reused buffer: no DIR stream (and its fstat,
    // fcntl and allocation) per folder. A failure ends the listing; the entries
    // read so far are still walked.
    for (;;) {
      const ssize_t n = getdents64(fd, w.buffer, sizeof w.buffer);
      if (n <= 0) break;
      for (ssize_t pos = 0; pos < n;) {
        const auto* e = reinterpret_cast<const dirent64*>(w.buffer + pos);
        pos += e->d_reclen;
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        const size_t len = std::strlen(name);
        const auto off = static_cast<uint32_t>(w.names.size());
        w.names.insert(w.names.end(), name, name + len + 1);
        w.entries.push_back({off, static_cast<uint32_t>(len), e->d_type});
      }
    }
    const char* names = w.names.data();
    std::sort(w.entries.begin(), w.entries.end(), [names](const Worker::Entry& a, const Worker::Entry& b) {
      // strcmp compares as unsigned char, which is the byte order wanted.
      return std::strcmp(names + a.off, names + b.off) < 0;
    });
    std::vector<Dir*> subs;
    Found::Piece files;
    bool ok = true;
    for (const Worker::Entry& e : w.entries) {
      const char* cname = names + e.off;
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(fd, cname, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      const std::string_view name(cname, e.len);
      if (type != DT_DIR) {
        Found::Piece closed;
        ok = appendFile(w.arena, files, closed, d.rel, name);
        if (ok && closed.count > 0) ok = addItem(w, d, closed, nullptr);
        if (!ok) break;
        continue;
      }
      Dir* sub = newDir(w);
      char* text = w.meta.allocate(d.rel.size() + 2 * name.size() + 2);
      if (sub == nullptr || text == nullptr) {
        ok = false;
        break;
      }
      // The subfolder's name (NUL-terminated) and its rel, one after the other.
      std::memcpy(text, cname, name.size() + 1);
      char* rel = text + name.size() + 1;
      if (!d.rel.empty()) std::memcpy(rel, d.rel.data(), d.rel.size());
      std::memcpy(rel + d.rel.size(), cname, name.size());
      rel[d.rel.size() + name.size()] = '/';
      sub->parent = &d;
      sub->name = text;
      sub->rel = std::string_view(rel, d.rel.size() + name.size() + 1);
      if (files.count > 0 && !addItem(w, d, files, nullptr)) {
        ok = false;
        break;
      }
      files = Found::Piece{};
      if (!addItem(w, d, {}, sub)) {
        ok = false;
        break;
      }
      subs.push_back(sub);
    }
    if (ok && files.count > 0) ok = addItem(w, d, files, nullptr);
    if (!ok) outOfHandles_.store(true);
    d.fd = fd;
    d.holds.store(1 + static_cast<int>(subs.size()));
    push(self, subs);
    release(d);
  }

  // Appends the files of `d` and of its subfolders to `found`, in walk order.
  static void emit(const Dir& d, Found& found) {
    for (const Dir::Item* item = d.first; item != nullptr; item = item->next) {
      if (item->sub != nullptr) {
        emit(*item->sub, found);
      } else {
        found.pieces.push_back(item->files);
      }
    }
  }

  struct InPages {
    void operator()(Worker* w) const {
      w->~Worker();
      freePages(w, sizeof(Worker));
    }
  };

  unsigned threads_;
  std::vector<std::unique_ptr<Worker, InPages>> workers_;
  std::atomic<long> pending_{0};  // folders pushed and not yet listed
  std::atomic<int> idle_{0};
  std::mutex idleMu_;
  std::condition_variable idleCv_;
  std::atomic<bool> outOfHandles_{false};
  bool helpersStarted_ = false;  // touched by worker 0 only
  std::vector<Start> starts_;
  std::vector<pthread_t> started_;
};

}  // namespace

char pathSeparator() { return '/'; }

std::string normalLibraryPath(std::string_view path) { return normalizePath(path); }

WalkStatus walkFolder(const std::string& normalDir, Found& found, unsigned threads) {
  // O_NOFOLLOW: a library folder that is itself a link is not entered.
  const int fd = open(normalDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return isExhaustion(errno) ? WalkStatus::kOutOfHandles : WalkStatus::kDone;
  const auto walk = std::make_unique<Walk>(threads);
  return walk->run(fd, found);
}

}  // namespace lyravale::library
