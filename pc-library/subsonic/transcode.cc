#include "pc-library/subsonic/transcode.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <list>
#include <thread>

#include "pc-library/media/process.h"

namespace lyravale::subsonic {
namespace {

using Clock = std::chrono::steady_clock;

// A whole non-negative number of at most nine digits, or nullopt.
std::optional<int64_t> wholeNumber(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

ssError badNumber(std::string_view name, std::string_view value, std::string_view unit) {
  return ssError{kGenericError, std::string(name) + " \"" + std::string(value.substr(0, 40)) +
                                    "\" is not a whole number of " + std::string(unit)};
}

}  // namespace

// The count of transcodes against the processors, and the stalled ones apart.
// Each transcode has one Place here, kept by its source; only the source's own
// reader thread moves it from one state to another.
struct Transcoder::Slots {
  enum class State { Running, Stalled, Resuming, Done };
  struct Place {
    State state = State::Running;  // Guarded by Slots::mu, as stopping.
    bool stopping = false;         // its source is going: a wait for a slot ends
    // Set (under Slots::mu) when it must end to make room for a newer stalled
    // one; `wake`, the source's own condition, is told then.
    std::atomic<bool> evicted{false};
    std::condition_variable* wake = nullptr;
  };

  Slots(unsigned cap, unsigned stalledCap, std::chrono::milliseconds stallAfter, std::chrono::milliseconds stalledEnd)
      : cap(cap), stalledCap(stalledCap), stallAfter(stallAfter), stalledEnd(stalledEnd) {}

  const unsigned cap, stalledCap;
  const std::chrono::milliseconds stallAfter, stalledEnd;

  std::mutex mu;
  std::condition_variable freed;  // running went down, or a resuming one gave up
  unsigned running = 0;           // Guarded by mu, as everything below.
  unsigned waiting = 0;           // requests waiting for a slot
  unsigned resuming = 0;          // stalled ones that may run again, waiting for a slot
  std::list<Place*> stalled;      // oldest first

  // `p` leaves the count: its program waits on a full pipe. When that makes more
  // stalled ones than the limit, the one stalled longest is told to end.
  void stall(Place& p) {
    {
      std::lock_guard<std::mutex> hold(mu);
      --running;
      p.state = State::Stalled;
      p.evicted = false;
      stalled.push_back(&p);
      std::size_t kept = 0;
      for (Place* q : stalled) kept += q->evicted ? 0 : 1;
      if (kept > stalledCap) {
        for (Place* q : stalled) {
          if (q->evicted) continue;
          q->evicted = true;
          q->wake->notify_all();
          break;
        }
      }
    }
    freed.notify_all();
  }

  // `p` is stalled no more. With `resume`, it waits for a slot, ahead of new
  // requests, and returns true once it has one; false when it does not resume
  // or its source goes meanwhile.
  bool unstall(Place& p, bool resume) {
    std::unique_lock<std::mutex> hold(mu);
    stalled.remove(&p);
    if (!resume || p.stopping) {
      p.state = State::Done;
      return false;
    }
    p.state = State::Resuming;
    ++resuming;
    freed.wait(hold, [&] { return running < cap || p.stopping; });
    --resuming;
    if (p.stopping) {
      p.state = State::Done;
      hold.unlock();
      freed.notify_all();  // new requests may go ahead now
      return false;
    }
    ++running;
    p.state = State::Running;
    return true;
  }

  // The program of `p` has ended: whatever it held goes back.
  void done(Place& p) {
    {
      std::lock_guard<std::mutex> hold(mu);
      if (p.state == State::Running) --running;
      if (p.state == State::Stalled) stalled.remove(&p);
      p.state = State::Done;
    }
    freed.notify_all();
  }

  // The source of `p` goes: a wait of its reader for a slot ends.
  void stop(Place& p) {
    {
      std::lock_guard<std::mutex> hold(mu);
      p.stopping = true;
    }
    freed.notify_all();
  }
};

namespace {

// The output of ffmpeg read on a thread of its own into a bounded buffer, which
// the server empties as the client takes it. The process is ended and waited for
// when the source goes (the client left or the body was sent), when it has
// written nothing for kIdle while it could, and when it has been stalled (its
// buffer full and untouched) for the stalled end or must make room for a newer
// stalled one; the body is then cut short.
class TranscodeSource final : public web::BodySource {
 public:
  static constexpr std::size_t kBufferLimit = 1 << 20;
  static constexpr std::size_t kReadPiece = 64 << 10;
  static constexpr std::chrono::seconds kIdle{20};
  // How often a stalled one looks whether it must end, besides being told.
  static constexpr std::chrono::seconds kStallPoll{1};

  TranscodeSource(std::unique_ptr<media::Process> process, std::optional<int64_t> length,
                  std::shared_ptr<Transcoder::Slots> slots)
      : process_(std::move(process)), length_(length), slots_(std::move(slots)), lastByte_(Clock::now()) {
    place_.wake = &room_;
    reader_ = std::thread([this] { readAll(); });
  }

  ~TranscodeSource() override {
    slots_->stop(place_);
    {
      std::lock_guard<std::mutex> hold(mu_);
      stop_ = true;
    }
    room_.notify_all();
    process_->kill();
    reader_.join();
  }

  bool waits() const override { return true; }

  bool ready() override {
    std::unique_lock<std::mutex> hold(mu_);
    if (!buffer_.empty() || ended_) return true;
    if (!waitingForSlot_ && Clock::now() - lastByte_ > kIdle) {
      // A program that stalls ends, and so does its body.
      hold.unlock();
      process_->kill();
    }
    return false;
  }

  void whenReady(std::function<void()> wake) override {
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (buffer_.empty() && !ended_) {
        wake_ = std::move(wake);
        return;
      }
    }
    wake();
  }

  bool failed() const override {
    std::lock_guard<std::mutex> hold(mu_);
    return failed_;
  }

  bool next(std::string& out, std::size_t want) override {
    std::unique_lock<std::mutex> hold(mu_);
    while (buffer_.empty() && !ended_) {
      if (!filled_.wait_for(hold, kIdle, [this] { return !buffer_.empty() || ended_; }) && !waitingForSlot_) {
        hold.unlock();
        process_->kill();
        hold.lock();
      }
    }
    std::size_t take = std::min(want, buffer_.size());
    if (length_) take = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(take), *length_ - sent_));
    out.append(buffer_, 0, take);
    buffer_.erase(0, take);
    sent_ += static_cast<int64_t>(take);
    const bool hadRoom = buffer_.size() + take >= kBufferLimit;
    if (length_ && sent_ < *length_ && ended_ && buffer_.empty()) {
      if (sent_ == 0 || failed_) {
        // Nothing came, or the program failed: zeros would pass for audio.
        failed_ = true;
        hold.unlock();
        room_.notify_all();
        return true;
      }
      // The estimate was long: the rest is zero bytes, which players skip.
      const std::size_t pad = static_cast<std::size_t>(std::min<int64_t>(*length_ - sent_, int64_t(want)));
      out.append(pad, '\0');
      sent_ += static_cast<int64_t>(pad);
    }
    const bool done = length_ ? sent_ >= *length_ : (ended_ && buffer_.empty());
    if (done && length_) {
      // The estimate was short (or exact): what is left is not sent, and the
      // program need not go on.
      stop_ = true;
    }
    hold.unlock();
    if (hadRoom || done) room_.notify_all();
    if (done && length_) process_->kill();
    return done;
  }

 private:
  // Waits for room in the buffer. A buffer full and untouched for the stall time
  // makes the transcode stalled until the client takes from it again (then it
  // waits for a slot), it has been stalled for the stalled end, or it is told to
  // make room. Returns false when the source stops, or when it ended stalled
  // (`endedStalled`).
  bool awaitRoom(std::unique_lock<std::mutex>& hold, bool& endedStalled) {
    const auto room = [this] { return stop_ || buffer_.size() < kBufferLimit; };
    if (room_.wait_for(hold, slots_->stallAfter, room)) return !stop_;
    hold.unlock();
    slots_->stall(place_);
    hold.lock();
    const Clock::time_point end = Clock::now() + slots_->stalledEnd;
    while (!room() && !place_.evicted && Clock::now() < end) {
      room_.wait_until(hold, std::min(end, Clock::now() + kStallPoll));
    }
    const bool resume = room() && !stop_;
    endedStalled = !room();
    waitingForSlot_ = resume;
    hold.unlock();
    const bool running = slots_->unstall(place_, resume);
    hold.lock();
    waitingForSlot_ = false;
    lastByte_ = Clock::now();
    return running && !stop_;
  }

  void readAll() {
    std::string piece(kReadPiece, '\0');
    bool endedStalled = false;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(mu_);
        if (!awaitRoom(hold, endedStalled)) break;
      }
      const std::optional<std::size_t> n = process_->read(piece.data(), piece.size());
      std::function<void()> wake;
      {
        std::lock_guard<std::mutex> hold(mu_);
        if (!n || *n == 0) {
          if (!n) failed_ = true;
          break;
        }
        buffer_.append(piece, 0, *n);
        lastByte_ = Clock::now();
        wake = std::move(wake_);
        wake_ = nullptr;
      }
      filled_.notify_all();
      if (wake) wake();
    }
    // The end: the program is waited for, its slot given back, and what it said
    // about a failure kept.
    process_->kill();
    slots_->done(place_);
    std::function<void()> wake;
    {
      std::lock_guard<std::mutex> hold(mu_);
      ended_ = true;
      if (endedStalled) {
        // Ended for its client's long silence: what is buffered goes now, and
        // the body ends cut short whenever the client reads again.
        failed_ = true;
        std::string().swap(buffer_);
      }
      // A program that wrote nothing but complaints failed.
      if (received() == 0 && !process_->stderrTail().empty()) failed_ = true;
      wake = std::move(wake_);
      wake_ = nullptr;
    }
    filled_.notify_all();
    if (wake) wake();
  }

  int64_t received() const { return sent_ + static_cast<int64_t>(buffer_.size()); }

  std::unique_ptr<media::Process> process_;
  const std::optional<int64_t> length_;
  const std::shared_ptr<Transcoder::Slots> slots_;
  Transcoder::Slots::Place place_;
  std::thread reader_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable filled_, room_;
  std::string buffer_;
  int64_t sent_ = 0;
  bool ended_ = false;  // the output ended; nothing more comes into buffer_
  bool failed_ = false;
  bool stop_ = false;
  bool waitingForSlot_ = false;  // stalled no more, waiting to run again: not idle
  Clock::time_point lastByte_;
  std::function<void()> wake_;
};

class HeadOnlySource final : public web::BodySource {
 public:
  bool next(std::string&, std::size_t) override { return true; }
  bool waits() const override { return true; }
  bool ready() override { return false; }
  void whenReady(std::function<void()>) override {}
};

}  // namespace

std::variant<TranscodePlan, ssError> planTranscode(const TranscodeAsk& ask, const FileAudio& file,
                                                   bool canTranscode) {
  TranscodePlan plan;
  if (!canTranscode || ask.format == "raw") return plan;
  std::optional<int64_t> maxRate;
  if (!ask.maxBitRate.empty()) {
    maxRate = wholeNumber(ask.maxBitRate);
    if (!maxRate) return badNumber("maxBitRate", ask.maxBitRate, "kbit/s");
    if (*maxRate == 0) maxRate.reset();  // 0 means no limit
  }
  if (ask.format.empty()) {
    // A file of unknown bit rate (not read yet, or not audio that could be read)
    // goes as stored: nothing says it is over the limit.
    if (!maxRate || file.bitRateKbps == 0 || *maxRate >= file.bitRateKbps) return plan;
    plan.codec = Codec::Mp3;
  } else if (ask.format == "mp3") {
    plan.codec = Codec::Mp3;
  } else if (ask.format == "opus") {
    plan.codec = Codec::Opus;
  } else if (ask.format == "aac") {
    plan.codec = Codec::Aac;
  } else {
    return ssError{kGenericError, "format \"" + std::string(ask.format.substr(0, 40)) +
                                      "\" is not offered: use raw, mp3, opus or aac"};
  }
  plan.kbps = maxRate ? static_cast<int>(std::clamp<int64_t>(*maxRate, kMinKbps, kMaxKbps)) : kDefaultKbps;
  if (!ask.timeOffset.empty()) {
    const std::optional<int64_t> offset = wholeNumber(ask.timeOffset);
    if (!offset) return badNumber("timeOffset", ask.timeOffset, "seconds");
    plan.offsetSeconds = *offset;
  }
  const int64_t remainingMs = int64_t(file.durationMs) - plan.offsetSeconds * 1000;
  if (file.durationMs > 0 && remainingMs <= 0) {
    return ssError{kGenericError, "timeOffset " + std::to_string(plan.offsetSeconds) +
                                      " is at or past the end of the song (" +
                                      std::to_string(file.durationMs / 1000) + " s)"};
  }
  // kbit/s times milliseconds is bits; a byte is eight of them.
  if (ask.estimateLength && file.durationMs > 0) plan.length = remainingMs * plan.kbps / 8;
  return plan;
}

std::string_view mimeOf(Codec codec) {
  switch (codec) {
    case Codec::Mp3: return "audio/mpeg";
    case Codec::Opus: return "audio/ogg";
    case Codec::Aac: return "audio/aac";
    case Codec::Raw: break;
  }
  return {};
}

std::vector<std::string> ffmpegArgs(const TranscodePlan& plan, const std::string& absolutePath) {
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error"};
  if (plan.offsetSeconds > 0) {
    args.push_back("-ss");
    args.push_back(std::to_string(plan.offsetSeconds));
  }
  args.push_back("-i");
  args.push_back("file:" + absolutePath);
  // The first audio stream alone: no cover picture, no tags.
  for (const char* a : {"-map", "0:a:0", "-map_metadata", "-1", "-vn", "-sn", "-dn"}) args.push_back(a);
  const std::string rate = std::to_string(plan.kbps) + "k";
  switch (plan.codec) {
    case Codec::Mp3:
      for (const char* a : {"-c:a", "libmp3lame", "-b:a"}) args.push_back(a);
      args.push_back(rate);
      for (const char* a : {"-write_xing", "0", "-id3v2_version", "0", "-f", "mp3"}) args.push_back(a);
      break;
    case Codec::Opus:
      for (const char* a : {"-c:a", "libopus", "-b:a"}) args.push_back(a);
      args.push_back(rate);
      for (const char* a : {"-f", "ogg"}) args.push_back(a);
      break;
    case Codec::Aac:
    case Codec::Raw:
      for (const char* a : {"-c:a", "aac", "-b:a"}) args.push_back(a);
      args.push_back(rate);
      for (const char* a : {"-f", "adts"}) args.push_back(a);
      break;
  }
  // Written in ffmpeg's 32 KiB blocks rather than a pipe write per packet (a few
  // hundred bytes of MP3): each write wakes the server and becomes one chunk.
  for (const char* a : {"-flush_packets", "0", "-"}) args.push_back(a);
  return args;
}

namespace {

TranscodeOptions withDefaults(TranscodeOptions options) {
  if (options.slots == 0) options.slots = std::max(1u, std::thread::hardware_concurrency() / 2);
  if (options.stalledLimit == 0) options.stalledLimit = std::max(4u, 2 * options.slots);
  if (!options.startProgram) options.startProgram = media::startProcess;
  return options;
}

TranscodeOptions slotsAndPatience(unsigned slots, std::chrono::milliseconds patience) {
  TranscodeOptions options;
  options.slots = slots;
  options.patience = patience;
  return options;
}

}  // namespace

Transcoder::Transcoder(std::string ffmpeg, unsigned slots, std::chrono::milliseconds patience)
    : Transcoder(std::move(ffmpeg), slotsAndPatience(slots, patience)) {}

Transcoder::Transcoder(std::string ffmpeg, TranscodeOptions options)
    : ffmpeg_(std::move(ffmpeg)),
      options_(withDefaults(std::move(options))),
      state_(std::make_shared<Slots>(options_.slots, options_.stalledLimit, options_.stallAfter,
                                     options_.stalledEnd)) {}

unsigned Transcoder::running() const {
  std::lock_guard<std::mutex> hold(state_->mu);
  return state_->running;
}

unsigned Transcoder::stalled() const {
  std::lock_guard<std::mutex> hold(state_->mu);
  return static_cast<unsigned>(state_->stalled.size());
}

Transcoder::Started Transcoder::start(const TranscodePlan& plan, const std::string& absolutePath) {
  if (!available()) return {nullptr, ssError{kGenericError, "transcoding is not available"}};
  {
    std::unique_lock<std::mutex> hold(state_->mu);
    // A request that waits holds a server thread; no more wait than can run, so
    // most threads stay free for other connections.
    const unsigned cap = state_->cap;
    if (state_->running >= cap && state_->waiting >= cap) {
      return {nullptr, ssError{kGenericError, "too many transcodes at once: try again in a moment"}};
    }
    ++state_->waiting;
    const bool got = state_->freed.wait_for(hold, options_.patience,
                                            [&] { return state_->running < cap && state_->resuming == 0; });
    --state_->waiting;
    if (!got) return {nullptr, ssError{kGenericError, "too many transcodes at once: try again in a moment"}};
    ++state_->running;
  }
  media::Started started = options_.startProgram(ffmpeg_, ffmpegArgs(plan, absolutePath));
  if (!started.process) {
    {
      std::lock_guard<std::mutex> hold(state_->mu);
      --state_->running;
    }
    state_->freed.notify_all();
    return {nullptr, ssError{kGenericError, "cannot start ffmpeg: " + started.error}};
  }
  return {std::make_unique<TranscodeSource>(std::move(started.process), plan.length, state_), std::nullopt};
}

std::unique_ptr<web::BodySource> headOnlySource() { return std::make_unique<HeadOnlySource>(); }

}  // namespace lyravale::subsonic
