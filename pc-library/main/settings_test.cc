#include "pc-library/main/settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace lyravale::main {
namespace {

namespace fs = std::filesystem;

using Env = std::map<std::string, std::string, std::less<>>;

EnvLookup lookupIn(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

SettingsResult resolve(std::vector<std::string> args, const Env& env) {
  args.insert(args.begin(), "pc-library");
  return resolveSettings(args, lookupIn(env));
}

std::string describe(const SettingsResult& r) {
  if (const auto* f = std::get_if<Failure>(&r)) return "failure " + std::to_string(f->exitStatus) + ": " + f->text;
  const auto& s = std::get<Settings>(r);
  return "music=" + s.musicDir + " listen=" + s.listenAddr + " passcode=" + s.passcode;
}

// A fresh folder under LYRAVALE_TEST_TMP (or /tmp), removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("LYRAVALE_TEST_TMP");
    fs::path root = (base != nullptr && *base != '\0') ? fs::path(base) : fs::path("/tmp");
    fs::create_directories(root);
    std::string pattern = (root / "settings_test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST(DefaultMusicTest, EnvironmentThenHomeFolder) {
  const struct {
    Env env;
    const char* want;
  } cases[] = {
      {{{"LYRAVALE_MUSIC_DIR", "/srv/music/"}, {"HOME", "/home/ann"}}, "/srv/music/"},  // used unchanged
      {{{"LYRAVALE_MUSIC_DIR", ""}, {"HOME", "/home/ann"}}, "/home/ann/Music/Lyravale"},
      {{{"HOME", "/home/ann/"}}, "/home/ann/Music/Lyravale"},
      {{{"HOME", "/home/x/../ann/."}}, "/home/ann/Music/Lyravale"},  // normalised
      {{{"HOME", "/"}}, "/Music/Lyravale"},
      {{{"HOME", ""}}, "Music/Lyravale"},  // unknown home: relative to the working folder
      {{}, "Music/Lyravale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(defaultMusic(lookupIn(c.env)), c.want);
  }
}

TEST(ResolveSettingsTest, UsageListingShowsResolvedDefaultsButNeverThePasscode) {
  const Env env = {{"LYRAVALE_MUSIC_DIR", "C:\\Users\\ann\\Music\\Lyravale"}, {"LYRAVALE_LIBRARY_TOKEN", "secret"}};
  const std::string listing =
      "Usage of pc-library:\n"
      "  -config string\n"
      "    \toptional config.json with music, listen, token\n"
      "  -listen string\n"
      "    \tlisten address (localhost only) (default \"127.0.0.1:4535\")\n"
      "  -music string\n"
      "    \tmusic folder (default \"C:\\\\Users\\\\ann\\\\Music\\\\Lyravale\")\n"
      "  -token string\n"
      "    \tpasscode\n";

  const SettingsResult help = resolve({"-music", "elsewhere", "-h"}, env);
  ASSERT_TRUE(std::holds_alternative<Failure>(help)) << describe(help);
  EXPECT_EQ(std::get<Failure>(help).kind, Failure::Kind::Usage);
  EXPECT_EQ(std::get<Failure>(help).exitStatus, 0);
  EXPECT_EQ(std::get<Failure>(help).text, listing);

  const SettingsResult bad = resolve({"-port", "1"}, env);
  ASSERT_TRUE(std::holds_alternative<Failure>(bad)) << describe(bad);
  EXPECT_EQ(std::get<Failure>(bad).kind, Failure::Kind::Usage);
  EXPECT_EQ(std::get<Failure>(bad).exitStatus, 2);
  EXPECT_EQ(std::get<Failure>(bad).text, "flag provided but not defined: -port\n" + listing);
}

TEST(ResolveSettingsTest, OptionsOverrideEnvironmentAndDefaults) {
  const Env none = {{"HOME", "/home/ann"}};
  const Env envSet = {{"HOME", "/home/ann"}, {"LYRAVALE_MUSIC_DIR", "/env/music"}, {"LYRAVALE_LIBRARY_TOKEN", "envtok"}};
  const struct {
    const char* name;
    std::vector<std::string> args;
    Env env;
    Settings want;
  } cases[] = {
      {"defaults", {"-token", "t"}, none, {"/home/ann/Music/Lyravale", "127.0.0.1:4535", "t"}},
      {"environment", {}, envSet, {"/env/music", "127.0.0.1:4535", "envtok"}},
      {"options win", {"-music=/opt/m", "-token", "t"}, envSet, {"/opt/m", "127.0.0.1:4535", "t"}},
      {"empty listen option wins", {"-listen=", "-token", "t"}, none, {"/home/ann/Music/Lyravale", "", "t"}},
      {"arguments after a word are ignored",
       {"-music", "D:\\M", "extra", "-listen", "x"},
       envSet,
       {"D:\\M", "127.0.0.1:4535", "envtok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SettingsResult r = resolve(c.args, c.env);
    ASSERT_TRUE(std::holds_alternative<Settings>(r)) << describe(r);
    const auto& s = std::get<Settings>(r);
    EXPECT_EQ(s.musicDir, c.want.musicDir);
    EXPECT_EQ(s.listenAddr, c.want.listenAddr);
    EXPECT_EQ(s.passcode, c.want.passcode);
  }
}

TEST(ResolveSettingsTest, MissingPasscodeIsFatal) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    Env env;
  } cases[] = {
      {"nowhere", {}, {}},
      {"empty environment", {}, {{"LYRAVALE_LIBRARY_TOKEN", ""}}},
      {"empty option beats environment", {"-token="}, {{"LYRAVALE_LIBRARY_TOKEN", "envtok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SettingsResult r = resolve(c.args, c.env);
    ASSERT_TRUE(std::holds_alternative<Failure>(r)) << describe(r);
    EXPECT_EQ(std::get<Failure>(r).kind, Failure::Kind::Fatal);
    EXPECT_EQ(std::get<Failure>(r).exitStatus, 1);
    EXPECT_EQ(std::get<Failure>(r).text, kMissingPasscode);
  }
}

using ConfigTest = TempDirTest;

TEST_F(ConfigTest, FileOverridesEverySourceWhenNonEmpty) {
  const Env envTok = {{"HOME", "/home/ann"}, {"LYRAVALE_LIBRARY_TOKEN", "envtok"}};
  const Env bare = {{"HOME", "/home/ann"}};
  const std::string home = "/home/ann/Music/Lyravale";
  const struct {
    const char* name;
    const char* file;
    std::vector<std::string> args;
    Env env;
    Settings want;
  } cases[] = {
      {"file wins over options",
       R"({"music":"/f/m","listen":"0.0.0.0:9","token":"ftok"})",
       {"-music", "/o/m", "-listen", "o:1", "-token", "otok"},
       envTok,
       {"/f/m", "0.0.0.0:9", "ftok"}},
      {"passcode only in the file", R"({"token":"ftok"})", {}, bare, {home, "127.0.0.1:4535", "ftok"}},
      {"empty member keeps the environment", R"({"token":""})", {}, envTok, {home, "127.0.0.1:4535", "envtok"}},
      {"file supplies what an empty option cleared", R"({"token":"ftok"})", {"-token="}, envTok,
       {home, "127.0.0.1:4535", "ftok"}},
      {"null members change nothing", R"({"music":null,"listen":null,"token":null})", {"-listen", "o:1"}, envTok,
       {home, "o:1", "envtok"}},
      {"null file changes nothing", " null\n", {}, envTok, {home, "127.0.0.1:4535", "envtok"}},
      {"empty object", "{}", {}, envTok, {home, "127.0.0.1:4535", "envtok"}},
      {"names match exactly", R"({"Music":"/x","TOKEN":"y","token":"ftok"})", {}, bare,
       {home, "127.0.0.1:4535", "ftok"}},
      {"unused string member ignored", R"({"theme":"dark","token":"ftok"})", {}, bare,
       {home, "127.0.0.1:4535", "ftok"}},
      {"later duplicate wins", R"({"token":"one","token":"two"})", {}, bare, {home, "127.0.0.1:4535", "two"}},
      {"later null duplicate wins", R"({"token":"one","token":null})", {}, envTok,
       {home, "127.0.0.1:4535", "envtok"}},
      {"unicode value", "{\"music\":\"/m/Bj\\u00f6rk\",\"token\":\"t\"}", {}, bare,
       {"/m/Bj\xc3\xb6rk", "127.0.0.1:4535", "t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-config", write("config.json", c.file)});
    const SettingsResult r = resolve(args, c.env);
    ASSERT_TRUE(std::holds_alternative<Settings>(r)) << describe(r);
    const auto& s = std::get<Settings>(r);
    EXPECT_EQ(s.musicDir, c.want.musicDir);
    EXPECT_EQ(s.listenAddr, c.want.listenAddr);
    EXPECT_EQ(s.passcode, c.want.passcode);
  }
}

TEST_F(ConfigTest, BadFileIsFatalBeforeThePasscodeCheck) {
  const struct {
    const char* name;
    const char* file;  // nullptr: no file at all
  } cases[] = {
      {"used member holds a number", R"({"music":5,"token":"t"})"},
      {"unused member holds a number", R"({"volume":11,"token":"t"})"},
      {"boolean member", R"({"token":true})"},
      {"array member", R"({"token":["t"]})"},
      {"object member", R"({"token":{"v":"t"}})"},
      {"array at top level", R"(["token","t"])"},
      {"string at top level", R"("t")"},
      {"number at top level", "4535"},
      {"empty file", ""},
      {"only blanks", " \n"},
      {"trailing text", R"({"token":"t"} {})"},
      {"syntax error", R"({'token':'t'})"},
      {"cut short", R"({"token":"t")"},
      {"missing file", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.file != nullptr ? write("bad.json", c.file) : at("absent.json");
    const SettingsResult r = resolve({"-config", path}, {});
    ASSERT_TRUE(std::holds_alternative<Failure>(r)) << describe(r);
    const auto& f = std::get<Failure>(r);
    EXPECT_EQ(f.kind, Failure::Kind::Fatal);
    EXPECT_EQ(f.exitStatus, 1);
    EXPECT_NE(f.text.find(path), std::string::npos) << f.text;  // not the passcode line
  }
}

TEST_F(ConfigTest, UnreadableFileGivesTheSystemError) {
  Settings s;
  const Status missing = loadConfig(at("absent.json"), s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(*missing.error, "open " + at("absent.json") + ": " + std::generic_category().message(ENOENT));

  const Status folder = loadConfig(dir_.string(), s);
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error->find(std::generic_category().message(EISDIR)), std::string::npos) << *folder.error;
}

TEST_F(ConfigTest, FailedFileLeavesSettingsUnchanged) {
  Settings s{"/m", "l:1", "p"};
  EXPECT_FALSE(loadConfig(write("c.json", R"({"music":"/f","token":"f","later":1})"), s).ok());
  EXPECT_EQ(s.musicDir, "/m");
  EXPECT_EQ(s.passcode, "p");
}

class LibraryFolderTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    oldMask_ = umask(0);  // so the mode asked for shows unchanged
  }
  void TearDown() override {
    umask(oldMask_);
    TempDirTest::TearDown();
  }
  mode_t oldMask_ = 0;
};

TEST_F(LibraryFolderTest, CreatesMissingParentsWithMode0755) {
  for (const std::string rel : {"a/b/c", "x/y/", "a/b/c"}) {  // the repeat finds it existing
    SCOPED_TRACE(rel);
    const Status st = createLibraryFolder(at(rel));
    ASSERT_TRUE(st.ok()) << *st.error;
    EXPECT_TRUE(fs::is_directory(at(rel)));
  }
  for (const char* rel : {"a", "a/b", "a/b/c", "x/y"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(fs::status(at(rel)).permissions(), static_cast<fs::perms>(0755));
  }
}

TEST_F(LibraryFolderTest, FailsForEmptyPathAndFiles) {
  const std::string file = write("song.mp3", "x");
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"empty path", ""},
      {"existing file", file},
      {"below a file", file + "/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = createLibraryFolder(c.path);
    ASSERT_FALSE(st.ok());
    EXPECT_FALSE(st.error->empty());
  }
  EXPECT_TRUE(fs::is_regular_file(file));
}

}  // namespace
}  // namespace lyravale::main
