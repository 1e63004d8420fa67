#include "pc-library/library/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lyravale::library {
namespace {

// Several callers share the pool at once, as concurrent searches do: each must get
// every piece of its own job done exactly once, and only its own.
TEST(WorkersTest, EveryPieceOnceWithCallersAtOnce) {
  constexpr int kCallers = 6;
  constexpr size_t kPieces = 500;
  const struct {
    unsigned helpers;
    const char* why;
  } cases[] = {
      {0, "no helpers: the caller alone"},
      {3, "a few helpers"},
      {64, "more helpers than the pool has"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::vector<std::atomic<int>>> done(kCallers);
    for (auto& d : done) d = std::vector<std::atomic<int>>(kPieces);
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kCallers; ++caller) {
      callers.emplace_back([&, caller] {
        for (int round = 0; round < 20; ++round) {
          auto piece = [&](size_t i) { done[caller][i].fetch_add(1); };
          shareWork(kPieces, c.helpers, piece);
        }
      });
    }
    for (auto& t : callers) t.join();
    for (int caller = 0; caller < kCallers; ++caller) {
      for (size_t i = 0; i < kPieces; ++i) ASSERT_EQ(done[caller][i].load(), 20) << caller << " " << i;
    }
  }
}

TEST(WorkersTest, RunOnThreadsDoesEveryPieceOnce) {
  const struct {
    size_t count;
    unsigned threads;
  } cases[] = {
      {0, 4},     // nothing to do
      {1, 8},     // fewer pieces than threads
      {1000, 1},  // the caller alone
      {1000, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " pieces on " + std::to_string(c.threads));
    std::vector<std::atomic<int>> done(c.count);
    auto piece = [&](size_t i) { done[i].fetch_add(1); };
    runOnThreads(c.count, c.threads, piece);
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(done[i].load(), 1) << i;
  }
}

}  // namespace
}  // namespace lyravale::library
