#include "pc-library/subsonic/transcode.h"

#include <algorithm>
#include <charconv>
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

// The output of ffmpeg read on a thread of its own into a bounded buffer, which
// the server empties as the client takes it. The process is ended and waited for
// when the source goes (the client left or the body was sent), and when it has
// written nothing for kIdle.
class TranscodeSource final : public web::BodySource {
 public:
  static constexpr std::size_t kBufferLimit = 1 << 20;
  static constexpr std::size_t kReadPiece = 64 << 10;
  static constexpr std::chrono::seconds kIdle{20};

  TranscodeSource(std::unique_ptr<media::Process> process, std::optional<int64_t> length,
                  std::shared_ptr<void> slot)
      : process_(std::move(process)), length_(length), slot_(std::move(slot)), lastByte_(Clock::now()) {
    reader_ = std::thread([this] { readAll(); });
  }

  ~TranscodeSource() override {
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
    if (Clock::now() - lastByte_ > kIdle) {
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
      if (!filled_.wait_for(hold, kIdle, [this] { return !buffer_.empty() || ended_; })) {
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
  void readAll() {
    std::string piece(kReadPiece, '\0');
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(mu_);
        room_.wait(hold, [this] { return stop_ || buffer_.size() < kBufferLimit; });
        if (stop_) break;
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
    // The end: the program is waited for, and what it said about a failure kept.
    process_->kill();
    std::function<void()> wake;
    {
      std::lock_guard<std::mutex> hold(mu_);
      ended_ = true;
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
  std::shared_ptr<void> slot_;  // released with the source
  std::thread reader_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable filled_, room_;
  std::string buffer_;
  int64_t sent_ = 0;
  bool ended_ = false;  // the output ended; nothing more comes into buffer_
  bool failed_ = false;
  bool stop_ = false;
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

struct Transcoder::Slots {
  std::mutex mu;
  std::condition_variable freed;
  unsigned running = 0;  // Guarded by mu, as waiting.
  unsigned waiting = 0;
};

Transcoder::Transcoder(std::string ffmpeg, unsigned slots, std::chrono::milliseconds patience)
    : ffmpeg_(std::move(ffmpeg)),
      slots_(slots > 0 ? slots : std::max(1u, std::thread::hardware_concurrency() / 2)),
      patience_(patience),
      state_(std::make_shared<Slots>()) {}

unsigned Transcoder::running() const {
  std::lock_guard<std::mutex> hold(state_->mu);
  return state_->running;
}

Transcoder::Started Transcoder::start(const TranscodePlan& plan, const std::string& absolutePath) {
  if (!available()) return {nullptr, ssError{kGenericError, "transcoding is not available"}};
  {
    std::unique_lock<std::mutex> hold(state_->mu);
    // A request that waits holds a server thread; no more wait than can run, so
    // most threads stay free for other connections.
    if (state_->running >= slots_ && state_->waiting >= slots_) {
      return {nullptr, ssError{kGenericError, "too many transcodes at once: try again in a moment"}};
    }
    ++state_->waiting;
    const bool got = state_->freed.wait_for(hold, patience_, [&] { return state_->running < slots_; });
    --state_->waiting;
    if (!got) return {nullptr, ssError{kGenericError, "too many transcodes at once: try again in a moment"}};
    ++state_->running;
  }
  // The slot goes back when the source (or this failed start) lets go of it.
  std::shared_ptr<void> slot(nullptr, [state = state_](void*) {
    {
      std::lock_guard<std::mutex> hold(state->mu);
      --state->running;
    }
    state->freed.notify_one();
  });
  media::Started started = media::startProcess(ffmpeg_, ffmpegArgs(plan, absolutePath));
  if (!started.process) return {nullptr, ssError{kGenericError, "cannot start ffmpeg: " + started.error}};
  return {std::make_unique<TranscodeSource>(std::move(started.process), plan.length, std::move(slot)), std::nullopt};
}

std::unique_ptr<web::BodySource> headOnlySource() { return std::make_unique<HeadOnlySource>(); }

}  // namespace lyravale::subsonic
