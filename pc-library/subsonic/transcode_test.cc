#include "pc-library/subsonic/transcode.h"

#include <gtest/gtest.h>

#include <algorithm>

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

}  // namespace
}  // namespace lyravale::subsonic
