#include "pc-library/subsonic/transcode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace lyravale::subsonic {
namespace {

TEST(PlanTranscodeTest, DecisionTable) {
  const FileAudio mp3At320{320, 200000};
  const FileAudio unknown{0, 0};
  const struct {
    const char* name;
    TranscodeAsk ask;
    FileAudio file;
    bool ffmpeg;
    Codec codec;
    int kbps;
  } cases[] = {
      {"nothing asked", {}, mp3At320, true, Codec::Raw, 0},
      {"raw whatever else", {"raw", "96", "10", true}, mp3At320, true, Codec::Raw, 0},
      {"limit at the file's rate", {"", "320", "", false}, mp3At320, true, Codec::Raw, 0},
      {"limit above the file's rate", {"", "999", "", false}, mp3At320, true, Codec::Raw, 0},
      {"limit 0 is no limit", {"", "0", "", false}, mp3At320, true, Codec::Raw, 0},
      {"limit below: mp3 at the limit", {"", "96", "", false}, mp3At320, true, Codec::Mp3, 96},
      {"limit, rate unknown: as stored", {"", "96", "", false}, unknown, true, Codec::Raw, 0},
      {"limit clamped up", {"", "8", "", false}, mp3At320, true, Codec::Mp3, 32},
      {"format alone: default rate", {"opus", "", "", false}, mp3At320, true, Codec::Opus, 192},
      {"format and limit", {"aac", "128", "", false}, mp3At320, true, Codec::Aac, 128},
      {"format over the file's rate, clamped down", {"mp3", "100000", "", false}, mp3At320, true, Codec::Mp3, 320},
      {"format of a file of unknown rate", {"mp3", "", "", false}, unknown, true, Codec::Mp3, 192},
      {"no ffmpeg: as stored", {"opus", "96", "", false}, mp3At320, false, Codec::Raw, 0},
      {"no ffmpeg: even a bad format", {"flac", "x", "", false}, mp3At320, false, Codec::Raw, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto planned = planTranscode(c.ask, c.file, c.ffmpeg);
    ASSERT_TRUE(std::holds_alternative<TranscodePlan>(planned)) << std::get<ssError>(planned).Message;
    const TranscodePlan& plan = std::get<TranscodePlan>(planned);
    EXPECT_EQ(plan.codec, c.codec);
    if (c.codec != Codec::Raw) {
      EXPECT_EQ(plan.kbps, c.kbps);
    }
  }
}

TEST(PlanTranscodeTest, BadParametersAreErrorsNamingThem) {
  const FileAudio file{320, 30000};
  const struct {
    TranscodeAsk ask;
    const char* named;
  } cases[] = {
      {{"flac", "", "", false}, "format"},
      {{"MP3", "", "", false}, "format"},  // exact names only
      {{"", "-96", "", false}, "maxBitRate"},
      {{"", "96k", "", false}, "maxBitRate"},
      {{"", "1e3", "", false}, "maxBitRate"},
      {{"", "99999999999999999999", "", false}, "maxBitRate"},
      {{"mp3", "", "-1", false}, "timeOffset"},
      {{"mp3", "", "ten", false}, "timeOffset"},
      {{"mp3", "", "30", false}, "timeOffset"},  // at the end
      {{"mp3", "", "999999", false}, "timeOffset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    const auto planned = planTranscode(c.ask, file, true);
    ASSERT_TRUE(std::holds_alternative<ssError>(planned));
    EXPECT_EQ(std::get<ssError>(planned).Code, kGenericError);
    EXPECT_NE(std::get<ssError>(planned).Message.find(c.named), std::string::npos)
        << std::get<ssError>(planned).Message;
  }
}

TEST(PlanTranscodeTest, EstimatedLengthIsDurationAfterOffsetAtTheRate) {
  const struct {
    TranscodeAsk ask;
    FileAudio file;
    std::optional<int64_t> length;
  } cases[] = {
      {{"mp3", "96", "", true}, {320, 30000}, 30000 * 96 / 8},
      {{"mp3", "96", "10", true}, {320, 30000}, 20000 * 96 / 8},
      {{"opus", "", "", true}, {320, 1001}, 1001 * 192 / 8},
      {{"mp3", "96", "", false}, {320, 30000}, std::nullopt},  // not asked
      {{"mp3", "96", "", true}, {0, 0}, std::nullopt},        // duration unknown
  };
  for (const auto& c : cases) {
    const auto planned = planTranscode(c.ask, c.file, true);
    ASSERT_TRUE(std::holds_alternative<TranscodePlan>(planned));
    EXPECT_EQ(std::get<TranscodePlan>(planned).length, c.length);
  }
}

TEST(FfmpegArgsTest, InputIsOneArgumentAfterTheFileProtocolAndOutputIsStdout) {
  TranscodePlan plan;
  plan.codec = Codec::Opus;
  plan.kbps = 64;
  plan.offsetSeconds = 10;
  const std::string hostile = "/m/-y; rm -rf $(echo x) | \"q' \xc3\xbc.flac";
  const std::vector<std::string> args = ffmpegArgs(plan, hostile);
  const auto at = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) - args.begin(); };
  ASSERT_LT(at("-i"), static_cast<long>(args.size()) - 1);
  EXPECT_EQ(args[at("-i") + 1], "file:" + hostile);
  EXPECT_EQ(std::count(args.begin(), args.end(), "file:" + hostile), 1);
  // The offset is an input option: before -i, so ffmpeg seeks rather than decodes.
  ASSERT_LT(at("-ss"), at("-i"));
  EXPECT_EQ(args[at("-ss") + 1], "10");
  EXPECT_EQ(args[at("-c:a") + 1], "libopus");
  EXPECT_EQ(args[at("-b:a") + 1], "64k");
  EXPECT_EQ(args[at("-f") + 1], "ogg");
  EXPECT_EQ(args.back(), "-");
  EXPECT_LT(at("-nostdin"), static_cast<long>(args.size()));

  plan.offsetSeconds = 0;
  for (const auto& [codec, encoder, format] : {std::tuple{Codec::Mp3, "libmp3lame", "mp3"},
                                                std::tuple{Codec::Aac, "aac", "adts"}}) {
    plan.codec = codec;
    const std::vector<std::string> more = ffmpegArgs(plan, "/m/a.flac");
    EXPECT_EQ(std::count(more.begin(), more.end(), "-ss"), 0);
    const auto pos = [&](std::string_view a) { return std::find(more.begin(), more.end(), a) - more.begin(); };
    EXPECT_EQ(more[pos("-c:a") + 1], encoder);
    EXPECT_EQ(more[pos("-f") + 1], format);
  }
  EXPECT_EQ(mimeOf(Codec::Mp3), "audio/mpeg");
  EXPECT_EQ(mimeOf(Codec::Opus), "audio/ogg");
  EXPECT_EQ(mimeOf(Codec::Aac), "audio/aac");
}

TEST(TranscoderTest, WithoutFfmpegNothingStarts) {
  Transcoder none("");
  EXPECT_FALSE(none.available());
  TranscodePlan plan;
  plan.codec = Codec::Mp3;
  plan.kbps = 96;
  const Transcoder::Started started = none.start(plan, "/m/a.flac");
  EXPECT_EQ(started.source, nullptr);
  EXPECT_TRUE(started.error.has_value());
  EXPECT_GE(Transcoder("ffmpeg").slots(), 1u);
}

// A program that writes the known stream byte(i) = i % 251 as fast as it is read,
// forever, until it is killed; `alive` counts the ones not killed yet.
class EndlessProcess final : public media::Process {
 public:
  explicit EndlessProcess(std::shared_ptr<std::atomic<int>> alive) : alive_(std::move(alive)) { ++*alive_; }
  ~EndlessProcess() override { kill(); }
  std::optional<std::size_t> read(char* buffer, std::size_t size) override {
    std::lock_guard<std::mutex> hold(mu_);
    if (killed_) return 0;
    for (std::size_t i = 0; i < size; ++i) buffer[i] = static_cast<char>((at_ + i) % 251);
    at_ += size;
    return size;
  }
  void kill() override {
    std::lock_guard<std::mutex> hold(mu_);
    if (!killed_) --*alive_;
    killed_ = true;
  }
  std::string stderrTail() const override { return {}; }

 private:
  std::shared_ptr<std::atomic<int>> alive_;
  std::mutex mu_;
  bool killed_ = false;
  uint64_t at_ = 0;
};

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Takes `n` bytes of a source as the server does and checks they continue the
// known stream from `at`.
::testing::AssertionResult takes(web::BodySource& source, std::size_t n, uint64_t& at) {
  std::string got;
  while (got.size() < n) {
    if (source.next(got, n - got.size())) return ::testing::AssertionFailure() << "the body ended";
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (static_cast<unsigned char>(got[i]) != (at + i) % 251) return ::testing::AssertionFailure() << "byte " << at + i;
  }
  at += got.size();
  return ::testing::AssertionSuccess();
}

// The body of a source that must end cut short, read to its end.
bool endsCutShort(web::BodySource& source) {
  std::string got;
  for (int i = 0; i < 1000; ++i) {
    if (source.next(got, 1 << 20)) return source.failed();
  }
  return false;
}

class StalledTranscodeTest : public ::testing::Test {
 protected:
  Transcoder make(unsigned slots, unsigned stalledLimit, std::chrono::milliseconds stalledEnd) {
    TranscodeOptions options;
    options.slots = slots;
    // Shorter than the stall time: a refusal comes before a stall could free a slot.
    options.patience = std::chrono::milliseconds(20);
    options.stallAfter = std::chrono::milliseconds(200);
    options.stalledEnd = stalledEnd;
    options.stalledLimit = stalledLimit;
    options.startProgram = [alive = alive_](const std::string&, const std::vector<std::string>&) {
      return media::Started{std::make_unique<EndlessProcess>(alive), {}};
    };
    return Transcoder("ffmpeg", std::move(options));
  }
  std::unique_ptr<web::BodySource> start(Transcoder& t) {
    Transcoder::Started s = t.start(plan_, "/m/a.flac");
    EXPECT_FALSE(s.error) << s.error->Message;
    return std::move(s.source);
  }
  bool refused(Transcoder& t) {
    Transcoder::Started s = t.start(plan_, "/m/a.flac");
    return s.source == nullptr && s.error && s.error->Message.find("too many transcodes") != std::string::npos;
  }

  std::shared_ptr<std::atomic<int>> alive_ = std::make_shared<std::atomic<int>>(0);
  TranscodePlan plan_{Codec::Mp3, 96, 0, std::nullopt};
};

TEST_F(StalledTranscodeTest, AStalledOneLeavesItsSlotAndGetsOneAgainFirstWhenItsClientReads) {
  Transcoder t = make(1, 4, std::chrono::minutes(10));
  auto paused = start(t);
  uint64_t pausedAt = 0;
  ASSERT_TRUE(takes(*paused, 1000, pausedAt));
  // Running, it holds the one slot.
  EXPECT_TRUE(refused(t));
  // Its client takes nothing more: once the buffer is full it is stalled.
  ASSERT_TRUE(eventually([&] { return t.stalled() == 1 && t.running() == 0; }));
  auto playing = start(t);
  ASSERT_NE(playing, nullptr);
  uint64_t playingAt = 0;
  ASSERT_TRUE(takes(*playing, 3 << 20, playingAt));
  EXPECT_EQ(t.running(), 1u);
  // The paused client reads again: the buffered bytes come at once, and the
  // stream goes on where it was once the slot is free again.
  ASSERT_TRUE(takes(*paused, 1 << 19, pausedAt));
  EXPECT_TRUE(eventually([&] { return t.stalled() == 0; }));
  EXPECT_EQ(t.running(), 1u);
  playing.reset();
  ASSERT_TRUE(takes(*paused, 3 << 20, pausedAt));
  EXPECT_EQ(t.running(), 1u);
  paused.reset();
  EXPECT_EQ(t.running(), 0u);
  EXPECT_EQ(*alive_, 0);
}

TEST_F(StalledTranscodeTest, StalledOnesAreBoundedAndEndAfterTheirTime) {
  Transcoder t = make(1, 2, std::chrono::milliseconds(1500));
  std::vector<std::unique_ptr<web::BodySource>> paused;
  for (int i = 0; i < 2; ++i) {
    paused.push_back(start(t));
    ASSERT_NE(paused.back(), nullptr);
    ASSERT_TRUE(eventually([&] { return t.stalled() == paused.size(); }));
  }
  EXPECT_EQ(*alive_, 2);
  // One stalled more than the bound: the one stalled longest ends.
  paused.push_back(start(t));
  ASSERT_NE(paused.back(), nullptr);
  ASSERT_TRUE(eventually([&] { return *alive_ == 2 && t.stalled() == 2; }));
  EXPECT_TRUE(paused[0]->ready());
  EXPECT_TRUE(endsCutShort(*paused[0]));
  EXPECT_EQ(t.running(), 0u);
  // The others end after their stalled time, their bodies cut short too, and
  // nothing is left holding a slot or a program.
  ASSERT_TRUE(eventually([&] { return *alive_ == 0; }));
  EXPECT_EQ(t.stalled(), 0u);
  EXPECT_TRUE(endsCutShort(*paused[1]));
  EXPECT_TRUE(endsCutShort(*paused[2]));
  EXPECT_NE(start(t), nullptr);
}

TEST_F(StalledTranscodeTest, ASourceThatGoesWhileWaitingForASlotLeavesNothingBehind) {
  Transcoder t = make(1, 4, std::chrono::minutes(10));
  auto paused = start(t);
  ASSERT_TRUE(eventually([&] { return t.stalled() == 1; }));
  auto playing = start(t);
  ASSERT_NE(playing, nullptr);
  std::string head;
  paused->next(head, 1 << 16);  // it wants to run again, but the slot is taken
  ASSERT_TRUE(eventually([&] { return t.stalled() == 0; }));
  paused.reset();  // the client leaves meanwhile
  EXPECT_EQ(t.running(), 1u);
  playing.reset();
  EXPECT_EQ(t.running(), 0u);
  EXPECT_EQ(*alive_, 0);
}

}  // namespace
}  // namespace lyravale::subsonic
