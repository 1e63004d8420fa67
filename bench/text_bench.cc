// Lower-casing and trimming speed: appendLowerText and trimSpace over 100,000
// generated texts of about 60 bytes, in three sets: ASCII only (the common case of
// file names), mixed scripts (Latin with accents, Greek, Cyrillic, CJK, full-width
// forms, a few invalid bytes) and non-ASCII only.
//
// For each set it prints the fastest of the runs in nanoseconds per text and in
// megabytes per second of input. Not a test: it prints figures and asserts nothing.
//
// With --search N it times searchTracks instead, in process, over a library of N
// generated paths in "Artist River 0000/Album Light 00000/25 - Silver Wild.mp3"
// form: for each query, the median of the runs with one thread searching and with
// two and four searching at once, and the number of results.
//
//   text_bench [--texts N] [--runs R] [--search N [--query Q]]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pc-library/library/index.h"
#include "pc-library/library/search.h"
#include "pc-library/library/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Pieces the mixed texts are made of; each is a whole UTF-8 sequence or an ASCII
// run, except the two invalid bytes.
constexpr const char* kAscii[] = {"Artist Number ", "Album Title ", "07 - ", "Track Name", ".mp3",
                                  "/", " Live", "The ", "Remix"};
constexpr const char* kWide[] = {
    "\xC3\x89t\xC3\xA9",                          // Été
    "\xC3\x9C" "ber",                             // Über
    "\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1",   // Σοφία
    "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",  // Москва
    "\xE6\x9D\xB1\xE4\xBA\xAC",                   // 東京
    "\xEF\xBC\xA1\xEF\xBC\xA2",                   // ＡＢ
    "\xC4\xB0stanbul",                            // İstanbul
    "\xFF",                                       // invalid byte
};

// A small deterministic generator, so every run and every build sees the same texts.
uint32_t next(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

std::vector<std::string> makeTexts(long n, int wideEvery) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  uint32_t state = 12345;
  for (long i = 0; i < n; ++i) {
    std::string s;
    while (s.size() < 60) {
      const bool wide = wideEvery > 0 && next(state) % static_cast<uint32_t>(wideEvery) == 0;
      if (wide) {
        s += kWide[next(state) % std::size(kWide)];
      } else {
        s += kAscii[next(state) % std::size(kAscii)];
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

struct Figures {
  double nsPerText;
  double mbPerSecond;
};

template <typename Work>
Figures measure(const std::vector<std::string>& texts, int runs, Work work) {
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    std::size_t sink = 0;
    for (const auto& t : texts) sink += work(t);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (sink == 1) std::printf(" ");  // keeps the work from being dropped
    best = std::min(best, s);
  }
  return {best * 1e9 / static_cast<double>(texts.size()), static_cast<double>(bytes) / best / 1e6};
}

// The search library: albums of 25 tracks, ten albums an artist, the words drawn
// from a short list so that common words match thousands of tracks.
std::shared_ptr<const lyravale::library::Snapshot> makeLibrary(long n) {
  using namespace lyravale::library;
  constexpr const char* kWords[] = {"River", "Light", "Silver", "Wild",  "Velvet", "Ocean", "Night", "Storm",
                                    "Blue",  "Gold",  "Rain",   "Fire",  "Stone",  "Echo",  "Dream", "Shadow",
                                    "Amber", "Glass", "Moon",   "Ember", "Field",  "Cloud", "Iron",  "Dust"};
  constexpr uint32_t kCount = std::size(kWords);
  uint32_t state = 777;
  std::vector<std::string> rels;
  rels.reserve(static_cast<std::size_t>(n));
  char buf[256];
  for (long i = 0; i < n; ++i) {
    const long album = i / 25, artist = album / 10;
    const char* artistWord = kWords[(static_cast<uint32_t>(artist) * 7 + 3) % kCount];
    const char* albumWord = kWords[(static_cast<uint32_t>(album) * 5 + 1) % kCount];
    const char* a = kWords[next(state) % kCount];
    const char* b = kWords[next(state) % kCount];
    std::snprintf(buf, sizeof buf, "Artist %s %04ld/Album %s %05ld/%02ld - %s %s.mp3", artistWord, artist, albumWord,
                  album, i % 25 + 1, a, b);
    rels.emplace_back(buf);
  }
  std::vector<Track> walk(rels.size());
  const TrackFolder folder("/m");
  TrackWorkspace workspace;
  for (std::size_t begin = 0; begin < rels.size(); begin += 4096) {
    std::vector<TrackSource> sources;
    for (std::size_t i = begin; i < std::min(rels.size(), begin + 4096); ++i) sources.push_back({rels[i], 0, nullptr});
    if (!Track::makeMany(folder, sources, &walk[begin], workspace)) std::abort();
  }
  return makeSnapshot(std::move(walk));
}

// The median time of `runs` searches for `needle`, each of `clients` threads
// searching at once, in milliseconds; `hits` gets the number of results.
double searchMedian(const lyravale::library::Snapshot& snap, const std::string& needle,
                    lyravale::library::SearchFields fields, int clients, int runs, std::size_t& hits) {
  std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  std::vector<std::size_t> found(static_cast<std::size_t>(clients));
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        found[static_cast<std::size_t>(c)] = lyravale::library::searchTracks(snap, needle, fields).size();
        times[static_cast<std::size_t>(c)].push_back(std::chrono::duration<double>(Clock::now() - start).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  hits = found[0];
  return all[all.size() / 2] * 1e3;
}

int searchBench(long n, int runs, const char* only) {
  using namespace lyravale::library;
  const auto start = Clock::now();
  const auto snap = makeLibrary(n);
  std::printf("library of %zu tracks made in %.1f s\n", snap->tracks.size(),
              std::chrono::duration<double>(Clock::now() - start).count());
  std::printf("%-16s %6s %9s %9s %9s %9s\n", "query", "fields", "results", "1 ms", "2 ms", "4 ms");
  std::vector<std::string> queries = {"zzzq", "velvet oceanq", "blue 0014", "velvet ocean", "night stor",
                                     "e",    "mp3",           "r/album",   "ocean velvet ", std::string(16, 'e')};
  if (only != nullptr) queries = {only};
  for (const std::string& q : queries) {
    for (SearchFields f : {SearchFields::kTrack, SearchFields::kSong}) {
      std::size_t hits = 0;
      const double one = searchMedian(*snap, q, f, 1, runs, hits);
      const double two = searchMedian(*snap, q, f, 2, runs, hits);
      const double four = searchMedian(*snap, q, f, 4, runs, hits);
      std::printf("%-16s %6s %9zu %9.3f %9.3f %9.3f\n", q.c_str(), f == SearchFields::kTrack ? "track" : "song", hits, one,
                  two, four);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long n = 100000;
  int runs = 20;
  long search = 0;
  const char* only = nullptr;  // one query of the search table instead of all
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--texts") == 0 && i + 1 < argc) {
      n = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--search") == 0 && i + 1 < argc) {
      search = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--query") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--texts N] [--runs R] [--search N [--query Q]]\n", argv[0]);
      return 2;
    }
  }
  if (search > 0) return searchBench(search, runs, only);
  const struct {
    const char* name;
    int wideEvery;  // one piece in this many is non-ASCII; 0: none, 1: all
  } sets[] = {{"ascii", 0}, {"mixed", 4}, {"nonascii", 1}};

  std::printf("%-10s %-8s %12s %10s\n", "set", "op", "ns/text", "MB/s");
  for (const auto& set : sets) {
    const std::vector<std::string> texts = makeTexts(n, set.wideEvery);
    std::string out;
    const Figures lower = measure(texts, runs, [&out](const std::string& t) {
      out.clear();
      lyravale::library::appendLowerText(out, t);
      return out.size();
    });
    std::printf("%-10s %-8s %12.1f %10.0f\n", set.name, "lower", lower.nsPerText, lower.mbPerSecond);
    // Blanks at both ends, so trimSpace decodes and classifies a few code points.
    std::vector<std::string> padded;
    padded.reserve(texts.size());
    for (const auto& t : texts) padded.push_back("\xE3\x80\x80 " + t + "\xC2\xA0\t");
    const Figures trim = measure(padded, runs, [](const std::string& t) {
      return lyravale::library::trimSpace(t).size();
    });
    std::printf("%-10s %-8s %12.1f %10.0f\n", set.name, "trim", trim.nsPerText, trim.mbPerSecond);
  }
  return 0;
}
