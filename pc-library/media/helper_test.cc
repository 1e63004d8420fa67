#include "pc-library/media/helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pc-library/media/helper_protocol.h"
#include "pc-library/media/scaler.h"

namespace lyravale::media {
namespace {

MediaInfo fullInfo() {
  MediaInfo m;
  m.format = "flac";
  m.durationMs = 123456789012;
  m.bitRate = 900;
  m.sampleRate = 96000;
  m.channels = 2;
  m.bitDepth = 24;
  m.title = "T\xC3\xADtulo";
  m.artist = "A";
  m.album = std::string("with\0nul", 8);
  m.albumArtist = "AA";
  m.track = 3;
  m.trackTotal = 12;
  m.disc = 1;
  m.discTotal = 2;
  m.year = 1999;
  m.genres = {"Jazz", "Bop"};
  m.replayGain.trackGain = -6.5;
  m.replayGain.albumPeak = 0.98;
  m.lyrics = "[00:01.00]la";
  m.pictures = {{"image/jpeg", 3, 4, "\xFF\xD8\xFF\xE0"}, {"image/png", 4, 3, "png"}};
  return m;
}

TEST(HelperProtocolTest, ReadReplyCarriesEveryFieldAndOnlyTheServedPicture) {
  const MediaInfo m = fullInfo();
  const auto got = decodeReadReply(encodeReadReply(m));
  ASSERT_TRUE(got.has_value() && got->has_value());
  const MediaInfo& r = **got;
  EXPECT_EQ(r.format, m.format);
  EXPECT_EQ(r.durationMs, m.durationMs);
  EXPECT_EQ(std::vector<int>({r.bitRate, r.sampleRate, r.channels, r.bitDepth}),
            std::vector<int>({900, 96000, 2, 24}));
  EXPECT_EQ(std::vector<std::string>({r.title, r.artist, r.album, r.albumArtist}),
            std::vector<std::string>({m.title, m.artist, m.album, m.albumArtist}));
  EXPECT_EQ(std::vector<int>({r.track, r.trackTotal, r.disc, r.discTotal, r.year}),
            std::vector<int>({3, 12, 1, 2, 1999}));
  EXPECT_EQ(r.genres, m.genres);
  EXPECT_EQ(r.replayGain.trackGain, -6.5);
  EXPECT_FALSE(r.replayGain.albumGain.has_value());
  EXPECT_FALSE(r.replayGain.trackPeak.has_value());
  EXPECT_EQ(r.replayGain.albumPeak, 0.98);
  EXPECT_EQ(r.lyrics, m.lyrics);
  ASSERT_EQ(r.pictures.size(), 2u);
  EXPECT_EQ(r.pictures[0].data, m.pictures[0].data);
  EXPECT_EQ(r.pictures[1].mime, "image/png");
  EXPECT_EQ(r.pictures[1].size, 3u);
  EXPECT_TRUE(r.pictures[1].data.empty());  // listed, not copied

  const auto none = decodeReadReply(encodeReadReply(std::nullopt));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(HelperProtocolTest, BrokenRepliesAreRefusedWhereverTheyEnd) {
  const std::string read = encodeReadReply(fullInfo());
  for (std::size_t n = 0; n < read.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(decodeReadReply(std::string_view(read).substr(0, n)).has_value());
  }
  EXPECT_FALSE(decodeReadReply(read + "x").has_value());  // trailing bytes
  EXPECT_FALSE(decodeReadReply(std::string("\x02", 1)).has_value());

  const std::vector<ScaledPicture> results = {{std::nullopt, "jpegbytes", 30, 20}, {ScaleError::kTooLarge, "", 0, 0}};
  const std::string scale = encodeScaleReply(results);
  const auto back = decodeScaleReply(scale, 2);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)[0].jpeg, "jpegbytes");
  EXPECT_EQ((*back)[0].width, 30);
  EXPECT_EQ((*back)[1].error, ScaleError::kTooLarge);
  EXPECT_FALSE(decodeScaleReply(scale, 3).has_value());  // not the count asked for
  for (std::size_t n = 0; n < scale.size(); ++n) EXPECT_FALSE(decodeScaleReply(scale.substr(0, n), 2).has_value());
  EXPECT_FALSE(decodeScaleReply(encodeScaleReply({{std::nullopt, "", 1, 1}}), 1).has_value());  // success, no bytes
}

TEST(HelperProtocolTest, RequestsThatCannotBeDecodedGetAnEmptyReply) {
  EXPECT_EQ(answerRequest(""), "");
  EXPECT_EQ(answerRequest("\x09zzz"), "");  // no such operation
  std::string scale = encodeScale(ScaleRequest{"bytes", {64}});
  EXPECT_EQ(answerRequest(scale.substr(0, scale.size() - 1)), "");
  EXPECT_EQ(answerRequest(encodeScale(ScaleRequest{"bytes", {}})), "");  // no size
  EXPECT_EQ(answerRequest(encodeScale(ScaleRequest{"bytes", std::vector<int>(kMaxScaleSizes + 1, 64)})), "");
  // A well-formed request for bytes that are no audio or picture gets a reply.
  const auto read = decodeReadReply(answerRequest(encodeRead(ReadRequest{"a.mp3", "not audio", {}}, true)));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  const auto scaled = decodeScaleReply(answerRequest(encodeScale(ScaleRequest{"not a picture", {64, 128}})), 2);
  ASSERT_TRUE(scaled.has_value());
  EXPECT_EQ((*scaled)[1].error, ScaleError::kCorrupt);
}

TEST(HelperProtocolTest, SeveralFilesGetOneReplyEachInOrder) {
  const std::vector<std::string> paths = {"/no/such/a.mp3", "/no/such/b.flac", "/no/such/c.ogg"};
  const std::string request = encodeReadMany(paths, {});
  const auto got = decodeReadManyReply(answerRequest(request), paths.size());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  for (const auto& one : *got) EXPECT_FALSE(one.has_value());
  EXPECT_FALSE(decodeReadManyReply(answerRequest(request), 2).has_value());  // another count
  const std::string replies = encodeReadManyReply({encodeReadReply(fullInfo()), encodeReadReply(std::nullopt)});
  const auto back = decodeReadManyReply(replies, 2);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)[0]->title, fullInfo().title);
  EXPECT_FALSE((*back)[1].has_value());
  for (std::size_t n = 0; n < replies.size(); ++n) EXPECT_FALSE(decodeReadManyReply(replies.substr(0, n), 2));
  EXPECT_EQ(answerRequest(encodeReadMany(std::vector<std::string>(kMaxReadMany + 1, "x"), {})), "");
}

TEST(PictureStepTest, SizesRoundUpToAFewSteps) {
  const struct {
    int64_t size;
    int step;
  } cases[] = {{1, 32}, {32, 32}, {33, 64}, {150, 256}, {256, 256}, {257, 300}, {301, 512},
               {599, 600}, {1000, 1024}, {2048, 2048}, {2049, 0}, {1 << 30, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(pictureStep(c.size), c.step);
  }
}

// A helper that counts decodes and holds each until released, so that the
// test decides what is under way at once.
class GatedHelper final : public MediaHelper {
 public:
  std::optional<MediaInfo> read(const std::string&, const ReadOptions&, Lane) override { return std::nullopt; }
  std::vector<ScaledPicture> scale(std::string_view bytes, const std::vector<int>& sizes, const std::string&,
                                   const std::optional<FileStat>&) override {
    std::unique_lock<std::mutex> hold(mu);
    ++running;
    maxRunning = std::max(maxRunning, running);
    calls.push_back({std::string(bytes), sizes});
    changed.notify_all();
    changed.wait(hold, [&] { return open; });
    --running;
    if (bytes == "crash") return {};
    std::vector<ScaledPicture> out;
    for (int s : sizes) out.push_back({std::nullopt, std::string(bytes) + "@" + std::to_string(s), s, s});
    return out;
  }
  void waitRunning(int n) {
    std::unique_lock<std::mutex> hold(mu);
    changed.wait(hold, [&] { return running >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(mu);
    open = true;
    changed.notify_all();
  }

  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  int running = 0, maxRunning = 0;
  std::vector<std::pair<std::string, std::vector<int>>> calls;
};

TEST(PictureScalerTest, ConcurrentStepsOfOneSourceShareItsDecodes) {
  GatedHelper helper;
  PictureScaler scaler(helper, /*maxWaiters=*/8);  // as on a machine of many processors, whatever this one has
  std::atomic<int> loads{0};
  auto load = [&] {
    ++loads;
    return PictureSource{std::string("pic"), "/music/cover.jpg", std::nullopt};
  };
  std::vector<PictureScaler::Result> results(4);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { results[0] = scaler.get("co-1", 300, load); });
  helper.waitRunning(1);  // the first decode is under way; the others ask meanwhile
  const int steps[] = {64, 1024, 300};
  for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { results[i + 1] = scaler.get("co-1", steps[i], load); });
  // All four wait before the first decode may end, however slow the machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (scaler.waiting() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(scaler.waiting(), 4);
  helper.release();
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(loads.load(), 1);  // the bytes are fetched once
  ASSERT_LE(helper.calls.size(), 2u);  // the first step, then every step asked meanwhile in one decode
  EXPECT_EQ(helper.calls[0].second, std::vector<int>({300}));
  EXPECT_EQ(*results[0].jpeg, "pic@300");
  EXPECT_EQ(*results[1].jpeg, "pic@64");
  EXPECT_EQ(*results[2].jpeg, "pic@1024");
  EXPECT_EQ(*results[3].jpeg, "pic@300");
  // Later requests come from the cache.
  const std::size_t decodes = helper.calls.size();
  EXPECT_EQ(*scaler.get("co-1", 64, load).jpeg, "pic@64");
  EXPECT_EQ(helper.calls.size(), decodes);
}

TEST(PictureScalerTest, AtMostTwoDecodesRunAtOnceAndAHelperFailureIsUnreadable) {
  GatedHelper helper;
  PictureScaler scaler(helper, /*maxWaiters=*/8);  // as on a machine of many processors, whatever this one has
  std::vector<std::thread> threads;
  std::vector<PictureScaler::Result> results(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const std::string bytes = i == 3 ? "crash" : "p" + std::to_string(i);
      results[i] = scaler.get("co-" + std::to_string(i), 128,
                              [&] { return PictureSource{bytes, "/music/" + bytes, std::nullopt}; });
    });
  }
  helper.waitRunning(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> hold(helper.mu);
    EXPECT_EQ(helper.running, 2);  // the other two wait for a place
  }
  helper.release();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(helper.maxRunning, 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*results[i].jpeg, "p" + std::to_string(i) + "@128");
  EXPECT_TRUE(results[3].unreadable);
  EXPECT_EQ(results[3].jpeg, nullptr);
  // Bytes that cannot be had are unreadable without a decode.
  const std::size_t before = helper.calls.size();
  const auto missing = scaler.get("co-9", 64, [] { return PictureSource{std::nullopt, "/music/gone.jpg", {}}; });
  EXPECT_TRUE(missing.unreadable);
  EXPECT_EQ(helper.calls.size(), before);
}

TEST(InProcessHelperTest, ReadsAndScalesThroughTheEntryPoint) {
  const std::unique_ptr<MediaHelper> helper = inProcessHelper();
  EXPECT_FALSE(helper->read("/no/such/file.mp3", {}, Lane::kPass).has_value());
  const std::vector<ScaledPicture> r = helper->scale("not a picture", {32, 64}, "x", std::nullopt);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].error, ScaleError::kCorrupt);
}

}  // namespace
}  // namespace lyravale::media
