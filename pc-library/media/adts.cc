#include "pc-library/media/adts.h"

#include <algorithm>
#include <vector>

namespace lyravale::media {
namespace {

constexpr int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};
constexpr int64_t kSamplesPerBlock = 1024;
constexpr std::size_t kChunk = 64 * 1024;
// Frames are counted one by one over this many bytes; the rest is estimated.
constexpr int64_t kExactBytes = 16 << 20;
// How far past a frame that does not fit the walk looks for the next one.
constexpr int64_t kResyncWindow = 4096;

// A read-ahead window over [0, end): the walk asks for a few bytes at a time.
class Window {
 public:
  Window(const ReadAt& read, int64_t end) : read_(read), end_(end) {}

  // The bytes at `offset`, at least `want` of them unless the stream ends or fails
  // first; `got` tells how many there are.
  const unsigned char* at(int64_t offset, std::size_t want, std::size_t& got) {
    got = 0;
    if (offset < 0 || offset >= end_) return nullptr;
    if (offset < base_ || offset + static_cast<int64_t>(want) > base_ + static_cast<int64_t>(len_)) {
      const std::size_t n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(kChunk), end_ - offset));
      buf_.resize(kChunk);
      base_ = offset;
      const std::optional<std::size_t> r = read_(offset, reinterpret_cast<char*>(buf_.data()), n);
      len_ = r ? std::min(*r, n) : 0;
    }
    got = static_cast<std::size_t>(base_ + static_cast<int64_t>(len_) - offset);
    return buf_.data() + (offset - base_);
  }

  std::optional<AdtsHeader> header(int64_t offset) {
    std::size_t got = 0;
    const unsigned char* p = at(offset, kAdtsHeaderBytes, got);
    if (p == nullptr) return std::nullopt;
    return parseAdtsHeader(p, got);
  }

 private:
  const ReadAt& read_;
  int64_t end_;
  std::vector<unsigned char> buf_;
  int64_t base_ = 0;
  std::size_t len_ = 0;
};

bool agrees(const AdtsHeader& a, const AdtsHeader& b) {
  return a.samplingIndex == b.samplingIndex && a.profile == b.profile && a.channelConfig == b.channelConfig;
}

}  // namespace

std::optional<AdtsHeader> parseAdtsHeader(const unsigned char* p, std::size_t n) {
  if (n < kAdtsHeaderBytes) return std::nullopt;
  if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return std::nullopt;
  AdtsHeader h;
  h.profile = p[2] >> 6;
  h.samplingIndex = (p[2] >> 2) & 0x0F;
  if (h.samplingIndex >= 13) return std::nullopt;
  h.sampleRate = kSampleRates[h.samplingIndex];
  h.channelConfig = ((p[2] & 0x01) << 2) | (p[3] >> 6);
  h.channels = h.channelConfig == 7 ? 8 : h.channelConfig;
  h.frameLength = ((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5);
  h.blocks = (p[6] & 0x03) + 1;
  const int headerBytes = (p[1] & 0x01) ? 7 : 9;
  if (h.frameLength < headerBytes) return std::nullopt;
  return h;
}

std::optional<AdtsStream> walkAdts(const ReadAt& read, int64_t start, int64_t end) {
  Window w(read, end);
  const std::optional<AdtsHeader> first = w.header(start);
  if (!first || start + first->frameLength > end) return std::nullopt;

  int64_t pos = start, blocks = 0, bytes = 0;
  while (pos + static_cast<int64_t>(kAdtsHeaderBytes) <= end) {
    std::optional<AdtsHeader> h = w.header(pos);
    if (!h || !agrees(*h, *first)) {
      // Junk between frames: the next frame like the first, close by, or the end.
      const int64_t limit = std::min(end, pos + kResyncWindow);
      int64_t next = pos + 1;
      for (; next < limit; ++next) {
        h = w.header(next);
        if (h && agrees(*h, *first)) break;
      }
      if (next >= limit) break;
      pos = next;
    }
    if (pos + h->frameLength > end) break;  // a truncated last frame is not counted
    blocks += h->blocks;
    bytes += h->frameLength;
    pos += h->frameLength;
    if (bytes >= kExactBytes && pos < end) {
      const int64_t rest = end - pos;
      blocks +=
          static_cast<int64_t>(static_cast<double>(rest) * static_cast<double>(blocks) / static_cast<double>(bytes));
      bytes += rest;
      break;
    }
  }
  if (blocks == 0) return std::nullopt;

  AdtsStream s;
  s.sampleRate = first->sampleRate;
  s.channels = first->channels;
  s.frames = blocks;
  s.durationMs = blocks * kSamplesPerBlock * 1000 / first->sampleRate;
  if (s.durationMs > 0) s.bitRate = static_cast<int>(bytes * 8 / s.durationMs);
  return s;
}

std::optional<int64_t> findAdts(const ReadAt& read, int64_t start, int64_t end, int64_t window) {
  Window w(read, end);
  const int64_t limit = std::min(end, start + window);
  for (int64_t pos = start; pos < limit; ++pos) {
    const std::optional<AdtsHeader> h = w.header(pos);
    if (!h) continue;
    const int64_t next = pos + h->frameLength;
    if (next == end) return pos;
    const std::optional<AdtsHeader> second = w.header(next);
    if (second && agrees(*h, *second)) return pos;
  }
  return std::nullopt;
}

}  // namespace lyravale::media
