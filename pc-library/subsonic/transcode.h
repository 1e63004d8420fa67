// Transcoding for the compatible mode's `stream`: which format and bit rate a
// request gets (a pure decision, planTranscode), the ffmpeg argument vector for
// it (ffmpegArgs), and a Transcoder that runs ffmpeg through the process seam,
// at most a few at once, and hands its output to the server as a body source
// that never blocks the server's threads.
//
// planTranscode and ffmpegArgs are pure and thread-safe. A Transcoder is built
// once at start-up and then used from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// Runs ffmpeg for plans, at most `slots` at once.
class Transcoder {
 public:
  // `ffmpeg` is the program's path, empty when there is none. `slots` 0 means
  // half the processors (at least one).
  explicit Transcoder(std::string ffmpeg, unsigned slots = 0,
                      std::chrono::milliseconds patience = std::chrono::seconds(2));

  bool available() const { return !ffmpeg_.empty(); }
  unsigned slots() const { return slots_; }

  // The body of a plan that is not raw: starts ffmpeg (waiting up to the patience
  // for a free slot, blocking this thread) and returns a source of its output.
  // With a plan length, the source gives exactly that many bytes. Returns the
  // failure to tell (error 0) when no slot came free or ffmpeg could not start.
  struct Started {
    std::unique_ptr<web::BodySource> source;
    std::optional<ssError> error;
  };
  Started start(const TranscodePlan& plan, const std::string& absolutePath);

  // How many transcodes run now (for tests).
  unsigned running() const;

  struct Slots;

 private:
  std::string ffmpeg_;
  unsigned slots_;
  std::chrono::milliseconds patience_;
  std::shared_ptr<Slots> state_;
};

// A source for the body of a reply to HEAD: it waits like a transcode's and
// never gives a byte, so that the reply's headers are those of a GET without
// anything started.
std::unique_ptr<web::BodySource> headOnlySource();

}  // namespace lyravale::subsonic
