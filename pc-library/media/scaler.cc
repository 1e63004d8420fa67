#include "pc-library/media/scaler.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "pc-library/media/picture.h"

namespace lyravale::media {

int pictureStep(int64_t size) {
  for (int step : kPictureSteps) {
    if (size <= step) return step;
  }
  return 0;
}

// The decodes of one source picture: the steps asked of it and not yet made,
// those made, and its bytes while anyone waits on it.
struct PictureScaler::Flight {
  std::vector<int> wanted;
  std::map<int, Result> done;
  bool running = false;  // a decode of this source is under way
  bool loaded = false;
  bool unreadable = false;
  int users = 0;
  std::shared_ptr<const std::string> bytes;
  std::string path;
  std::optional<FileStat> stat;
};

int PictureScaler::defaultMaxWaiters() {
  // Requests are answered on one thread per processor: two of them (one on a
  // machine of two) stay free for everything else.
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 2 ? static_cast<int>(cores) - 2 : 1;
}

PictureScaler::PictureScaler(MediaHelper& helper, int maxWaiters)
    : helper_(helper), maxWaiters_(std::max(1, maxWaiters)) {}

int PictureScaler::waiting() const {
  std::lock_guard<std::mutex> hold(mu_);
  return waiters_;
}

PictureScaler::Result PictureScaler::get(const std::string& key, int step, const std::function<PictureSource()>& load) {
  const std::string entry = key + "/" + std::to_string(step);
  std::unique_lock<std::mutex> hold(mu_);
  if (std::shared_ptr<const std::string> jpeg = cached(entry)) return Result{std::move(jpeg), {}, false, false};
  if (waiters_ >= maxWaiters_) return Result{nullptr, {}, false, true};
  std::shared_ptr<Flight>& slot = flights_[key];
  if (!slot) slot = std::make_shared<Flight>();
  const std::shared_ptr<Flight> flight = slot;
  ++waiters_;
  ++flight->users;
  if (flight->done.count(step) == 0 && std::find(flight->wanted.begin(), flight->wanted.end(), step) == flight->wanted.end()) {
    flight->wanted.push_back(step);
  }
  Result result;
  for (;;) {
    if (auto it = flight->done.find(step); it != flight->done.end()) {
      result = it->second;
      break;
    }
    if (flight->unreadable) {
      result.unreadable = true;
      break;
    }
    if (flight->running) {
      changed_.wait(hold);
      continue;
    }
    // This thread makes the steps wanted so far, its own among them.
    flight->running = true;
    std::vector<int> steps = std::move(flight->wanted);
    flight->wanted.clear();
    if (!flight->loaded) {
      hold.unlock();
      PictureSource source = load();
      hold.lock();
      flight->loaded = true;
      flight->path = std::move(source.path);
      flight->stat = source.stat;
      if (source.bytes) flight->bytes = std::make_shared<const std::string>(std::move(*source.bytes));
    }
    if (!flight->bytes) {
      flight->unreadable = true;
      flight->running = false;
      changed_.notify_all();
      continue;
    }
    const std::shared_ptr<const std::string> bytes = flight->bytes;
    // Bytes that are no picture, or claim too much, are refused by the helper
    // at once, at little cost.
    const std::size_t cost = decodeCost(*bytes).value_or(1u << 20);
    admit(cost, hold);
    hold.unlock();
    std::vector<ScaledPicture> made = helper_.scale(*bytes, steps, flight->path, flight->stat);
    hold.lock();
    release(cost);
    if (made.size() != steps.size()) {
      flight->unreadable = true;
    } else {
      for (std::size_t i = 0; i < steps.size(); ++i) {
        Result r;
        if (made[i].error) {
          r.error = made[i].error;
        } else {
          r.jpeg = std::make_shared<const std::string>(std::move(made[i].jpeg));
          keep(key + "/" + std::to_string(steps[i]), r.jpeg);
        }
        flight->done[steps[i]] = std::move(r);
      }
    }
    flight->running = false;
    changed_.notify_all();
  }
  --waiters_;
  if (--flight->users == 0) {
    auto it = flights_.find(key);
    if (it != flights_.end() && it->second == flight) flights_.erase(it);
  }
  return result;
}

void PictureScaler::admit(std::size_t cost, std::unique_lock<std::mutex>& hold) {
  changed_.wait(hold, [&] {
    return decodes_ == 0 || (decodes_ < kMaxDecodes && decodeBytes_ + cost <= kDecodeBudget);
  });
  ++decodes_;
  decodeBytes_ += cost;
}

void PictureScaler::release(std::size_t cost) {
  --decodes_;
  decodeBytes_ -= cost;
}

std::shared_ptr<const std::string> PictureScaler::cached(const std::string& entry) {
  auto it = at_.find(entry);
  if (it == at_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void PictureScaler::keep(const std::string& entry, std::shared_ptr<const std::string> jpeg) {
  if (at_.count(entry) != 0 || jpeg->size() > kCacheBytes / 4) return;
  bytes_ += jpeg->size();
  order_.emplace_front(entry, std::move(jpeg));
  at_[entry] = order_.begin();
  while (bytes_ > kCacheBytes) {
    bytes_ -= order_.back().second->size();
    at_.erase(order_.back().first);
    order_.pop_back();
  }
}

}  // namespace lyravale::media
