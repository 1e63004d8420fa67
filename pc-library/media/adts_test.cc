#include "pc-library/media/adts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace lyravale::media {
namespace {

constexpr int k44100 = 4, k48000 = 3;  // sampling-frequency indices

// One ADTS frame without CRC: the header, then `length - 7` payload bytes.
std::string frame(int length, int samplingIndex = k44100, int channels = 2, int blocks = 1, int profile = 1) {
  std::string f = {
      '\xFF',
      '\xF1',
      static_cast<char>((profile << 6) | (samplingIndex << 2) | (channels >> 2)),
      static_cast<char>(((channels & 3) << 6) | ((length >> 11) & 3)),
      static_cast<char>((length >> 3) & 0xFF),
      static_cast<char>(((length & 7) << 5) | 0x1F),
      static_cast<char>(0xFC | (blocks - 1)),
  };
  f.resize(static_cast<std::size_t>(std::max(length, 7)), '\x11');
  return f;
}

std::string frames(int count, int length, int samplingIndex = k44100, int blocks = 1) {
  std::string out;
  for (int i = 0; i < count; ++i) out += frame(length, samplingIndex, 2, blocks);
  return out;
}

ReadAt over(const std::string& bytes) {
  return [&bytes](int64_t offset, char* buffer, std::size_t n) -> std::optional<std::size_t> {
    if (offset >= static_cast<int64_t>(bytes.size())) return 0;
    n = std::min(n, bytes.size() - static_cast<std::size_t>(offset));
    std::copy_n(bytes.data() + offset, n, buffer);
    return n;
  };
}

std::optional<AdtsStream> walk(const std::string& bytes, int64_t start = 0) {
  return walkAdts(over(bytes), start, static_cast<int64_t>(bytes.size()));
}

TEST(AdtsHeaderTest, Fields) {
  const std::string f = frame(300, k48000, 7, 2, 0);
  const auto h = parseAdtsHeader(reinterpret_cast<const unsigned char*>(f.data()), f.size());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->sampleRate, 48000);
  EXPECT_EQ(h->channels, 8);  // configuration 7 is 7.1
  EXPECT_EQ(h->frameLength, 300);
  EXPECT_EQ(h->blocks, 2);
  EXPECT_EQ(h->profile, 0);
}

TEST(AdtsHeaderTest, RefusesWhatIsNoAdtsHeader) {
  auto with = [](std::size_t at, unsigned char value) {
    std::string f = frame(300);
    f[at] = static_cast<char>(value);
    return f;
  };
  std::string crcWithoutRoom = frame(8);
  crcWithoutRoom[1] = '\xF0';  // a CRC follows the header, which makes 9 bytes
  const struct {
    std::string bytes;
    const char* why;
  } cases[] = {
      {frame(300).substr(0, 6), "six bytes"},
      {with(0, 0xFE), "no sync"},
      {with(1, 0xE1), "short sync"},
      {with(1, 0xF3), "layer 01: MPEG audio"},
      {with(2, 0x40 | (13 << 2)), "sampling index 13"},
      {frame(6), "shorter than its header"},
      {crcWithoutRoom, "a CRC that the length leaves no room for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(parseAdtsHeader(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()).has_value());
  }
}

TEST(AdtsWalkTest, CountsEveryFrame) {
  const auto s = walk(frames(100, 300));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->frames, 100);
  EXPECT_EQ(s->durationMs, 100 * 1024 * 1000 / 44100);  // 2321 ms
  EXPECT_EQ(s->bitRate, 100 * 300 * 8 / s->durationMs);
  EXPECT_EQ(s->sampleRate, 44100);
  EXPECT_EQ(s->channels, 2);
}

TEST(AdtsWalkTest, FramesOfSeveralBlocks) {
  const auto s = walk(frames(50, 600, k48000, 4));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->frames, 200);
  EXPECT_EQ(s->durationMs, 200 * 1024 * 1000 / 48000);
}

TEST(AdtsWalkTest, DamageInTheStream) {
  const std::string good = frames(100, 300);
  const std::string odd = frame(300, k48000);  // another sampling frequency
  const struct {
    std::string bytes;
    int64_t want;  // frames, -1 for nothing
    const char* why;
  } cases[] = {
      {good.substr(0, 300 * 40) + std::string(50, '\0') + good.substr(300 * 40), 100, "junk between frames"},
      {good.substr(0, 300 * 40) + odd + good.substr(300 * 41), 99, "a frame unlike the first"},
      {good.substr(0, good.size() - 1), 99, "the last frame cut short"},
      {good + std::string(10000, '\0'), 100, "zeros after the end"},
      {good + "TAG" + std::string(125, 'x'), 100, "an ID3v1 tag after the end"},
      {good.substr(0, 300 * 10) + std::string(5000, '\0') + good.substr(300 * 10), 10, "a gap wider than the search"},
      {good.substr(0, 299), -1, "not one whole frame"},
      {std::string(50, '\0') + good, -1, "junk before the first frame"},
      {"", -1, "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto s = walk(c.bytes);
    EXPECT_EQ(s ? s->frames : -1, c.want);
  }
}

TEST(AdtsWalkTest, ReadErrorEndsTheWalk) {
  const std::string good = frames(1000, 300);  // 300,000 bytes: several read-ahead windows
  const ReadAt failing = [&good](int64_t offset, char* buffer, std::size_t n) -> std::optional<std::size_t> {
    if (offset + static_cast<int64_t>(n) > 100000) return std::nullopt;  // the disk fails from there
    n = std::min(n, good.size() - static_cast<std::size_t>(offset));
    std::copy_n(good.data() + offset, n, buffer);
    return n;
  };
  const auto s = walkAdts(failing, 0, static_cast<int64_t>(good.size()));
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->frames, 0);
  EXPECT_LE(s->frames, 100000 / 300);
}

TEST(AdtsWalkTest, LongStreamIsEstimatedFromItsFirstFrames) {
  // 20 MB of equal frames: counted over the first 16 MiB, estimated after.
  const auto s = walk(frames(20000, 1000));
  ASSERT_TRUE(s.has_value());
  EXPECT_NEAR(static_cast<double>(s->frames), 20000, 1);
  EXPECT_NEAR(static_cast<double>(s->durationMs), 20000.0 * 1024 * 1000 / 44100, 25);
}

TEST(AdtsFindTest, FirstFrameFollowedByAnother) {
  const std::string good = frames(20, 300);
  // A header in the junk whose length does not lead to a second frame.
  const std::string decoy = frame(100).substr(0, 7) + std::string(200, '\0');
  const struct {
    std::string bytes;
    int64_t window;
    int64_t want;
    const char* why;
  } cases[] = {
      {good, 1000, 0, "at the start"},
      {std::string(1000, '\0') + good, 4096, 1000, "after junk"},
      {decoy + good, 4096, static_cast<int64_t>(decoy.size()), "past a lone header"},
      {std::string(1000, '\0') + good, 1000, -1, "beyond the window"},
      {frame(300), 1000, 0, "one frame that ends the stream"},
      {std::string(5000, '\0'), 10000, -1, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto at = findAdts(over(c.bytes), 0, static_cast<int64_t>(c.bytes.size()), c.window);
    EXPECT_EQ(at.value_or(-1), c.want);
  }
}

}  // namespace
}  // namespace lyravale::media
