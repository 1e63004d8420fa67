#include "pc-library/media/helper.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "pc-library/media/process.h"

namespace lyravale::media {
namespace {

using Clock = std::chrono::steady_clock;

// How often the watchdog looks at the helpers that are answering: a helper that
// takes memory fast gets little beyond its cap in this time.
constexpr std::chrono::milliseconds kWatchPeriod(25);

// Why a request got no reply.
enum class Failure { kNone, kCrashed, kTimedOut, kOverMemory, kUnavailable };

std::string_view failureText(Failure f) {
  switch (f) {
    case Failure::kCrashed: return "crashed";
    case Failure::kTimedOut: return "ran out of time";
    case Failure::kOverMemory: return "went over its memory cap";
    default: return "could not be started";
  }
}

struct Outcome {
  std::string reply;
  Failure failure = Failure::kNone;
};

// Helpers of one kind: `slots` of them, each started when first needed and
// started anew after a failure. One watchdog thread ends a helper whose request
// runs past its time or whose resident memory passes the cap.
class Pool {
 public:
  Pool(std::string program, unsigned slots, std::size_t residentCap, bool lowPriority)
      : program_(std::move(program)), slots_(slots), residentCap_(residentCap), lowPriority_(lowPriority) {}
  ~Pool() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }

  Outcome call(std::string_view request, Clock::duration limit) {
    Slot* slot = acquire(limit);
    Outcome out;
    if (slot->process == nullptr) {
      ProcessOptions options;
      options.pipeInput = true;
      options.memoryLimit = kHelperSystemCap;
      std::vector<std::string> args = {std::string(kHelperRole), std::to_string(kHelperSystemCap)};
      if (lowPriority_) args.emplace_back(kHelperLowPriority);
      Started started = startProcessWith(program_, args, options);
      std::lock_guard<std::mutex> hold(mu_);
      slot->process = std::move(started.process);
    }
    if (slot->process == nullptr) {
      out.failure = Failure::kUnavailable;
    } else if (!exchange(*slot->process, request, out.reply)) {
      out.failure = Failure::kCrashed;
    }
    std::unique_ptr<Process> ended;
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (out.failure == Failure::kCrashed && slot->why != Failure::kNone) out.failure = slot->why;
      if (out.failure != Failure::kNone) {
        ended = std::move(slot->process);
        out.reply.clear();
      }
      slot->busy = false;
      slot->why = Failure::kNone;
    }
    free_.notify_one();
    ended.reset();  // ends the program and waits for it, outside the lock
    return out;
  }

  // Ends the helpers that are not answering a request now.
  void closeIdle() {
    std::vector<std::unique_ptr<Process>> idle;
    {
      std::lock_guard<std::mutex> hold(mu_);
      for (Slot& s : slotList_) {
        if (!s.busy && s.process) idle.push_back(std::move(s.process));
      }
    }
  }

 private:
  struct Slot {
    std::unique_ptr<Process> process;  // Guarded by mu_ when replaced; used by the caller holding the slot.
    bool busy = false;
    Clock::time_point deadline;
    Failure why = Failure::kNone;  // set by the watchdog when it ended the helper
  };

  Slot* acquire(Clock::duration limit) {
    std::unique_lock<std::mutex> hold(mu_);
    if (slotList_.empty()) {
      slotList_.resize(slots_);
      watchdog_ = std::thread([this] { watch(); });
    }
    for (;;) {
      for (Slot& s : slotList_) {
        if (s.busy) continue;
        s.busy = true;
        s.why = Failure::kNone;
        s.deadline = Clock::now() + limit;
        return &s;
      }
      free_.wait(hold);
    }
  }

  // Writes one framed request and reads one framed reply.
  static bool exchange(Process& p, std::string_view request, std::string& reply) {
    const auto n = static_cast<uint32_t>(request.size());
    const char head[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 24)};
    if (!p.write(head, sizeof head) || !p.write(request.data(), request.size())) return false;
    unsigned char len[4];
    if (!readExactly(p, reinterpret_cast<char*>(len), sizeof len)) return false;
    const uint32_t m = static_cast<uint32_t>(len[0]) | static_cast<uint32_t>(len[1]) << 8 |
                       static_cast<uint32_t>(len[2]) << 16 | static_cast<uint32_t>(len[3]) << 24;
    if (m > kMaxHelperMessage) return false;
    reply.resize(m);
    return readExactly(p, reply.data(), m);
  }

  static bool readExactly(Process& p, char* buffer, std::size_t size) {
    while (size > 0) {
      const std::optional<std::size_t> n = p.read(buffer, size);
      if (!n || *n == 0) return false;
      buffer += *n;
      size -= *n;
    }
    return true;
  }

  void watch() {
    std::unique_lock<std::mutex> hold(mu_);
    while (!stop_) {
      wake_.wait_for(hold, kWatchPeriod);
      const Clock::time_point now = Clock::now();
      for (Slot& s : slotList_) {
        if (!s.busy || s.process == nullptr || s.why != Failure::kNone) continue;
        const std::optional<std::size_t> resident = s.process->residentBytes();
        if (now >= s.deadline) {
          s.why = Failure::kTimedOut;
        } else if (resident && *resident > residentCap_) {
          s.why = Failure::kOverMemory;
        } else {
          continue;
        }
        s.process->kill();
      }
    }
  }

  const std::string program_;
  const unsigned slots_;
  const std::size_t residentCap_;
  const bool lowPriority_;
  std::mutex mu_;
  std::condition_variable free_, wake_;
  std::vector<Slot> slotList_;  // Guarded by mu_ (made at the first call, never resized after).
  bool stop_ = false;           // Guarded by mu_.
  std::thread watchdog_;
};

class InProcess final : public MediaHelper {
 public:
  std::optional<MediaInfo> read(const std::string& path, const ReadOptions& options, Lane) override {
    ReadRequest r;
    r.path = path;
    r.options = options;
    std::optional<std::optional<MediaInfo>> got = decodeReadReply(answerRequest(encodeRead(r, false)));
    return got ? std::move(*got) : std::nullopt;
  }
  std::vector<ScaledPicture> scale(std::string_view bytes, const std::vector<int>& sizes, const std::string&,
                                   const std::optional<FileStat>&) override {
    auto got = decodeScaleReply(answerRequest(encodeScale(ScaleRequest{bytes, sizes})), sizes.size());
    return got ? std::move(*got) : std::vector<ScaledPicture>();
  }
};

class Helpers final : public MediaHelper {
 public:
  Helpers(std::string program, unsigned passThreads, std::function<void(std::string_view)> log)
      : pass_(program, std::max(1u, passThreads), kReaderResidentCap, true),
        reads_(program, 2, kReaderResidentCap, false),
        pictures_(program, 2, kPictureResidentCap, false),
        log_(std::move(log)) {}

  std::optional<MediaInfo> read(const std::string& path, const ReadOptions& options, Lane lane) override {
    const std::optional<FileStat> stat = statFile(path);
    if (stat && isUnreadable(path, *stat)) return std::nullopt;
    ReadRequest r;
    r.path = path;
    r.options = options;
    const Outcome out = (lane == Lane::kPass ? pass_ : reads_).call(encodeRead(r, false), kReadTimeLimit);
    if (out.failure != Failure::kNone) {
      failed(path, stat, out.failure);
      return std::nullopt;
    }
    std::optional<std::optional<MediaInfo>> got = decodeReadReply(out.reply);
    return got ? std::move(*got) : std::nullopt;
  }

  std::vector<Read> readMany(const std::vector<std::string>& paths, const ReadOptions& options, Lane lane) override {
    std::vector<Read> out(paths.size());
    std::vector<std::string> batch;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::optional<FileStat> stat = statFile(paths[i]);
      if (stat && isUnreadable(paths[i], *stat)) continue;
      batch.push_back(paths[i]);
      at.push_back(i);
    }
    for (std::size_t from = 0; from < batch.size(); from += kMaxReadMany) {
      const std::size_t n = std::min(kMaxReadMany, batch.size() - from);
      const std::vector<std::string> part(batch.begin() + static_cast<std::ptrdiff_t>(from),
                                          batch.begin() + static_cast<std::ptrdiff_t>(from + n));
      const Outcome reply = (lane == Lane::kPass ? pass_ : reads_)
                                .call(encodeReadMany(part, options), kReadTimeLimit);
      std::optional<std::vector<std::optional<MediaInfo>>> got;
      if (reply.failure == Failure::kNone) got = decodeReadManyReply(reply.reply, n);
      for (std::size_t k = 0; k < n; ++k) {
        Read& r = out[at[from + k]];
        if (reply.failure == Failure::kUnavailable) {
          r.retry = true;
        } else if (got) {
          r.info = std::move((*got)[k]);
        } else {
          // A batch that ended its helper: each file once more alone.
          r.info = read(part[k], options, lane);
        }
      }
    }
    return out;
  }

  std::vector<ScaledPicture> scale(std::string_view bytes, const std::vector<int>& sizes, const std::string& source,
                                   const std::optional<FileStat>& stat) override {
    if (stat && isUnreadable(source, *stat)) return {};
    std::string request = encodeScale(ScaleRequest{bytes, sizes});
    const Outcome out = pictures_.call(request, kScaleTimeLimit);
    std::string().swap(request);
    if (out.failure != Failure::kNone) {
      failed(source, stat, out.failure);
      return {};
    }
    auto got = decodeScaleReply(out.reply, sizes.size());
    return got ? std::move(*got) : std::vector<ScaledPicture>();
  }

  void passDone() override { pass_.closeIdle(); }

 private:
  // A file's entry in the list of unreadable files: its path, size and time.
  static std::string entry(const std::string& path, const FileStat& stat) {
    return path + '\0' + std::to_string(stat.size) + '\0' + std::to_string(stat.modifiedNs);
  }

  bool isUnreadable(const std::string& path, const FileStat& stat) {
    std::lock_guard<std::mutex> hold(mu_);
    return unreadable_.count(entry(path, stat)) != 0;
  }

  void failed(const std::string& path, const std::optional<FileStat>& stat, Failure why) {
    if (why == Failure::kUnavailable) return;  // no helper: nothing is known of the file
    bool log = false;
    {
      std::lock_guard<std::mutex> hold(mu_);
      // Bounded: a library of thousands of such files forgets the oldest all at
      // once, and their next read is only one more helper started.
      if (unreadable_.size() >= kMaxUnreadable) unreadable_.clear();
      if (stat) unreadable_.insert(entry(path, *stat));
      if (logged_.size() < kLoggedFailures && logged_.insert(path).second) log = true;
    }
    if (log && log_) {
      log_("the media helper " + std::string(failureText(why)) + " on " + path +
           "; the file is taken as unreadable until it changes");
    }
  }

  static constexpr std::size_t kMaxUnreadable = 100000;

  Pool pass_, reads_, pictures_;
  std::function<void(std::string_view)> log_;
  std::mutex mu_;
  std::unordered_set<std::string> unreadable_;  // Guarded by mu_.
  std::unordered_set<std::string> logged_;      // Guarded by mu_.
};

}  // namespace

std::unique_ptr<MediaHelper> inProcessHelper() { return std::make_unique<InProcess>(); }

std::unique_ptr<MediaHelper> processHelper(std::string program, unsigned passThreads,
                                           std::function<void(std::string_view)> log) {
  return std::make_unique<Helpers>(std::move(program), passThreads, std::move(log));
}

}  // namespace lyravale::media
