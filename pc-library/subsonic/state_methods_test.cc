#include "pc-library/subsonic/state_methods.h"

#include <gtest/gtest.h>

namespace lyravale::subsonic {
namespace {

using State = PlaybackReports::State;

// One report of the player "p" of user "ann" at `atS` seconds: the song, its
// length (0: not known) and the position, in seconds.
struct Step {
  double atS;
  uint64_t song;
  State state;
  double positionS = 0;
  double rate = 1.0;
  bool countPlays = true;
};

TEST(PlaybackReportsTest, APlayCountsOnceHalfTheSongOrFourMinutesWereHeard) {
  constexpr int64_t kLength = 200'000;  // every song here is 200 s long, unless said otherwise
  const struct {
    const char* what;
    std::vector<Step> steps;
    int64_t lengthMs;
    std::vector<std::pair<uint64_t, int64_t>> want;  // song, at ms
  } cases[] = {
      {"played 120 s of 200, then stopped",
       {{0, 1, State::kStarting}, {1, 1, State::kPlaying}, {121, 1, State::kStopped, 120}}, kLength, {{1, 121'000}}},
      {"stopped after 30 s", {{0, 1, State::kPlaying}, {30, 1, State::kStopped, 30}}, kLength, {}},
      // The bound itself, for a song of 201.5 s: half of it is 100.75 s.
      {"a millisecond short of half", {{0, 1, State::kPlaying}, {100.749, 1, State::kStopped, 100.749}}, 201'500, {}},
      {"exactly half", {{0, 1, State::kPlaying}, {100.75, 1, State::kStopped, 100.75}}, 201'500, {{1, 100'750}}},
      {"a millisecond short of 4 minutes", {{0, 1, State::kPlaying}, {239.999, 1, State::kStopped, 239.999}},
       3'600'000, {}},
      {"a long song counts after 4 minutes", {{0, 1, State::kPlaying}, {241, 1, State::kStopped, 241}}, 3'600'000,
       {{1, 241'000}}},
      {"paused time is not heard",
       {{0, 1, State::kPlaying},
        {30, 1, State::kPaused, 30},
        {600, 1, State::kPlaying, 30},
        {640, 1, State::kStopped, 70}},
       kLength, {}},
      {"buffering after starting is not heard",
       {{0, 1, State::kStarting}, {90, 1, State::kPlaying}, {150, 1, State::kStopped, 60}}, kLength, {}},
      {"at double speed", {{0, 1, State::kPlaying, 0, 2.0}, {60, 1, State::kStopped, 120, 2.0}}, kLength,
       {{1, 60'000}}},
      {"the player counts its plays itself",
       {{0, 1, State::kPlaying, 0, 1.0, false}, {150, 1, State::kStopped, 150, 1.0, false}}, kLength, {}},
      {"replaced by the next song after enough of it",
       {{0, 1, State::kPlaying}, {150, 2, State::kStarting}, {151, 2, State::kPlaying}, {160, 2, State::kStopped, 9}},
       kLength, {{1, 150'000}}},
      {"the same song started again is a new session",
       {{0, 1, State::kPlaying}, {110, 1, State::kStarting}, {111, 1, State::kPlaying}, {231, 1, State::kStopped, 120}},
       kLength, {{1, 110'000}, {1, 231'000}}},
      {"stopped without having played", {{0, 1, State::kStarting}, {5, 1, State::kStopped}}, kLength, {}},
      {"not heard of for 30 minutes past the end: dropped",
       {{0, 1, State::kPlaying}, {200 + 31 * 60, 1, State::kStopped, 200}}, kLength, {}},
      {"length not known: as far as the positions went",
       {{0, 1, State::kPlaying}, {60, 1, State::kPlaying, 60}, {100, 1, State::kStopped, 100}}, 0, {{1, 100'000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlaybackReports reports;
    std::vector<std::pair<uint64_t, int64_t>> plays;
    for (const Step& s : c.steps) {
      PlaybackReports::Report r;
      r.user = "ann";
      r.player = "p";
      r.song = s.song;
      r.durationMs = c.lengthMs;
      r.positionMs = static_cast<int64_t>(s.positionS * 1000);
      r.state = s.state;
      r.rate = s.rate;
      r.countPlays = s.countPlays;
      r.nowMs = static_cast<int64_t>(s.atS * 1000);
      for (const auto& p : reports.report(r)) plays.push_back(p);
    }
    EXPECT_EQ(plays, c.want);
  }
}

TEST(PlaybackReportsTest, SessionsAreKeptPerUserAndPlayerAndBounded) {
  PlaybackReports reports;
  PlaybackReports::Report r;
  r.song = 1;
  r.durationMs = 200'000;
  r.state = State::kPlaying;
  for (const char* user : {"ann", "bob"}) {
    for (const char* player : {"phone", "desk"}) {
      r.user = user;
      r.player = player;
      EXPECT_TRUE(reports.report(r).empty());
    }
  }
  EXPECT_EQ(reports.sessions(), 4u);
  // Ann's phone stops after 150 s: only its session counts a play.
  r.user = "ann";
  r.player = "phone";
  r.state = State::kStopped;
  r.nowMs = 150'000;
  EXPECT_EQ(reports.report(r), (std::vector<std::pair<uint64_t, int64_t>>{{1, 150'000}}));
  EXPECT_EQ(reports.sessions(), 3u);
  // Names without end make no more than a bounded number of sessions.
  r.state = State::kPlaying;
  for (int i = 0; i < 10'100; ++i) {
    const std::string name = "player " + std::to_string(i);
    r.player = name;
    (void)reports.report(r);
  }
  EXPECT_EQ(reports.sessions(), 10'000u);
}

}  // namespace
}  // namespace lyravale::subsonic
