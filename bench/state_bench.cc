// What keeping users' state costs the compatible Subsonic mode: the latency of
// star, setRating and scrobble with each commit on disk (WAL, synchronous=FULL);
// 1,000 scrobbles from 4 threads at once; then, over a library of 100,000 real
// (empty) files with 10,000 starred and rated songs and play counts on every
// track (user "ann"), getAlbum, getRandomSongs and search3 beside the same calls
// without any state, and again for a user with play counts on the 10,000 songs
// only ("bea"); getStarred2, the time to open the store, and its memory per
// marked item.
// Not a test: it prints figures and asserts nothing.
//
//   state_bench [--dir PARENT] [--runs N]
//
// --runs sets how many times each read is timed (101), longer for a profiler.
//
// The library and the data folder are made in a fresh folder below PARENT
// (default $LYRAVALE_BENCH_TMP, $TMPDIR or /tmp) and removed afterwards.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pc-library/library/index.h"
#include "pc-library/library/track.h"
#include "pc-library/media/pass.h"
#include "pc-library/store/store.h"
#include "pc-library/subsonic/compat.h"
#include "pc-library/web/http.h"

namespace {

using namespace lyravale;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kTracks = 100'000;
constexpr int kMarked = 10'000;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

double timed(int runs, const std::function<void(int)>& body) {
  body(0);
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body(i + 1);
    ms.push_back(msSince(start));
  }
  return median(ms);
}

bool makeTree(const fs::path& root, int tracks) {
  char rel[256];
  for (int i = 0; i < tracks; ++i) {
    std::snprintf(rel, sizeof rel, "Artist %04d/Album %05d/%02d - Track %06d.mp3", i / 120, i / 12, i % 12 + 1, i);
    const fs::path p = root / rel;
    if (i % 12 == 0) {
      std::error_code ec;
      fs::create_directories(p.parent_path(), ec);
      if (ec) return false;
    }
    std::ofstream(p).put('\0');
  }
  return true;
}

std::unique_ptr<store::Store> openStore(const std::string& dir) {
  auto opened = store::Store::open(dir);
  if (auto* why = std::get_if<std::string>(&opened)) {
    std::fprintf(stderr, "%s\n", why->c_str());
    std::exit(1);
  }
  return std::move(std::get<std::unique_ptr<store::Store>>(opened));
}

// The whole reply, a long list included (it is made while it is sent).
std::string call(subsonic::CompatApi& api, const std::string& target) {
  web::Reply reply;
  api.handle(reply, web::makeRequest("GET", target));
  reply.drainSource();
  return reply.body;
}

bool ok(subsonic::CompatApi& api, const std::string& target) {
  return call(api, target).find("status=\"ok\"") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  std::string parent;
  if (const char* env = std::getenv("LYRAVALE_BENCH_TMP")) parent = env;
  if (parent.empty()) {
    if (const char* env = std::getenv("TMPDIR")) parent = env;
  }
  if (parent.empty()) parent = "/tmp";
  int runs = 101;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--dir") parent = argv[i + 1];
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const fs::path root = fs::path(parent) / ("lyravale-state-bench-" + std::to_string(getpid()));
  const fs::path music = root / "music", data = root / "data", small = root / "small";
  fs::create_directories(data);
  fs::create_directories(small);

  // ---- Writes, each committed to disk ----
  {
    if (!makeTree(small, 120)) return 1;
    library::Library lib(small.string());
    lib.scan();
    auto st = openStore(data.string());
    subsonic::CompatApi api(lib, "pw", nullptr, {}, st.get());
    const auto& tracks = lib.current()->tracks;
    auto id = [&](int i) { return std::string(tracks[static_cast<std::size_t>(i) % tracks.size()].ID()); };
    const double star = timed(200, [&](int i) { ok(api, "/rest/star?p=pw&u=ann&id=" + id(i)); });
    const double rate =
        timed(200, [&](int i) { ok(api, "/rest/setRating?p=pw&u=ann&rating=" + std::to_string(i % 5 + 1) + "&id=" + id(i)); });
    const double scrobble = timed(200, [&](int i) { ok(api, "/rest/scrobble?p=pw&u=ann&id=" + id(i)); });
    std::printf("star           median %.3f ms (commit on disk)\n", star);
    std::printf("setRating      median %.3f ms\n", rate);
    std::printf("scrobble       median %.3f ms\n", scrobble);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 250; ++i) ok(api, "/rest/scrobble?p=pw&u=user" + std::to_string(t) + "&id=" + id(i));
      });
    }
    for (auto& t : threads) t.join();
    std::printf("1,000 scrobbles from 4 threads: %.1f ms\n", msSince(start));
  }
  fs::remove_all(data);
  fs::create_directories(data);

  // ---- Reads over 100,000 tracks ----
  if (!makeTree(music, kTracks)) return 1;
  library::Library lib(music.string());
  lib.scan();
  const auto& tracks = lib.current()->tracks;
  {
    auto st = openStore(data.string());
    std::vector<store::MarkChange> changes;
    for (int i = 0; i < kTracks; ++i) {
      const uint64_t key = tracks[static_cast<std::size_t>(i)].Key();
      changes.push_back({store::MarkChange::Type::kPlay, {store::Kind::kSong, key}, 1'700'000'000'000 + i});
      if (i % 10 == 0) {
        changes.push_back({store::MarkChange::Type::kStar, {store::Kind::kSong, key}, 1'700'000'000'000 + i});
        changes.push_back({store::MarkChange::Type::kRate, {store::Kind::kSong, key}, i % 5 + 1});
      }
    }
    if (!st->changeMarks("ann", changes).ok()) return 1;
  }
  // Opening: the empty store, then the one with 100,000 marked songs.
  const fs::path empty = root / "empty";
  fs::create_directories(empty);
  // The memory of a store is what it holds in the heap once open: for the empty
  // one that is SQLite's connection and cache, which every store has.
  malloc_trim(0);
  std::size_t before = mallinfo2().uordblks;
  auto t0 = Clock::now();
  auto e = openStore(empty.string());
  const double openEmpty = msSince(t0);
  const std::size_t emptyBytes = mallinfo2().uordblks - before;
  e.reset();
  malloc_trim(0);
  before = mallinfo2().uordblks;
  t0 = Clock::now();
  auto st = openStore(data.string());
  const double openFull = msSince(t0);
  const std::size_t fullBytes = mallinfo2().uordblks - before;
  std::printf("open store     %.1f ms empty, %.1f ms with %d marked songs (%.1f ms more)\n", openEmpty, openFull,
              kTracks, openFull - openEmpty);
  std::printf("store memory   %.1f KiB empty; %.1f B per marked item beyond that (%.1f B with it)\n",
              static_cast<double>(emptyBytes) / 1024, static_cast<double>(fullBytes - emptyBytes) / kTracks,
              static_cast<double>(fullBytes) / kTracks);

  // Replies as a server gives them once the media pass has looked at the files
  // (song sizes then come from its table, not from the file system).
  media::MediaPass pass(lib);
  subsonic::CompatApi without(lib, "pw", &pass, {}, nullptr);
  subsonic::CompatApi with(lib, "pw", &pass, {}, st.get());
  t0 = Clock::now();
  pass.runOnce();
  std::printf("media pass     %.0f ms over %d files\n", msSince(t0), kTracks);
  ok(with, "/rest/ping?p=pw");
  // An album of the marked ones.
  const std::string body = call(with, "/rest/getAlbumList2?p=pw&u=ann&type=alphabeticalByName&size=1&f=json");
  const std::size_t at = body.find("\"id\":\"al-");
  const std::string album = body.substr(at + 6, 19);
  struct {
    const char* name;
    std::string target;
  } calls[] = {
      {"getAlbum", "/rest/getAlbum?p=pw&u=ann&id=" + album},
      {"getRandomSongs", "/rest/getRandomSongs?p=pw&u=ann&size=500"},
      {"search3", "/rest/search3?p=pw&u=ann&query=&songCount=500&artistCount=0&albumCount=0"},
  };
  // A second user, "bea", has a star, a rating and a play on the 10,000 songs
  // only, as a library where most songs were never played.
  {
    std::vector<store::MarkChange> changes;
    for (int i = 0; i < kTracks; i += 10) {
      const store::ItemKey song{store::Kind::kSong, tracks[static_cast<std::size_t>(i)].Key()};
      changes.push_back({store::MarkChange::Type::kPlay, song, 1'700'000'000'000 + i});
      changes.push_back({store::MarkChange::Type::kStar, song, 1'700'000'000'000 + i});
      changes.push_back({store::MarkChange::Type::kRate, song, i % 5 + 1});
    }
    if (!st->changeMarks("bea", changes).ok()) return 1;
  }
  for (const auto& c : calls) {
    for (const char* user : {"ann", "bea"}) {
      std::string target = c.target;
      target.replace(target.find("u=ann"), 5, std::string("u=") + user);
      // Taken in turns, so that a change of clock speed or of load beside the
      // benchmark weighs on both alike.
      std::vector<double> withMs, withoutMs;
      ok(with, target);
      ok(without, target);
      for (int i = 0; i < runs; ++i) {
        for (int turn = 0; turn < 2; ++turn) {
          const bool state = (turn == 0) == (i % 2 == 0);
          const auto start = Clock::now();
          ok(state ? with : without, target);
          (state ? withMs : withoutMs).push_back(msSince(start));
        }
      }
      const double w = median(withMs), wo = median(withoutMs);
      const std::size_t bw = call(with, target).size(), bwo = call(without, target).size();
      std::printf("%-14s %s median %.4f ms with state, %.4f ms without (%.3fx); reply %zu bytes, %zu without\n",
                  c.name, user, w, wo, w / wo, bw, bwo);
    }
  }
  const double starred = timed(21, [&](int) { ok(with, "/rest/getStarred2?p=pw&u=ann"); });
  std::printf("getStarred2    median %.2f ms (%d starred songs)\n", starred, kMarked);
  // The APIs (and their background threads) go before the store, at the end of main.
  fs::remove_all(root);
  return 0;
}
