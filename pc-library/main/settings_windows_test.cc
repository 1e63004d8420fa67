// Start-up on Windows: the home folder from USERPROFILE, paths outside the ANSI
// code page through the wide environment, the wide file calls and standard error,
// and folder creation in the long path form.
#include <windows.h>

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "pc-library/library/temp_tree.h"
#include "pc-library/library/utf16.h"
#include "pc-library/library/winpath.h"
#include "pc-library/main/platform.h"
#include "pc-library/main/settings.h"
#include "pc-library/main/settings_testing.h"

namespace lyravale::main {
namespace {

using test::describe;
using test::Env;
using test::lookupIn;
using test::resolve;

// C:\Users\Zoë\Music\音楽, a path that no ANSI code page holds whole.
constexpr const char* kWideMusic = "C:\\Users\\Zo\xC3\xAB\\Music\\\xE9\x9F\xB3\xE6\xA5\xBD";
// The same in the usage listing, backslashes doubled.
constexpr const char* kWideMusicQuoted = "\"C:\\\\Users\\\\Zo\xC3\xAB\\\\Music\\\\\xE9\x9F\xB3\xE6\xA5\xBD\"";

bool isFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(reinterpret_cast<const wchar_t*>(library::systemPath(path).c_str()));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Sets a variable of the process environment for one test and restores it after.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(library::widen(name)) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(wide(name_), buf, 32768);
    if (n > 0 && n < 32768) old_ = std::u16string(reinterpret_cast<const char16_t*>(buf), n);
    set(value == nullptr ? nullptr : &(value_ = library::widen(value)));
  }
  ~ScopedVariable() { set(old_.has_value() ? &*old_ : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  static const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
  void set(const std::u16string* value) { SetEnvironmentVariableW(wide(name_), value ? wide(*value) : nullptr); }

  std::u16string name_;
  std::u16string value_;
  std::optional<std::u16string> old_;
};

TEST(DefaultMusicWindowsTest, EnvironmentThenUserProfile) {
  const struct {
    Env env;
    const char* want;
  } cases[] = {
      {{{"LYRAVALE_MUSIC_DIR", "D:/Songs/"}, {"USERPROFILE", "C:\\Users\\ann"}}, "D:/Songs/"},  // used unchanged
      {{{"USERPROFILE", "C:\\Users\\ann"}}, "C:\\Users\\ann\\Music\\Lyravale"},
      {{{"USERPROFILE", "C:\\Users\\ann\\"}}, "C:\\Users\\ann\\Music\\Lyravale"},
      {{{"USERPROFILE", "C:/Users/ann"}}, "C:\\Users\\ann\\Music\\Lyravale"},  // normalised to "\"
      {{{"USERPROFILE", "C:\\Users\\x\\..\\ann"}}, "C:\\Users\\ann\\Music\\Lyravale"},
      {{{"USERPROFILE", "\\\\server\\home\\ann"}}, "\\\\server\\home\\ann\\Music\\Lyravale"},
      {{{"USERPROFILE", "C:\\Users\\Zo\xC3\xAB"}}, "C:\\Users\\Zo\xC3\xAB\\Music\\Lyravale"},
      {{{"HOME", "/home/ann"}}, "Music\\Lyravale"},  // HOME means nothing here
      {{{"USERPROFILE", ""}}, "Music\\Lyravale"},   // unknown home: relative
      {{}, "Music\\Lyravale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(defaultMusic(lookupIn(c.env)), c.want);
  }
}

TEST(ResolveSettingsWindowsTest, WidePathFromEverySource) {
  const std::vector<std::string> program = {"pc-library.exe"};

  // The command line, as commandLine() hands it on in UTF-8.
  {
    const SettingsResult r = resolve({"-music", kWideMusic, "-token", "t"}, {});
    ASSERT_TRUE(std::holds_alternative<Settings>(r)) << describe(r);
    EXPECT_EQ(std::get<Settings>(r).musicDir, kWideMusic);
  }
  // The process environment, read through the wide API.
  {
    const ScopedVariable music("LYRAVALE_MUSIC_DIR", kWideMusic);
    const ScopedVariable token("LYRAVALE_LIBRARY_TOKEN", "Zo\xC3\xAB");
    const SettingsResult r = resolveSettings(program, systemEnvironment());
    ASSERT_TRUE(std::holds_alternative<Settings>(r)) << describe(r);
    EXPECT_EQ(std::get<Settings>(r).musicDir, kWideMusic);
    EXPECT_EQ(std::get<Settings>(r).passcode, "Zo\xC3\xAB");
  }
  // The home-based default under a USERPROFILE outside the code page, and its
  // listing with the backslashes doubled.
  {
    const ScopedVariable music("LYRAVALE_MUSIC_DIR", nullptr);
    const ScopedVariable home("USERPROFILE", "C:\\Users\\Zo\xC3\xAB\\\xE9\x9F\xB3\xE6\xA5\xBD");
    const ScopedVariable token("LYRAVALE_LIBRARY_TOKEN", "t");
    const SettingsResult r = resolveSettings(program, systemEnvironment());
    ASSERT_TRUE(std::holds_alternative<Settings>(r)) << describe(r);
    EXPECT_EQ(std::get<Settings>(r).musicDir, "C:\\Users\\Zo\xC3\xAB\\\xE9\x9F\xB3\xE6\xA5\xBD\\Music\\Lyravale");

    const std::vector<std::string> help = {"pc-library.exe", "-h"};
    const SettingsResult listing = resolveSettings(help, systemEnvironment());
    ASSERT_TRUE(std::holds_alternative<Failure>(listing)) << describe(listing);
    EXPECT_NE(std::get<Failure>(listing)
                  .text.find("(default \"C:\\\\Users\\\\Zo\xC3\xAB\\\\\xE9\x9F\xB3\xE6\xA5\xBD\\\\Music\\\\Lyravale\")"),
              std::string::npos)
        << std::get<Failure>(listing).text;
  }
  {
    const ScopedVariable music("LYRAVALE_MUSIC_DIR", kWideMusic);
    const SettingsResult listing = resolve({"-h"}, {{"LYRAVALE_MUSIC_DIR", kWideMusic}});
    ASSERT_TRUE(std::holds_alternative<Failure>(listing)) << describe(listing);
    EXPECT_NE(std::get<Failure>(listing).text.find(kWideMusicQuoted), std::string::npos);
  }
}

TEST(PlatformWindowsTest, EnvironmentTellsEmptyFromUnsetAndReadsLongValues) {
  const std::string longValue(5000, 'x');  // beyond the first buffer
  const ScopedVariable empty("LYRAVALE_TEST_EMPTY", "");
  const ScopedVariable unset("LYRAVALE_TEST_UNSET", nullptr);
  const ScopedVariable wide("LYRAVALE_TEST_LONG", (longValue + "\xE9\x9F\xB3").c_str());
  const EnvLookup env = systemEnvironment();
  EXPECT_EQ(env("LYRAVALE_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(env("LYRAVALE_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(env("LYRAVALE_TEST_LONG"), std::optional<std::string>(longValue + "\xE9\x9F\xB3"));
}

TEST(PlatformWindowsTest, CommandLineStartsWithTheProgram) {
  const std::vector<std::string> words = commandLine(0, nullptr);
  ASSERT_FALSE(words.empty());
  EXPECT_NE(words[0].find("main_test"), std::string::npos) << words[0];
}

TEST(PlatformWindowsTest, StandardErrorFileGetsTheUtf8Bytes) {
  testing::internal::CaptureStderr();
  writeStderr("Zo\xC3\xAB \xE9\x9F\xB3\xE6\xA5\xBD\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Zo\xC3\xAB \xE9\x9F\xB3\xE6\xA5\xBD\n");
}

class WideFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tree_.ok()); }
  library::test::TempTree tree_;
};

TEST_F(WideFilesTest, ConfigurationFileAtAWidePathWithAWideValue) {
  const std::string rel = "Zo\xC3\xAB \xE9\x9F\xB3\xE6\xA5\xBD/config.json";
  // The JSON text of kWideMusic: its backslashes escaped, its letters as UTF-8.
  ASSERT_TRUE(tree_.file(rel, "{\"music\":\"C:\\\\Users\\\\Zo\xC3\xAB\\\\Music\\\\\xE9\x9F\xB3\xE6\xA5\xBD\",\"token\":\"t\"}"));
  const SettingsResult r = resolve({"-config", tree_.path(rel)}, {});
  ASSERT_TRUE(std::holds_alternative<Settings>(r)) << describe(r);
  EXPECT_EQ(std::get<Settings>(r).musicDir, kWideMusic);
}

TEST_F(WideFilesTest, CreatesWideAndLongFolders) {
  // Beyond 260 characters, and a last name with a trailing dot, which only the
  // long form passes to the file system unchanged.
  std::string deep = "Zo\xC3\xAB/\xE9\x9F\xB3\xE6\xA5\xBD";
  while (deep.size() < 300) deep += "/a folder name of some forty characters";
  deep += "/last.";
  for (const std::string& rel : {std::string("Zo\xC3\xAB/Music/\xE9\x9F\xB3\xE6\xA5\xBD"), deep}) {
    SCOPED_TRACE(rel.size());
    const Status st = createLibraryFolder(tree_.path(rel));
    ASSERT_TRUE(st.ok()) << *st.error;
    EXPECT_TRUE(isFolder(tree_.path(rel)));
    EXPECT_TRUE(createLibraryFolder(tree_.path(rel)).ok()) << "an existing folder is fine";
  }
  EXPECT_FALSE(isFolder(tree_.path(deep.substr(0, deep.size() - 1)))) << "the dot was dropped";
  // The temporary tree's removal goes through the short form, which cannot name it.
  EXPECT_TRUE(RemoveDirectoryW(reinterpret_cast<const wchar_t*>(library::systemPath(tree_.path(deep)).c_str())));
}

TEST_F(WideFilesTest, FolderErrorsGiveTheSystemText) {
  ASSERT_TRUE(tree_.file("song.mp3", "x"));
  for (const std::string& path : {std::string(), tree_.path("song.mp3"), tree_.path("song.mp3/sub")}) {
    SCOPED_TRACE(path);
    const Status st = createLibraryFolder(path);
    ASSERT_FALSE(st.ok());
    const std::string prefix = "mkdir " + path + ": ";
    ASSERT_TRUE(st.error->starts_with(prefix)) << *st.error;
    EXPECT_GT(st.error->size(), prefix.size());
    EXPECT_EQ(st.error->find("system error"), std::string::npos) << "FormatMessageW found no text: " << *st.error;
    EXPECT_NE(st.error->back(), '\n');
  }
  Settings s;
  const Status missing = loadConfig(tree_.path("absent.json"), s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->find("system error"), std::string::npos) << *missing.error;
}

}  // namespace
}  // namespace lyravale::main
