// Latency of the compatible Subsonic mode over a library of 100,000 real (empty)
// files: getArtists, getAlbumList2 (size 500) and a search3 page of 500 with the
// empty query, in XML and in JSON; the time to build the artist and album tables
// once a rescan has installed a new index; and what the song sizes cost.
//
// Song records carry each file's size, read from the file system when a reply is
// built, so the scan itself is unchanged. The benchmark shows the scan's time
// beside the scan plus one metadata read per track (what reading sizes during
// the scan would cost), and the cost of the sizes of one 500-song page.
// Not a test: it prints figures and asserts nothing.
//
//   subsonic_compat_bench [--dir PARENT]
//
// The tree is made in a fresh folder below PARENT (default $LYRAVALE_BENCH_TMP,
// $TMPDIR or /tmp) and removed afterwards.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pc-library/library/index.h"
#include "pc-library/subsonic/browse.h"
#include "pc-library/subsonic/compat.h"
#include "pc-library/subsonic/filesize.h"
#include "pc-library/web/http.h"

namespace {

using namespace lyravale;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kTracks = 100'000;
constexpr int kRuns = 51;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  double median;
  double min;
};

Figures timed(int runs, const std::function<void()>& body) {
  body();  // warm-up
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    ms.push_back(msSince(start));
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front()};
}

// Artists of ten albums of twelve tracks, as in the strict benchmark, with a few
// names that need escaping and a few non-ASCII letters.
bool makeTree(const fs::path& root) {
  static const char* const kExt[] = {".mp3", ".flac", ".m4a", ".ogg", ".MP3"};
  char rel[256];
  for (int i = 0; i < kTracks; ++i) {
    const int artist = i / 120;
    const int album = i / 12;
    const char* amp = (artist % 17 == 0) ? " & Friends" : "";
    const char* accent = (album % 11 == 0) ? " \xC3\x89t\xC3\xA9" : "";
    std::snprintf(rel, sizeof rel, "Artist %04d%s/Album %05d%s/%02d - Track Title Number %06d%s", artist, amp,
                  album, accent, i % 12 + 1, i, kExt[i % 5]);
    const fs::path p = root / fs::path(std::u8string(reinterpret_cast<const char8_t*>(rel)));
    if (i % 12 == 0) {
      std::error_code ec;
      fs::create_directories(p.parent_path(), ec);
      if (ec) return false;
    }
    std::ofstream out(p, std::ios::binary);
    if (!out) return false;
    out << (i % 7);  // one byte
  }
  return true;
}

void report(const char* name, Figures f, std::size_t bytes) {
  std::printf("%-26s median %7.3f ms  min %7.3f ms  reply %8.1f KB\n", name, f.median, f.min, bytes / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string parent;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--dir") parent = argv[i + 1];
  }
  if (parent.empty()) {
    const char* env = std::getenv("LYRAVALE_BENCH_TMP");
    if (env == nullptr || *env == '\0') env = std::getenv("TMPDIR");
    parent = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  const fs::path root = fs::path(parent) / ("subsonic-compat-bench-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(root, ec);
  auto start = Clock::now();
  if (ec || !makeTree(root)) {
    std::fprintf(stderr, "cannot make the tree below %s\n", root.c_str());
    fs::remove_all(root, ec);
    return 1;
  }
  std::printf("tree: %d files made in %.0f ms\n", kTracks, msSince(start));

  library::Library lib(root.string());
  const Figures scan = timed(5, [&] { lib.scan(); });
  const Figures scanAndStat = timed(5, [&] {
    lib.scan();
    int64_t total = 0;
    for (const library::Track& t : lib.current()->tracks) total += subsonic::fileSize(t.Path()).value_or(0);
    if (total < 0) std::abort();
  });
  std::printf("scan (as it is)             median %7.1f ms  min %7.1f ms  %zu tracks\n", scan.median, scan.min,
              lib.current()->tracks.size());
  std::printf("scan + a size per track     median %7.1f ms  min %7.1f ms  (+%.0f%% if sizes were read by the scan)\n",
              scanAndStat.median, scanAndStat.min, 100.0 * (scanAndStat.median - scan.median) / scan.median);

  const auto snapshot = lib.current();
  const Figures build = timed(11, [&] { (void)subsonic::buildBrowse(*snapshot); });
  const auto tables = subsonic::buildBrowse(*snapshot);
  std::printf("artist and album tables     median %7.1f ms  min %7.1f ms  (%zu artists, %zu albums)\n",
              build.median, build.min, tables->artists.size(), tables->albums.size());
  const Figures sizes = timed(kRuns, [&] {
    int64_t total = 0;
    for (int i = 0; i < 500; ++i) total += subsonic::fileSize(snapshot->tracks[i * 97].Path()).value_or(0);
    if (total < 0) std::abort();
  });
  std::printf("sizes of 500 songs          median %7.3f ms  min %7.3f ms\n", sizes.median, sizes.min);

  subsonic::CompatApi api(lib, "pw");
  // The first request after an install builds the tables.
  start = Clock::now();
  {
    web::Reply reply;
    api.handle(reply, web::makeRequest("GET", "/rest/ping.view?p=pw"));
  }
  const double ping = msSince(start);
  start = Clock::now();
  {
    web::Reply reply;
    api.handle(reply, web::makeRequest("GET", "/rest/getArtists.view?p=pw"));
  }
  std::printf("first getArtists (ping %.3f ms before it): %.1f ms, tables built within\n", ping, msSince(start));

  const struct {
    const char* name;
    const char* target;
  } cases[] = {
      {"getArtists xml", "/rest/getArtists.view?u=a&p=pw"},
      {"getArtists json", "/rest/getArtists.view?u=a&p=pw&f=json"},
      {"getAlbumList2 500 xml", "/rest/getAlbumList2.view?u=a&p=pw&type=alphabeticalByName&size=500&offset=4000"},
      {"getAlbumList2 500 json",
       "/rest/getAlbumList2.view?u=a&p=pw&type=alphabeticalByName&size=500&offset=4000&f=json"},
      {"search3 \"\" 500 xml",
       "/rest/search3.view?u=a&p=pw&query=%22%22&artistCount=500&albumCount=500&songCount=500&songOffset=50000"},
      {"search3 \"\" 500 json",
       "/rest/search3.view?u=a&p=pw&query=%22%22&artistCount=500&albumCount=500&songCount=500&songOffset=50000"
       "&f=json"},
      {"search3 songs 500 json", "/rest/search3.view?u=a&p=pw&query=&artistCount=0&albumCount=0&songCount=500&f=json"},
      {"token ping", "/rest/ping.view?u=a&t=fdbb8253c13e376e6a36e3e1a2bfac26&s=abc"},
  };
  for (const auto& c : cases) {
    const web::Request req = web::makeRequest("GET", c.target);
    std::size_t bytes = 0;
    const Figures f = timed(kRuns, [&] {
      web::Reply reply;
      api.handle(reply, req);
      reply.drainSource();  // a long list is made as it is sent
      bytes = reply.body.size();
    });
    report(c.name, f, bytes);
  }
  fs::remove_all(root, ec);
  return 0;
}
