// Raw AAC in ADTS frames (".aac"): the frame header and a walk over the frames that
// gives the stream's duration, bit rate, sample rate and channels. TagLib has no
// type for these files; the reader (media.cc) calls this. Pure functions over a
// read callback; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace lyravale::media {

// One ADTS frame header.
struct AdtsHeader {
  int sampleRate = 0;     // Hz
  int channels = 0;       // 0 when the configuration is given inside the stream
  int profile = 0;        // the two profile bits (audio object type - 1)
  int frameLength = 0;    // bytes, header included
  int blocks = 1;         // raw data blocks in the frame, 1024 samples each
  int samplingIndex = 0;  // the four sampling-frequency bits
  int channelConfig = 0;  // the three channel-configuration bits
};

// The smallest header: 7 bytes (9 with a CRC).
inline constexpr std::size_t kAdtsHeaderBytes = 7;

// Parses the header at `p` (`n` bytes available). Returns nullopt unless it starts
// with the 12-bit sync word and layer 00, names a defined sampling frequency, and
// its frame length covers at least its own header.
std::optional<AdtsHeader> parseAdtsHeader(const unsigned char* p, std::size_t n);

// Reads up to `n` bytes at `offset` into `buffer`; returns the count read (fewer
// at the end) or nullopt on an error.
using ReadAt = std::function<std::optional<std::size_t>(int64_t offset, char* buffer, std::size_t n)>;

struct AdtsStream {
  int64_t durationMs = 0;
  int bitRate = 0;  // kbit/s: frame bytes over duration
  int sampleRate = 0;
  int channels = 0;
  int64_t frames = 0;  // counted or, for long streams, estimated
};

// Walks the frames between `start` and `end`. Every frame must agree with the
// first in sampling frequency, profile and channels; after a frame that does not,
// the walk looks for the next one within a few kilobytes and ends there when there
// is none, so garbage or a truncated last frame end the walk. Frames are counted
// one by one over the first 16 MiB; the rest of a longer stream is estimated from
// their average length. Returns nullopt when no complete frame starts at `start`.
std::optional<AdtsStream> walkAdts(const ReadAt& read, int64_t start, int64_t end);

// The offset of the first frame at or after `start`, and before `start + window`,
// that is followed by a second frame agreeing with it (or ends exactly at `end`),
// or nullopt.
std::optional<int64_t> findAdts(const ReadAt& read, int64_t start, int64_t end, int64_t window);

}  // namespace lyravale::media
