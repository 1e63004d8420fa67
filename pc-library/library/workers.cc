#include "pc-library/library/workers.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace lyravale::library {
namespace {

struct Job {
  void (*task)(void*, std::size_t);
  void* context;
  std::size_t count;
  std::atomic<std::size_t> next{0};

  void runPieces() {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(context, i);
  }

  // Runs pieces until none is left or leave() says to stop, asked after each piece.
  template <typename Leave>
  void runPiecesUntil(Leave leave) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      task(context, i);
      if (leave()) return;
    }
  }
};

// The shared pool. It is never destroyed: its threads wait on it until the process
// ends, and a condition variable must not be destroyed while threads wait on it.
//
// Helpers are spread evenly over the jobs at hand: an idle helper joins the queued
// job that has the fewest helpers, and a helper leaves its job, between two pieces,
// for a queued job that has at least two helpers fewer. So two or four requests at
// once each get their share of the helpers, not the first one all of them.
class Pool {
 public:
  struct Entry {
    Job* job;
    unsigned wanted;     // helpers that may still join
    unsigned users = 0;  // helpers working on it now
  };

  static Pool& instance() {
    static Pool* const pool = new Pool();
    return *pool;
  }

  unsigned threads() const { return threads_; }

  void run(Job& job, unsigned helpers) {
    Entry entry{&job, std::min(helpers, threads_)};
    const unsigned wake = entry.wanted;  // helpers change it once it is queued
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(&entry);
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    for (unsigned i = 0; i < wake; ++i) work_.notify_one();
    job.runPieces();
    // Every piece is taken; wait for the helpers that are still on one.
    std::unique_lock<std::mutex> lock(mu_);
    unqueue(&entry);
    done_.wait(lock, [&entry] { return entry.users == 0; });
  }

  bool ready() const { return threads_ > 0; }

 private:
  Pool() {
    const unsigned want = std::min(processorCount(), 16u) - 1;
    for (unsigned i = 0; i < want; ++i) {
      pthread_t thread;
      if (pthread_create(&thread, nullptr, &Pool::helper, this) != 0) break;
      pthread_detach(thread);
      ++threads_;
    }
  }

  static void* helper(void* self) {
    static_cast<Pool*>(self)->serve();
    return nullptr;
  }

  // Requires mu_.
  void unqueue(Entry* e) {
    const auto it = std::find(queue_.begin(), queue_.end(), e);
    if (it != queue_.end()) queue_.erase(it);
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }

  // The queued job with the fewest helpers, the oldest of those. Requires mu_ and a
  // queue that is not empty.
  Entry* fairest() const {
    Entry* best = queue_.front();
    for (Entry* e : queue_) {
      if (e->users < best->users) best = e;
    }
    return best;
  }

  // Joins `e`. Requires mu_.
  void join(Entry* e) {
    ++e->users;
    if (--e->wanted == 0) unqueue(e);
  }

  [[noreturn]] void serve() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return !queue_.empty(); });
      Entry* e = fairest();
      join(e);
      for (;;) {
        lock.unlock();
        Entry* next = nullptr;
        e->job->runPiecesUntil([&] {
          // Cheap while no job waits; the lock only when one might want this helper.
          if (queued_.load(std::memory_order_relaxed) == 0) return false;
          std::lock_guard<std::mutex> g(mu_);
          if (queue_.empty()) return false;
          Entry* f = fairest();
          if (f == e || f->users + 1 >= e->users) return false;
          next = f;
          join(f);
          return true;
        });
        lock.lock();
        if (--e->users == 0) done_.notify_all();
        if (next == nullptr) break;
        e = next;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Entry*> queue_;  // Guarded by mu_: jobs that want more helpers.
  std::atomic<std::size_t> queued_{0};  // queue_.size(), read without mu_
  unsigned threads_ = 0;
};

void* runJob(void* job) {
  static_cast<Job*>(job)->runPieces();
  return nullptr;
}

}  // namespace

unsigned processorCount() { return std::max(1u, std::thread::hardware_concurrency()); }

void runOnThreads(std::size_t count, unsigned threads, void (*task)(void*, std::size_t), void* context) {
  Job job{task, context, count};
  const std::size_t extra = std::min<std::size_t>(count, std::max(threads, 1u)) - (count > 0 ? 1 : 0);
  // pthread_create reports failure as a value, where std::thread would throw.
  std::vector<pthread_t> ids(extra);
  std::size_t started = 0;
  for (; started < extra; ++started) {
    if (pthread_create(&ids[started], nullptr, runJob, &job) != 0) break;
  }
  job.runPieces();
  for (std::size_t i = 0; i < started; ++i) pthread_join(ids[i], nullptr);
}

unsigned helperCount() { return Pool::instance().threads(); }

void shareWork(std::size_t count, unsigned helpers, void (*task)(void*, std::size_t), void* context) {
  Job job{task, context, count};
  if (count <= 1 || helpers == 0 || !Pool::instance().ready()) {
    job.runPieces();
    return;
  }
  Pool::instance().run(job, std::min<std::size_t>(helpers, count - 1));
}

}  // namespace lyravale::library
