// Latency and memory of the large Subsonic replies: getRandomSongs and search3
// over an in-memory library of 100,000 tracks, in XML and in JSON.
//
// For each case it prints the median and fastest time per request, the reply size,
// and the peak growth of heap memory while the request runs and its body is made
// piece by piece as the server sends it, counted by the replacement operator
// new/delete below (the piece buffer included).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "pc-library/library/index.h"
#include "pc-library/library/track.h"
#include "pc-library/subsonic/methods.h"
#include "pc-library/web/http.h"

namespace {

// Heap bytes in use through operator new, and the highest value since the last reset.
std::size_t gLive = 0;
std::size_t gPeak = 0;

void* countedNew(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) std::abort();  // the benchmark has no use for bad_alloc
  gLive += malloc_usable_size(p);
  gPeak = std::max(gPeak, gLive);
  return p;
}

void countedDelete(void* p) {
  if (p == nullptr) return;
  gLive -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return countedNew(n); }
void* operator new[](std::size_t n) { return countedNew(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return countedNew(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return countedNew(n); }
void operator delete(void* p) noexcept { countedDelete(p); }
void operator delete[](void* p) noexcept { countedDelete(p); }
void operator delete(void* p, std::size_t) noexcept { countedDelete(p); }
void operator delete[](void* p, std::size_t) noexcept { countedDelete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedDelete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedDelete(p); }

namespace {

using namespace lyravale;

constexpr int kTracks = 100'000;
constexpr int kRuns = 51;

// A library shaped like a real one: artists with albums of twelve tracks, a few
// names with characters that need escaping and a few with non-ASCII letters.
std::shared_ptr<const library::Snapshot> makeLibrary() {
  static const char* const kExt[] = {".mp3", ".flac", ".m4a", ".ogg", ".MP3"};
  std::vector<std::string> rels;
  rels.reserve(kTracks);
  char buf[256];
  for (int i = 0; i < kTracks; ++i) {
    const int artist = i / 120;
    const int album = i / 12;
    const char* amp = (artist % 17 == 0) ? " & Friends" : "";
    const char* accent = (album % 11 == 0) ? " \xC3\x89t\xC3\xA9" : "";
    std::snprintf(buf, sizeof buf, "Artist %04d%s/Album %05d%s/%02d - Track Title Number %06d%s", artist, amp,
                  album, accent, i % 12 + 1, i, kExt[i % 5]);
    rels.emplace_back(buf);
  }
  std::sort(rels.begin(), rels.end());
  auto snapshot = std::make_shared<library::Snapshot>();
  snapshot->tracks.reserve(rels.size());
  for (const std::string& rel : rels) {
    const auto mime = library::mediaType(library::extension(rel));
    snapshot->tracks.push_back(library::Track::make(rel, "/music/" + rel, mime.value_or("audio/mpeg")));
  }
  return snapshot;
}

using LibHandler = void (*)(const library::Library&, web::Reply&, const web::Request&);

struct Case {
  const char* name;
  LibHandler handler;
  const char* target;
};

void run(const library::Library& lib, const Case& c) {
  const web::Request req = web::makeRequest("GET", c.target);
  {
    web::Reply warmUp;
    c.handler(lib, warmUp, req);
  }
  std::vector<double> ms;
  std::size_t bodySize = 0;
  std::size_t bodyCapacity = 0;
  std::size_t peakGrowth = 0;
  for (int i = 0; i < kRuns; ++i) {
    const std::size_t base = gLive;
    gPeak = gLive;
    const auto start = std::chrono::steady_clock::now();
    {
      // The body as the server takes it: the handler's first piece, then the
      // source's pieces one after another in one buffer.
      web::Reply reply;
      c.handler(lib, reply, req);
      bodySize = reply.body.size();
      bodyCapacity = reply.body.capacity();
      if (reply.source) {
        for (bool done = false; !done;) {
          reply.body.clear();
          done = reply.source->next(reply.body, web::kBodyPiece);
          bodySize += reply.body.size();
          bodyCapacity = std::max(bodyCapacity, reply.body.capacity());
        }
      }
      const auto stop = std::chrono::steady_clock::now();
      ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    peakGrowth = std::max(peakGrowth, gPeak - base);
  }
  std::sort(ms.begin(), ms.end());
  const double mb = 1024.0 * 1024.0;
  std::printf("%-22s median %7.2f ms  min %7.2f ms  reply %7.2f MB  peak growth %7.3f MB (%.3fx reply; "
              "largest piece buffer %.3f MB)\n",
              c.name, ms[ms.size() / 2], ms.front(), bodySize / mb, peakGrowth / mb,
              bodySize ? double(peakGrowth) / bodySize : 0.0, bodyCapacity / mb);
}

}  // namespace

// Usage: subsonic_bench [--tree DIR] [NAME]: with --tree, the library is the scan
// of DIR instead of the made-up one; with NAME, only the cases whose name starts
// with it run.
int main(int argc, char** argv) {
  std::string tree;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--tree" && i + 1 < argc) {
      tree = argv[++i];
    } else {
      only = argv[i];
    }
  }
  library::Library lib(tree.empty() ? "unused" : tree);
  if (tree.empty()) {
    lib.install(makeLibrary());
  } else {
    lib.scan();
  }
  std::printf("library: %zu tracks, heap in use %.1f MB\n", lib.current()->tracks.size(), gLive / (1024.0 * 1024.0));

  const Case cases[] = {
      {"random xml", subsonic::subsonicRandom, "/rest/getRandomSongs.view"},
      {"random json", subsonic::subsonicRandom, "/rest/getRandomSongs.view?f=json"},
      {"search all xml", subsonic::subsonicSearch, "/rest/search3.view?query="},
      {"search all json", subsonic::subsonicSearch, "/rest/search3.view?f=json&query="},
      {"search 1/12 xml", subsonic::subsonicSearch, "/rest/search3.view?query=5+-+track"},
      {"search 1/12 json", subsonic::subsonicSearch, "/rest/search3.view?f=json&query=5+-+track"},
      {"search accent xml", subsonic::subsonicSearch, "/rest/search3.view?query=%C3%89T%C3%89"},
      {"search none xml", subsonic::subsonicSearch, "/rest/search3.view?query=zzzz"},
  };
  for (const Case& c : cases) {
    if (std::string(c.name).starts_with(only)) run(lib, c);
  }
  return 0;
}
