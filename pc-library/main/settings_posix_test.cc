// Settings behaviour that is particular to POSIX systems: the home folder from
// HOME, the exact texts of errno, and the permission bits of new folders.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include <gtest/gtest.h>

#include "pc-library/library/temp_tree.h"
#include "pc-library/main/settings.h"
#include "pc-library/main/settings_testing.h"

namespace lyravale::main {
namespace {

namespace fs = std::filesystem;

using test::describe;
using test::Env;
using test::lookupIn;
using test::resolve;

// A non-empty LYRAVALE_MUSIC_DIR is taken as it stands, so /srv/music/ keeps its final slash. A
// path built from HOME ends up in normal form: /home/x/../ann/. gives /home/ann/Music/Lyravale.
// HOME set to / must still give an absolute path, while an empty or absent HOME gives a relative
// one.
TEST(DefaultMusicPosixTest, EnvironmentThenHomeFolder) {
  const struct {
    Env env;
    const char* want;
  } cases[] = {
      {{{"LYRAVALE_MUSIC_DIR", "/srv/music/"}, {"HOME", "/home/ann"}}, "/srv/music/"},  // used unchanged
      {{{"LYRAVALE_MUSIC_DIR", ""}, {"HOME", "/home/ann"}}, "/home/ann/Music/Lyravale"},
      {{{"HOME", "/home/ann/"}}, "/home/ann/Music/Lyravale"},
      {{{"HOME", "/home/x/../ann/."}}, "/home/ann/Music/Lyravale"},  // normalised
      {{{"HOME", "/"}}, "/Music/Lyravale"},
      {{{"HOME", "/home/Zo\xC3\xAB"}}, "/home/Zo\xC3\xAB/Music/Lyravale"},
      {{{"HOME", ""}}, "Music/Lyravale"},  // unknown home: relative to the working folder
      {{}, "Music/Lyravale"},
      {{{"USERPROFILE", "C:\\Users\\ann"}}, "Music/Lyravale"},  // the Windows home means nothing here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(defaultMusic(lookupIn(c.env)), c.want);
  }
}

TEST(ResolveSettingsPosixTest, HomeBasedDefaultReachesTheSettingsAndTheListing) {
  const Env env = {{"HOME", "/home/ann"}};
  const SettingsResult r = resolve({"-token", "t"}, env);
  ASSERT_TRUE(std::holds_alternative<Settings>(r)) << describe(r);
  EXPECT_EQ(std::get<Settings>(r).musicDir, "/home/ann/Music/Lyravale");

  // Help comes back as a Failure because it too ends start-up. The listing shows the home-based
  // path because resolveSettings() works out the default before it registers the options.
  const SettingsResult help = resolve({"-h"}, env);
  ASSERT_TRUE(std::holds_alternative<Failure>(help)) << describe(help);
  EXPECT_NE(std::get<Failure>(help).text.find("music folder (default \"/home/ann/Music/Lyravale\")\n"),
            std::string::npos);
}

// The umask belongs to the whole process, so the fixture saves the old one and puts it back after
// each test; otherwise later tests in the same program would create files with mask 0.
class PosixFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.ok());
    oldMask_ = umask(0);  // so the mode asked for shows unchanged
  }
  void TearDown() override { umask(oldMask_); }

  library::test::TempTree tree_;
  mode_t oldMask_ = 0;
};

TEST_F(PosixFilesTest, UnreadableConfigurationGivesTheErrnoText) {
  Settings s;
  const std::string absent = tree_.path("absent.json");
  const Status missing = loadConfig(absent, s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(*missing.error, "open " + absent + ": " + std::generic_category().message(ENOENT));

  // POSIX lets a folder be opened for reading and fails only at the read, so the text starts with
  // "read" and carries EISDIR, unlike the absent file above, which fails at "open".
  const Status folder = loadConfig(tree_.root(), s);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(*folder.error, "read " + tree_.root() + ": " + std::generic_category().message(EISDIR));
}

// With mask 0 the requested bits arrive unchanged. Under a common mask of 022, a wrong request for
// 0777 would also end as 0755 and go unnoticed. The parents a and a/b are checked too, since they
// are created on the way to a/b/c.
TEST_F(PosixFilesTest, NewFoldersGetMode0755) {
  for (const std::string rel : {"a/b/c", "x/y/"}) {
    SCOPED_TRACE(rel);
    const Status st = createLibraryFolder(tree_.path(rel));
    ASSERT_TRUE(st.ok()) << *st.error;
  }
  for (const char* rel : {"a", "a/b", "a/b/c", "x/y"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(fs::status(tree_.path(rel)).permissions(), static_cast<fs::perms>(0755));
  }
}

TEST_F(PosixFilesTest, FolderErrorsGiveTheErrnoText) {
  ASSERT_TRUE(tree_.file("song.mp3", "x"));
  const struct {
    std::string path;
    int code;
  } cases[] = {
      {"", ENOENT},
      {tree_.path("song.mp3"), ENOTDIR},
      {tree_.path("song.mp3/sub"), ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Status st = createLibraryFolder(c.path);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(*st.error, "mkdir " + c.path + ": " + std::generic_category().message(c.code));
  }
}

}  // namespace
}  // namespace lyravale::main
