// Users' state under concurrent requests: writers of every kind, readers of the
// marked lists and rescans that move a starred file, all at once against one store,
// as the server's connections and its background threads meet. Part of the
// suite that scripts/tsan.sh runs under ThreadSanitizer (its name begins with
// Concurrency); bounded in count.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pc-library/library/index.h"
#include "pc-library/library/temp_tree.h"
#include "pc-library/library/track.h"
#include "pc-library/store/store.h"
#include "pc-library/subsonic/compat.h"
#include "pc-library/web/http.h"

namespace lyravale::main {
namespace {

std::string body(subsonic::CompatApi& api, const std::string& target) {
  web::Reply reply;
  api.handle(reply, web::makeRequest("GET", target));
  reply.drainSource();
  return reply.body;
}

TEST(ConcurrencyStateTest, WritersReadersAndRescansMeetWithoutLosingAWrite) {
  library::test::TempTree music, data;
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(music.file("Artist " + std::to_string(i % 3) + "/Album/" + std::to_string(i) + ".mp3",
                           std::string(1000 + i, static_cast<char>('a' + i))));
  }
  library::Library lib(music.root());
  lib.scan();
  auto opened = store::Store::open(data.root());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<store::Store>>(opened));
  std::unique_ptr<store::Store> st = std::move(std::get<std::unique_ptr<store::Store>>(opened));
  // No media pass: its thread would outlive the test's library.
  subsonic::CompatApi api(lib, "pw", nullptr, {}, st.get());
  // The file that the rescans move is left out: while it is away its ID names nothing.
  std::vector<std::string> ids;
  for (const library::Track& t : lib.current()->tracks) {
    if (t.Rel() != "Artist 0/Album/0.mp3") ids.emplace_back(t.ID());
  }

  constexpr int kRounds = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      const std::string user = "&u=user" + std::to_string(w);
      for (int i = 0; i < kRounds; ++i) {
        const std::string& id = ids[static_cast<std::size_t>(i + w) % ids.size()];
        for (const std::string& call :
             {"scrobble?id=" + id, "star?id=" + id, "setRating?rating=3&id=" + id, "savePlayQueue?id=" + id,
              "createPlaylist?name=p&songId=" + id, "createBookmark?position=5&id=" + id, "unstar?id=" + id}) {
          if (body(api, "/rest/" + call + "&p=pw" + user).find("status=\"ok\"") == std::string::npos) ++failures;
        }
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kRounds; ++i) {
        for (const char* call : {"getStarred2", "getAlbumList2?type=frequent", "search3?query=", "getPlaylists",
                                 "getPlayQueue", "getBookmarks", "getNowPlaying"}) {
          const std::string sep = std::string(call).find('?') == std::string::npos ? "?" : "&";
          if (body(api, std::string("/rest/") + call + sep + "p=pw&u=user" + std::to_string(r)).find(
                  "status=\"ok\"") == std::string::npos) {
            ++failures;
          }
        }
      }
    });
  }
  // Rescans that rename a file back and forth meanwhile.
  threads.emplace_back([&] {
    namespace fs = std::filesystem;
    const fs::path a = library::test::fsPath(music.path("Artist 0/Album/0.mp3"));
    const fs::path b = library::test::fsPath(music.path("Artist 0/Album/0 moved.mp3"));
    for (int i = 0; i < 6; ++i) {
      std::error_code ec;
      fs::rename(i % 2 == 0 ? a : b, i % 2 == 0 ? b : a, ec);
      lib.scan();
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Every play was counted.
  for (int w = 0; w < 4; ++w) {
    uint32_t plays = 0;
    for (const auto& [key, mark] : st->marks("user" + std::to_string(w), store::Kind::kSong)) plays += mark.plays;
    EXPECT_EQ(plays, static_cast<uint32_t>(kRounds));
  }
}

}  // namespace
}  // namespace lyravale::main
