// Lower-casing and trimming speed: appendLowerText and trimSpace over 100,000
// generated texts of about 60 bytes, in three sets: ASCII only (the common case of
// file names), mixed scripts (Latin with accents, Greek, Cyrillic, CJK, full-width
// forms, a few invalid bytes) and non-ASCII only.
//
// For each set it prints the fastest of the runs in nanoseconds per text and in
// megabytes per second of input. Not a test: it prints figures and asserts nothing.
//
//   text_bench [--texts N] [--runs R]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
  long n = 100000;
  int runs = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--texts") == 0 && i + 1 < argc) {
      n = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--texts N] [--runs R]\n", argv[0]);
      return 2;
    }
  }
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
