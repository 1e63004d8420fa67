// Scan benchmark: builds a synthetic library, then times a first scan and a rescan
// of the unchanged tree against `find DIR -type f` over the same tree, and reports
// the process's resident memory per track after a first scan and after ten more
// (the library alone, as the server keeps it). Not a test: it prints figures and
// asserts nothing.
//
//   scan_bench [--files N] [--runs R] [--dir PARENT] [--tree DIR]
//
// The tree is made in a fresh folder below PARENT (default $LYRAVALE_BENCH_TMP,
// $TMPDIR or /tmp) and removed afterwards. With --tree, DIR is made if missing,
// scanned, and kept for later runs (N then only shapes a tree that is new). Each
// timing is the best of R runs after one untimed warm-up run, so all of them read a
// warm page cache.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <fstream>

#include "pc-library/library/index.h"
#include "pc-library/library/workers.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using lyravale::library::buildSnapshot;

constexpr int kTracksPerFolder = 50;
constexpr int kFoldersPerArtist = 10;
constexpr const char* kExts[] = {".mp3", ".flac", ".m4a", ".ogg"};

bool touch(int dirfd, const char* name) {
  const int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// N audio files in N/50 album folders below artist folders, relative paths of about
// 60 bytes in mixed case, plus a cover and a playlist per album and a few links.
bool makeTree(const std::string& root, long files, long& made) {
  made = 0;
  const long folders = std::max(1L, files / kTracksPerFolder);
  char artist[64], album[160], name[128];
  for (long f = 0; f < folders; ++f) {
    std::snprintf(artist, sizeof artist, "%s/Artist Number %04ld", root.c_str(),
                  f / kFoldersPerArtist);
    if (f % kFoldersPerArtist == 0 && mkdir(artist, 0755) != 0) return false;
    std::snprintf(album, sizeof album, "%s/Album Title %05ld", artist, f);
    if (mkdir(album, 0755) != 0) return false;
    const int dfd = open(album, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    const long count = f + 1 == folders ? files - made : kTracksPerFolder;
    for (long t = 0; t < count; ++t, ++made) {
      std::snprintf(name, sizeof name, "%02ld - A Song Title %06ld%s", t + 1, made,
                    kExts[made % 4]);
      if (!touch(dfd, name)) return false;
    }
    touch(dfd, "cover.jpg");
    touch(dfd, "playlist.m3u");
    close(dfd);
  }
  // A few links: to folders (not entered) and to files (indexed).
  for (int i = 0; i < 5 && i < folders; ++i) {
    std::snprintf(artist, sizeof artist, "%s/Link To Album %d", root.c_str(), i);
    std::snprintf(album, sizeof album, "Artist Number %04d/Album Title %05d",
                  i / kFoldersPerArtist, i);
    if (symlink(album, artist) != 0) return false;
    std::snprintf(artist, sizeof artist, "%s/Linked Song %d.mp3", root.c_str(), i);
    if (symlink("x", artist) != 0) return false;
  }
  return true;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double timeFind(const std::string& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"find", dir.c_str(), "-type", "f", nullptr};
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return ms(end - start);
}

// The resident memory of this process (VmRSS), in bytes.
long long residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long files = 10000;
  int runs = 5;
  std::string parent;
  std::string tree;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--files") {
      files = std::atol(argv[i + 1]);
    } else if (opt == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else if (opt == "--dir") {
      parent = argv[i + 1];
    } else if (opt == "--tree") {
      tree = argv[i + 1];
    } else {
      std::fprintf(stderr,
                   "usage: scan_bench [--files N] [--runs R] [--dir PARENT] [--tree DIR]\n");
      return 2;
    }
  }
  if (parent.empty()) {
    const char* p = std::getenv("LYRAVALE_BENCH_TMP");
    if (p == nullptr || *p == '\0') p = std::getenv("TMPDIR");
    parent = p != nullptr && *p != '\0' ? p : "/tmp";
  }
  if (files < 1 || runs < 1) {
    std::fprintf(stderr, "scan_bench: --files and --runs must be positive\n");
    return 2;
  }
  std::string root = tree.empty() ? parent + "/scan-bench-XXXXXX" : tree;
  bool fresh = true;
  if (!tree.empty()) {
    struct stat st;
    fresh = stat(root.c_str(), &st) != 0;
    if (fresh && mkdir(root.c_str(), 0755) != 0) root.clear();
  } else if (mkdtemp(root.data()) == nullptr) {
    root.clear();
  }
  if (root.empty()) {
    std::fprintf(stderr, "scan_bench: cannot make the tree folder: %s\n", std::strerror(errno));
    return 1;
  }

  long made = 0;
  const auto genStart = Clock::now();
  const bool ok = !fresh || makeTree(root, files, made);
  const double genMs = ms(Clock::now() - genStart);
  if (!ok) {
    std::fprintf(stderr, "scan_bench: making the tree failed after %ld files: %s\n", made,
                 std::strerror(errno));
  }

  // Memory: the process's resident memory before the first scan and after it, and
  // after ten rescans of the unchanged tree, with the library's own scan.
  size_t tracks = 0;
  double perTrack = 0, perTrackAfter = 0;
  {
    const long long before = residentBytes();
    lyravale::library::Library lib(root);
    lib.scan();
    const long long once = residentBytes();
    for (int i = 0; i < 10; ++i) lib.scan();
    const long long ten = residentBytes();
    tracks = lib.current()->tracks.size();
    if (tracks > 0) {
      perTrack = static_cast<double>(once - before) / tracks;
      perTrackAfter = static_cast<double>(ten - before) / tracks;
    }
  }

  const unsigned threads = lyravale::library::processorCount();
  timeFind(root);  // warm-up
  double bestScan = 1e300, bestRescan = 1e300, bestFind = 1e300;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    const auto snap = buildSnapshot(root, nullptr, threads);
    bestScan = std::min(bestScan, ms(Clock::now() - start));
    start = Clock::now();
    const auto again = buildSnapshot(root, snap.get(), threads);
    bestRescan = std::min(bestRescan, ms(Clock::now() - start));
    bestFind = std::min(bestFind, timeFind(root));
  }

  std::printf(
      "files=%ld tracks=%zu gen_ms=%.0f scan_ms=%.2f rescan_ms=%.2f find_ms=%.2f ratio=%.2f "
      "rescan_ratio=%.2f bytes_per_track=%.1f after_ten=%.1f\n",
      fresh ? made : -1L, tracks, genMs, bestScan, bestRescan, bestFind, bestFind > 0 ? bestScan / bestFind : 0,
      bestScan > 0 ? bestRescan / bestScan : 0, perTrack, perTrackAfter);

  if (tree.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return ok ? 0 : 1;
}
