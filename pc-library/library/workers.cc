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
};

// The shared pool. It is never destroyed: its threads wait on it until the process
// ends, and a condition variable must not be destroyed while threads wait on it.
class Pool {
 public:
  struct Entry {
    Job* job;
    unsigned wanted;  // helpers that may still join
    unsigned users = 0;  // helpers working on it now
  };

  static Pool& instance() {
    static Pool* const pool = new Pool();
    return *pool;
  }

  void run(Job& job, unsigned helpers) {
    Entry entry{&job, std::min(helpers, threads_)};
    const unsigned wake = entry.wanted;  // helpers change it once it is queued
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(&entry);
    }
    for (unsigned i = 0; i < wake; ++i) work_.notify_one();
    job.runPieces();
    // Every piece is taken; wait for the helpers that are still on one.
    std::unique_lock<std::mutex> lock(mu_);
    const auto it = std::find(queue_.begin(), queue_.end(), &entry);
    if (it != queue_.end()) queue_.erase(it);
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

  [[noreturn]] void serve() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mu_);
      work_.wait(lock, [this] { return !queue_.empty(); });
      Entry* e = queue_.front();
      ++e->users;
      if (--e->wanted == 0) queue_.pop_front();
      lock.unlock();
      e->job->runPieces();
      lock.lock();
      if (--e->users == 0) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Entry*> queue_;  // Guarded by mu_: jobs that want more helpers.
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

void shareWork(std::size_t count, unsigned helpers, void (*task)(void*, std::size_t), void* context) {
  Job job{task, context, count};
  if (count <= 1 || helpers == 0 || !Pool::instance().ready()) {
    job.runPieces();
    return;
  }
  Pool::instance().run(job, std::min<std::size_t>(helpers, count - 1));
}

}  // namespace lyravale::library
