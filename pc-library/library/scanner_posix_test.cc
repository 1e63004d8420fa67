// The scanner's cases that only POSIX systems can set up: symbolic links, "\" and
// bytes that are not UTF-8 inside names, folder modes, descriptor limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "pc-library/library/index.h"
#include "pc-library/library/index_testing.h"
#include "pc-library/library/scanner.h"
#include "pc-library/library/temp_tree.h"

namespace lyravale::library {
namespace {

std::vector<std::string> rels(const std::vector<Track>& tracks) {
  std::vector<std::string> out;
  for (const Track& t : tracks) out.emplace_back(t.Rel());
  return out;
}

class PosixScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.ok());
    for (const char* f : {"a.mp3", "a/x.mp3", "back\\slash.mp3", "bad\xFF.ogg"}) {
      ASSERT_TRUE(tree_.file(f, "data"));
    }
    ASSERT_TRUE(tree_.link("a", "zlinkdir"));            // link to a folder
    ASSERT_TRUE(tree_.link("a/x.mp3", "linked.ogg"));    // link to a file
    ASSERT_TRUE(tree_.link("nowhere", "dangling.mp3"));  // a link is never a folder
  }

  test::TempTree tree_;
};

TEST_F(PosixScannerTest, LinksAndOddBytesInOrder) {
  const std::vector<std::string> want = {
      "a.mp3",          "a/x.mp3",
      "back/slash.mp3",  // "\" in a name becomes "/"
      "bad\xFF.ogg",    "dangling.mp3",
      "linked.ogg",  // a link to a file is indexed like the file; zlinkdir is not entered
  };
  const auto snap = buildSnapshot(tree_.root());
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(rels(snap->tracks), want);

  std::vector<Track> walked;
  ASSERT_EQ(walkLibrary(normalizePath(tree_.root()), walked), WalkStatus::kDone);
  EXPECT_EQ(rels(walked), (std::vector<std::string>{"a/x.mp3", "a.mp3", "back/slash.mp3",
                                                    "bad\xFF.ogg", "dangling.mp3", "linked.ogg"}));
  EXPECT_EQ(snap->find(trackID("zlinkdir/x.mp3")), nullptr);
}

TEST_F(PosixScannerTest, TrackFieldsOfOddNames) {
  const auto snap = buildSnapshot(tree_.root());
  ASSERT_NE(snap, nullptr);
  const Track* slash = snap->find(trackID("back/slash.mp3"));
  ASSERT_NE(slash, nullptr);
  EXPECT_EQ(slash->Album(), "back");
  EXPECT_EQ(slash->Title(), "slash");
  EXPECT_EQ(slash->Path(), tree_.root() + "/back\\slash.mp3");  // name as on disk

  const Track* bad = snap->find(trackID("bad\xFF.ogg"));
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->Title(), "bad\xFF");
  EXPECT_EQ(bad->Path(), tree_.root() + "/bad\xFF.ogg");
  EXPECT_EQ(bad->SearchText(), "bad\xEF\xBF\xBD my music  bad\xEF\xBF\xBD.ogg");
}

TEST_F(PosixScannerTest, UnlistableFolderIsSkipped) {
  ASSERT_TRUE(tree_.file("locked/in.mp3"));
  ASSERT_EQ(chmod(tree_.path("locked").c_str(), 0), 0);
  const auto snap = buildSnapshot(tree_.root());
  ASSERT_NE(snap, nullptr);
  EXPECT_NE(snap->find(trackID("a/x.mp3")), nullptr);  // the rest is indexed
  if (geteuid() != 0) {  // root reads the folder regardless of its mode
    EXPECT_EQ(snap->find(trackID("locked/in.mp3")), nullptr);
  }
}

TEST_F(PosixScannerTest, LibraryFolderThatIsALinkGivesEmptyIndex) {
  ASSERT_TRUE(tree_.link(tree_.path("a"), "liblink"));
  for (const std::string& dir : {tree_.path("liblink"), tree_.path("liblink/")}) {
    SCOPED_TRACE(dir);  // a trailing separator does not follow the link either
    const auto snap = buildSnapshot(dir);
    ASSERT_NE(snap, nullptr);
    EXPECT_TRUE(snap->tracks.empty());
  }
}

// What only POSIX names can do between rescans: a "\\" inside a name gives the same
// Rel (and ID) as a real subfolder, the walk's later one wins the ID, and either
// may come and go; links change what they point to. Each rescan must give the
// index a fresh start builds.
TEST(PosixRescanTest, OddNamesBetweenRescans) {
  test::TempTree tree;
  ASSERT_TRUE(tree.ok());
  const auto path = [&](const char* rel) { return tree.path(std::string("lib/") + rel); };
  ASSERT_TRUE(tree.file("lib/a/b.mp3", "folder"));
  ASSERT_TRUE(tree.file("lib/bad\xFF.ogg"));
  Library lib(tree.path("lib"));
  lib.scan();
  const struct {
    const char* change;
    std::function<void()> apply;
  } steps[] = {
      {"a name with a backslash that gives an existing Rel", [&] { ASSERT_TRUE(tree.file("lib/a\\b.mp3", "name")); }},
      {"the subfolder's file goes", [&] { ASSERT_EQ(std::remove(path("a/b.mp3").c_str()), 0); }},
      {"it comes back", [&] { ASSERT_TRUE(tree.file("lib/a/b.mp3", "folder")); }},
      {"the backslash name goes", [&] { ASSERT_EQ(std::remove(path("a\\b.mp3").c_str()), 0); }},
      {"a link to a file", [&] { ASSERT_TRUE(tree.link("a/b.mp3", "lib/link.mp3")); }},
      {"the link now points to a folder", [&] {
         ASSERT_EQ(std::remove(path("link.mp3").c_str()), 0);
         ASSERT_TRUE(tree.link("a", "lib/link.mp3"));
       }},
      {"a folder replaced by a link to itself elsewhere", [&] {
         ASSERT_EQ(std::rename(path("a").c_str(), tree.path("elsewhere").c_str()), 0);
         ASSERT_TRUE(tree.link(tree.path("elsewhere"), "lib/a"));
       }},
      {"a name that is not UTF-8 renamed", [&] {
         ASSERT_EQ(std::rename(path("bad\xFF.ogg").c_str(), path("bad\xFE.ogg").c_str()), 0);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    lib.scan();
    const auto fresh = buildSnapshot(tree.path("lib"));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(test::describe(*lib.current()), test::describe(*fresh));
  }
}

// Runs in a child process whose descriptor limit is lowered and used up, and
// returns 0 or the number of the first check that failed.
int exhaustionChild(const std::string& dir) {
  Library lib(dir);
  lib.scan();
  if (lib.current()->tracks.size() != 2) return 1;

  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
  rl.rlim_cur = 64;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
  std::vector<int> fds;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
  if (errno != EMFILE || fds.empty()) return 3;

  // No descriptor left: the library folder itself cannot be opened.
  const std::vector<std::string> before = test::describe(*lib.current());
  if (buildSnapshot(dir) != nullptr) return 4;
  lib.scan();
  if (lib.current()->tracks.size() != 2) return 5;

  // One left: the library folder opens, its subfolder does not.
  close(fds.back());
  fds.pop_back();
  if (buildSnapshot(dir) != nullptr) return 6;
  lib.scan();
  if (lib.current()->tracks.size() != 2) return 7;
  // The failed rescans took the installed tracks over and dropped what they had
  // made: the installed index is whole.
  if (test::describe(*lib.current()) != before) return 11;

  // Two left: the whole walk, installed.
  close(fds.back());
  fds.pop_back();
  const auto whole = buildSnapshot(dir);
  if (whole == nullptr || whole->tracks.size() != 2) return 8;
  if (std::rename(dir.c_str(), (dir + "-gone").c_str()) != 0) return 9;
  lib.scan();  // a folder that is really gone still empties the index
  if (lib.current()->tracks.size() != 0) return 10;
  return 0;
}

TEST(DescriptorExhaustionTest, ScanKeepsPreviousIndexWhenOutOfDescriptors) {
  test::TempTree tree;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree.file("lib/one.mp3"));
  ASSERT_TRUE(tree.file("lib/sub/two.mp3"));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(exhaustionChild(tree.path("lib")));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  const char* checks[] = {
      "passed",
      "first scan finds both tracks",
      "lower the descriptor limit",
      "use up the descriptors",
      "no descriptor: buildSnapshot reports the failed walk",
      "no descriptor: scan keeps the previous index",
      "one descriptor: a subfolder that cannot be opened fails the walk",
      "one descriptor: scan keeps the previous index",
      "two descriptors: the whole walk succeeds",
      "move the library folder away",
      "a folder that is gone gives an empty index",
      "the failed scans left the installed index whole",
  };
  const int code = WEXITSTATUS(status);
  EXPECT_EQ(code, 0) << "failed: " << (code < 12 ? checks[code] : "unknown");
}

}  // namespace
}  // namespace lyravale::library
