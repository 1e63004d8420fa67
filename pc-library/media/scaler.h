// Scaled cover art within fixed memory: requested sizes rounded up to a few
// steps, so a client cannot make every request a new cache entry; one decode at
// a time per source picture, whose result serves every step asked of that
// source meanwhile; at most kMaxDecodes decodes at once across the server, and
// together no more than kDecodeBudget bytes by their headers' estimate (a
// decode that does not fit waits, and one larger than the budget runs alone);
// the scaled JPEGs kept in a cache of kCacheBytes, least recently used dropped.
// The decodes themselves run in the media helper (helper.h).
//
// Thread-safe. A request thread that would wait while `maxWaiters` others
// already wait is told to come back later, so that waiting never takes every
// thread that answers requests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pc-library/media/files.h"
#include "pc-library/media/helper.h"

namespace lyravale::media {

// The sizes a scaled picture is made at.
inline constexpr int kPictureSteps[] = {32, 64, 128, 256, 300, 512, 600, 1024, 2048};

// The step that serves a requested `size` (at least 1): the smallest step not
// below it, or 0 beyond the largest, which stands for the picture as it is.
int pictureStep(int64_t size);

// Where a source picture's bytes come from, when a decode needs them.
struct PictureSource {
  std::optional<std::string> bytes;  // nullopt when they cannot be had
  std::string path;                  // the file they came from (the log, the unreadable list)
  std::optional<FileStat> stat;
};

class PictureScaler {
 public:
  static constexpr std::size_t kCacheBytes = 32u << 20;
  static constexpr int kMaxDecodes = 2;
  static constexpr std::size_t kDecodeBudget = 384u << 20;

  // `helper` must outlive the scaler. `maxWaiters` is how many request threads
  // may wait at once; by default all but two of the processors' (one on a
  // machine of two), since requests are answered on one thread per processor.
  explicit PictureScaler(MediaHelper& helper, int maxWaiters = defaultMaxWaiters());
  static int defaultMaxWaiters();

  // How many request threads wait in get() now (for tests).
  int waiting() const;

  struct Result {
    std::shared_ptr<const std::string> jpeg;  // set on success
    std::optional<ScaleError> error;          // set when the picture cannot be scaled
    bool unreadable = false;                  // the bytes could not be had, or the decode ended a helper
    bool busy = false;                        // too many requests wait already: try again later
  };

  // The scaled JPEG of the source `key` at `step` (one of kPictureSteps): from
  // the cache, from the decode of that source under way, or from a new one, for
  // which `load` is called (on one thread, once per decode).
  Result get(const std::string& key, int step, const std::function<PictureSource()>& load);

 private:
  struct Flight;
  // Waits for room for a decode of `cost` bytes; releases it.
  void admit(std::size_t cost, std::unique_lock<std::mutex>& hold);
  void release(std::size_t cost);
  std::shared_ptr<const std::string> cached(const std::string& entry);
  void keep(const std::string& entry, std::shared_ptr<const std::string> jpeg);

  MediaHelper& helper_;
  const int maxWaiters_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;  // Guarded by mu_.
  int waiters_ = 0;                                                   // Guarded by mu_.
  int decodes_ = 0;                                                   // Guarded by mu_.
  std::size_t decodeBytes_ = 0;                                       // Guarded by mu_.
  // The cache: most recent first. Guarded by mu_.
  std::list<std::pair<std::string, std::shared_ptr<const std::string>>> order_;
  std::unordered_map<std::string, decltype(order_)::iterator> at_;
  std::size_t bytes_ = 0;
};

}  // namespace lyravale::media
