#include "pc-library/library/index.h"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "pc-library/library/pages.h"
#include "pc-library/library/workers.h"

namespace lyravale::library {
namespace {

constexpr std::chrono::steady_clock::duration kRescanPeriod = std::chrono::seconds(20);

bool isLowerHex(std::string_view id) {
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

uint64_t keyOf(std::string_view id) {
  uint64_t key = 0;
  for (char c : id) key = (key << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return key;
}

}  // namespace

const Track* Snapshot::find(std::string_view id) const {
  if (id.size() != 16 || !isLowerHex(id)) return nullptr;
  if (byKey.empty()) {
    for (size_t i = tracks.size(); i-- > 0;) {
      if (tracks[i].ID() == id) return &tracks[i];
    }
    return nullptr;
  }
  const uint64_t key = keyOf(id);
  size_t lo = 0;
  size_t hi = byKey.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (tracks[byKey[mid]].Key() < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == byKey.size()) return nullptr;
  const Track& t = tracks[byKey[lo]];
  return t.ID() == id ? &t : nullptr;
}

std::chrono::steady_clock::time_point nextScanDeadline(
    std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration period,
    std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now) {
  const auto next = deadline + period;
  if (next > now) return next;
  // Grid points came due during the scan: the latest of them runs at once, the
  // earlier ones are dropped, and the grid continues from there.
  return start + ((now - start) / period) * period;
}

Library::Library(std::string musicDir)
    : musicDir_(std::move(musicDir)),
      snapshot_(std::make_shared<const Snapshot>()),
      lastAsked_(std::chrono::steady_clock::now() - kAskedScanGap) {}

Library::~Library() = default;

std::shared_ptr<const Snapshot> Library::current() const {
  libraryLock_.lock_shared();
  std::shared_ptr<const Snapshot> snap = snapshot_;
  libraryLock_.unlock_shared();
  return snap;
}

void Library::install(std::shared_ptr<const Snapshot> snapshot) {
  if (snapshot == nullptr) snapshot = std::make_shared<const Snapshot>();
  libraryLock_.lock();
  snapshot_.swap(snapshot);
  libraryLock_.unlock();
  // `snapshot` now holds the previous index; it is released here, outside the
  // lock, unless a reader still holds it.
}

uint64_t Library::requestScan() {
  uint64_t serving;
  {
    std::lock_guard<std::mutex> hold(askMu_);
    asked_ = true;
    serving = started_ + 1;
  }
  askCv_.notify_one();
  return serving;
}

uint64_t Library::scanCount() const {
  std::lock_guard<std::mutex> hold(askMu_);
  return ended_;
}

uint64_t Library::waitForScans(uint64_t count, std::chrono::steady_clock::duration timeout) const {
  std::unique_lock<std::mutex> hold(askMu_);
  endCv_.wait_for(hold, timeout, [&] { return ended_ >= count; });
  return ended_;
}

void Library::scan() {
  std::lock_guard<std::mutex> hold(scanMu_);
  scanHeld();
}

void Library::scanHeld() {
  {
    // Whatever asked for a scan before this one starts is served by it.
    std::lock_guard<std::mutex> ask(askMu_);
    ++started_;
    asked_ = false;
  }
  // An incomplete walk leaves the previous index in service until the next tick.
  // The installed snapshot is held here throughout, so its tracks stay valid while
  // the new one takes them over, whatever happens to the scan.
  std::shared_ptr<const Snapshot> previous = current();
  const bool first = !scanned_;
  scanned_ = true;
  bool changed = false;
  // The same files give back the installed snapshot itself: nothing to install.
  if (auto snapshot = buildSnapshot(musicDir_, previous, processorCount()); snapshot && snapshot != previous) {
    changed = true;
    install(std::move(snapshot));
  }
  // Unless a reader still holds it, the previous index goes here, and with it the
  // stores no longer used. The scan's large buffers were pages and are gone too;
  // what the C library's heap still keeps is asked back only when the index
  // changed: that takes the lock of every heap in turn, and a rescan, running at
  // the lowest priority, could be held up while it has one, holding up requests.
  previous.reset();
  if (first || changed) returnFreeMemory();
  {
    std::lock_guard<std::mutex> ask(askMu_);
    ++ended_;
  }
  endCv_.notify_all();
}

void Library::rescanLoop() {
  lowerThreadPriority();
  const auto start = std::chrono::steady_clock::now();
  auto deadline = start + kRescanPeriod;
  for (;;) {
    bool asked = false;
    uint64_t started = 0;
    {
      std::unique_lock<std::mutex> hold(askMu_);
      for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (asked_ && now >= lastAsked_ + kAskedScanGap) {
          asked = true;
          lastAsked_ = now;
          started = started_;
          break;
        }
        askCv_.wait_until(hold, asked_ ? std::min(deadline, lastAsked_ + kAskedScanGap) : deadline);
      }
    }
    {
      std::lock_guard<std::mutex> hold(scanMu_);
      // A scan that started while this one waited for its turn (another caller's)
      // served the requests made before it.
      bool served = false;
      if (asked) {
        std::lock_guard<std::mutex> ask(askMu_);
        served = started_ != started && !asked_;
      }
      if (!served) scanHeld();
    }
    // A scan asked for leaves the grid as it is.
    if (!asked) deadline = nextScanDeadline(start, kRescanPeriod, deadline, std::chrono::steady_clock::now());
  }
}

void Library::startRescanLoop() {
  // pthread_create rather than std::thread: a failure to start comes back as a
  // value instead of an exception. Without the thread the first index stays.
  pthread_t thread;
  auto run = [](void* self) -> void* { static_cast<Library*>(self)->rescanLoop(); };
  if (pthread_create(&thread, nullptr, run, this) == 0) pthread_detach(thread);
}

}  // namespace lyravale::library
