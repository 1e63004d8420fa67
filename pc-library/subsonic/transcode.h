// Transcoding for the compatible mode's `stream`: which format and bit rate a
// request gets (a pure decision, planTranscode), the ffmpeg argument vector for
// it (ffmpegArgs), and a Transcoder that runs ffmpeg through the process seam,
// at most a few that can run at once (those whose client stopped reading are
// counted apart), and hands its output to the server as a body source that
// never blocks the server's threads.
//
// planTranscode and ffmpegArgs are pure and thread-safe. A Transcoder is built
// once at start-up and then used from any number of threads; its sources may
// outlive it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pc-library/media/process.h"
#include "pc-library/subsonic/args.h"
#include "pc-library/web/http.h"

namespace lyravale::subsonic {

enum class Codec { Raw, Mp3, Opus, Aac };

// What a request asks for: the texts of its parameters, empty when absent.
struct TranscodeAsk {
  std::string_view format;
  std::string_view maxBitRate;
  std::string_view timeOffset;
  bool estimateLength = false;  // estimateContentLength=true
};

// What the media pass knows of the file; 0 when not known.
struct FileAudio {
  uint32_t bitRateKbps = 0;
  uint32_t durationMs = 0;
};

// How the file is sent. Raw: as stored, with ranges; the other fields do not count.
struct TranscodePlan {
  Codec codec = Codec::Raw;
  int kbps = 0;               // the target bit rate, 32 to 320
  int64_t offsetSeconds = 0;  // where the output starts in the file
  // The exact body length to announce and meet: with estimateLength and a known
  // duration, the duration after the offset at the target bit rate.
  std::optional<int64_t> length;
};

inline constexpr int kMinKbps = 32;
inline constexpr int kMaxKbps = 320;
inline constexpr int kDefaultKbps = 192;

// Decides how a file is sent. Without ffmpeg (`canTranscode` false) always raw.
// Raw for format "raw", and for no format with no maxBitRate (or 0), or with a
// file of unknown bit rate, or one at or above the file's bit rate. Else the format asked ("mp3", "opus" in Ogg,
// "aac" in ADTS), mp3 when only maxBitRate is given, at maxBitRate clamped to
// 32-320 or 192. Fails (error 0, naming the parameter) for another format, a
// maxBitRate or timeOffset that is not a whole non-negative number, and an
// offset at or past the end of a file of known duration.
[[nodiscard]] std::variant<TranscodePlan, ssError> planTranscode(const TranscodeAsk& ask, const FileAudio& file,
                                                                 bool canTranscode);

// The media type of a plan's output (audio/mpeg, audio/ogg, audio/aac); empty for raw.
std::string_view mimeOf(Codec codec);

// The arguments of ffmpeg (after the program name) that write the plan's output
// for the file at `absolutePath` to standard output. The path is given as
// "file:" + path after -i, so that no name is read as an option or a protocol.
std::vector<std::string> ffmpegArgs(const TranscodePlan& plan, const std::string& absolutePath);

// How a Transcoder shares the processors. A transcode whose client takes
// nothing while its buffer is full is stalled: its ffmpeg waits on a full pipe
// and uses no processor, so it leaves the count of those that may run.
struct TranscodeOptions {
  // Transcodes that may run at once; 0 means half the processors (at least one).
  unsigned slots = 0;
  // How long a request waits for one of them.
  std::chrono::milliseconds patience = std::chrono::seconds(2);
  // A full buffer that the client leaves untouched this long is stalled.
  std::chrono::milliseconds stallAfter = std::chrono::seconds(10);
  // A transcode stalled this long ends (a paused player has had time to resume).
  std::chrono::milliseconds stalledEnd = std::chrono::minutes(10);
  // Stalled transcodes at most; one more ends the one stalled longest. 0 means
  // twice the slots, at least 4.
  unsigned stalledLimit = 0;
  // Starts the program; empty means media::startProcess (tests put their own).
  std::function<media::Started(const std::string&, const std::vector<std::string>&)> startProgram;
};

// Runs ffmpeg for plans: at most `slots` that can run at once, and at most
// `stalledLimit` stalled ones besides.
class Transcoder {
 public:
  // `ffmpeg` is the program's path, empty when there is none. `slots` 0 means
  // half the processors (at least one).
  explicit Transcoder(std::string ffmpeg, unsigned slots = 0,
                      std::chrono::milliseconds patience = std::chrono::seconds(2));
  Transcoder(std::string ffmpeg, TranscodeOptions options);

  bool available() const { return !ffmpeg_.empty(); }
  unsigned slots() const { return options_.slots; }

  // The body of a plan that is not raw: starts ffmpeg (waiting up to the patience
  // for a free slot, blocking this thread) and returns a source of its output.
  // With a plan length, the source gives exactly that many bytes. Returns the
  // failure to tell (error 0) when no slot came free or ffmpeg could not start.
  // A stalled transcode gets a slot again before new ones once its client reads;
  // one ended while stalled gives a body cut short.
  struct Started {
    std::unique_ptr<web::BodySource> source;
    std::optional<ssError> error;
  };
  Started start(const TranscodePlan& plan, const std::string& absolutePath);

  // How many transcodes count against the slots now, and how many are stalled
  // (for tests).
  unsigned running() const;
  unsigned stalled() const;

  struct Slots;

 private:
  std::string ffmpeg_;
  TranscodeOptions options_;
  std::shared_ptr<Slots> state_;
};

// A source for the body of a reply to HEAD: it waits like a transcode's and
// never gives a byte, so that the reply's headers are those of a GET without
// anything started.
std::unique_ptr<web::BodySource> headOnlySource();

}  // namespace lyravale::subsonic
