// The media helper: reading tags and audio properties and decoding pictures,
// done in processes of their own (this program started in its helper role) so
// that a file that crashes a library, takes all the memory or never finishes
// ends only a helper. The server talks to helpers through this file alone; the
// helper's side is helper_serve.cc.
//
// processHelper() keeps three small pools of single-threaded helpers: one per
// media pass thread, two for the reads a request needs (an embedded picture,
// embedded lyrics) and two for picture decodes, so at most two decodes run at
// once across the server. Each helper's memory is capped by the system
// (RLIMIT_AS, or a Windows job's process memory limit) and watched from here
// (its resident size); each request has a time limit. A helper that crashes,
// goes over its cap or its time is ended and a fresh one started for the next
// request; the file is taken as unreadable until its size or modification time
// changes, and the first kLoggedFailures such files are logged once each.
//
// Every member function is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pc-library/media/files.h"
#include "pc-library/media/helper_protocol.h"
#include "pc-library/media/media.h"

namespace lyravale::media {

// The first argument that starts this program as a media helper; what follows it
// is the memory cap in bytes, then kHelperLowPriority for a helper of the pass.
// Not listed among the options.
inline constexpr std::string_view kHelperRole = "--media-helper";
inline constexpr std::string_view kHelperLowPriority = "low";

// A helper's resident memory above which it is ended: a reader of tags needs
// little (a picture of kMaxPictureBytes copied a few times at most); a picture
// decoder holds a large picture's planes and, while decoding a progressive JPEG,
// its coefficients. The system's cap on what a helper may allocate (address
// space, or committed memory on Windows) is larger, since a decoder reserves
// more than it touches.
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow memory, red zones and quarantine of freed blocks
// make a helper's resident size a few times what it is in a normal build.
inline constexpr std::size_t kResidentFactor = 3;
#else
inline constexpr std::size_t kResidentFactor = 1;
#endif
inline constexpr std::size_t kReaderResidentCap = kResidentFactor * (256u << 20);
inline constexpr std::size_t kPictureResidentCap = kResidentFactor * (512u << 20);
inline constexpr std::size_t kHelperSystemCap = 768u << 20;

// How long one request may take before its helper is ended.
inline constexpr std::chrono::seconds kReadTimeLimit{10};
inline constexpr std::chrono::seconds kScaleTimeLimit{30};

// How many files that ended a helper are logged (each once).
inline constexpr std::size_t kLoggedFailures = 20;

// Who asks: the media pass, or a request thread.
enum class Lane { kPass, kRequest };

class MediaHelper {
 public:
  virtual ~MediaHelper() = default;

  // Reads the audio file at `path` as readMedia() does; only the first picture
  // carries its data. nullopt when it is not audio, and when it ended a helper
  // now or before without changing since.
  virtual std::optional<MediaInfo> read(const std::string& path, const ReadOptions& options, Lane lane) = 0;

  // One file's result of readMany().
  struct Read {
    std::optional<MediaInfo> info;
    bool retry = false;  // no helper could be started: nothing is known of the file yet
  };
  // The same for several files at once, one result each in order: fewer
  // exchanges with a helper for the pass. A batch that ends a helper is read
  // again file by file, so that only the file to blame is taken as unreadable.
  virtual std::vector<Read> readMany(const std::vector<std::string>& paths, const ReadOptions& options, Lane lane) {
    std::vector<Read> out;
    out.reserve(paths.size());
    for (const std::string& p : paths) out.push_back(Read{read(p, options, lane), false});
    return out;
  }

  // Decodes `bytes` once and scales them to each of `sizes` (as scalePicture's
  // `size`): one result per size. Empty when the decode ended a helper now or
  // before; `source` (the picture's file) and `stat` (its size and time) name it
  // for the log and the list of unreadable files.
  virtual std::vector<ScaledPicture> scale(std::string_view bytes, const std::vector<int>& sizes,
                                           const std::string& source, const std::optional<FileStat>& stat) = 0;

  // Called when a pass has finished: the pass's helpers may end until the next.
  virtual void passDone() {}
};

// Answers on the calling thread through answerRequest(), as a helper would but
// without a process: for tests, benchmarks and fuzz targets.
std::unique_ptr<MediaHelper> inProcessHelper();

// Helpers started as `program` (this program's executable) with kHelperRole;
// `passThreads` of them for the pass. `log` gets the lines about files that
// ended a helper.
std::unique_ptr<MediaHelper> processHelper(std::string program, unsigned passThreads,
                                           std::function<void(std::string_view)> log);

// The helper role's main loop: reads requests on standard input and answers
// each on standard output until the input ends. `args` is the whole command
// line (argv[0], kHelperRole, the cap). Returns the exit status.
int helperMain(const std::vector<std::string>& args);

}  // namespace lyravale::media
