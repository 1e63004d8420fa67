#include "pc-library/main/settings.h"

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "pc-library/library/temp_tree.h"
#include "pc-library/library/walk.h"
#include "pc-library/main/settings_testing.h"

namespace lyravale::main {
namespace {

namespace fs = std::filesystem;

using library::test::fsPath;
using test::describe;
using test::Env;
using test::resolve;

// A fresh folder for the files of one test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test works on a tree that was
  // not created.
  void SetUp() override { ASSERT_TRUE(tree_.ok()); }
  // Writes a file into the tree and returns its full path, ready to follow -config. It uses
  // EXPECT_TRUE because the ASSERT macros return without a value and so do not compile in a
  // function that returns a string.
  std::string write(const std::string& name, const std::string& content) {
    EXPECT_TRUE(tree_.file(name, content));
    return tree_.path(name);
  }
  std::string at(const std::string& name) const { return tree_.path(name); }

  library::test::TempTree tree_;
};

// Compares the whole listing, so the passcode "secret" from the environment would fail the test
// wherever it appeared. The default is printed in quotes with its backslashes escaped: C:\Users is
// listed as C:\\Users, which takes four backslashes in the literal below.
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

  // The -music option is read before -h, yet the listing must still show the folder from the
  // environment: it prints the defaults the options were registered with, not the values parsed so
  // far.
  const SettingsResult help = resolve({"-music", "elsewhere", "-h"}, env);
  ASSERT_TRUE(std::holds_alternative<Failure>(help)) << describe(help);
  EXPECT_EQ(std::get<Failure>(help).kind, Failure::Kind::Usage);
  EXPECT_EQ(std::get<Failure>(help).exitStatus, 0);
  EXPECT_EQ(std::get<Failure>(help).text, listing);

  // An unknown option yields the same listing after one line naming the option, with status 2
  // instead of 0.
  const SettingsResult bad = resolve({"-port", "1"}, env);
  ASSERT_TRUE(std::holds_alternative<Failure>(bad)) << describe(bad);
  EXPECT_EQ(std::get<Failure>(bad).kind, Failure::Kind::Usage);
  EXPECT_EQ(std::get<Failure>(bad).exitStatus, 2);
  EXPECT_EQ(std::get<Failure>(bad).text, "flag provided but not defined: -port\n" + listing);
}

TEST(ResolveSettingsTest, OptionsOverrideEnvironmentAndDefaults) {
  // The home-based default folder differs by system: the platform tests cover it.
  const Env none = {{"LYRAVALE_MUSIC_DIR", "/home/ann/Music/Lyravale"}};
  const Env envSet = {{"LYRAVALE_MUSIC_DIR", "/env/music"}, {"LYRAVALE_LIBRARY_TOKEN", "envtok"}};
  // The expected Settings name only the first three fields; subsonic keeps its initial value and
  // is not compared here. An option given as empty still counts as given, so -listen= clears the
  // default address. In the last case the word "extra" ends option parsing, so "-listen x" after
  // it has no effect and the passcode still comes from the environment.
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

// An empty environment variable is the same as none. An empty option is different: the
// environment's "envtok" is only the default of -token, so -token= replaces it with nothing and
// the final check fails, rather than falling back to the environment.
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

// The file is applied after the options, so its non-empty members win even over values typed on
// the command line. Empty and null members are skipped and leave what the earlier sources gave.
// With a duplicate only the later value counts, even when it is null: "one" followed by null
// leaves the environment's "envtok" in place, not "one".
TEST_F(ConfigTest, FileOverridesEverySourceWhenNonEmpty) {
  const std::string home = "/home/ann/Music/Lyravale";
  const Env envTok = {{"LYRAVALE_MUSIC_DIR", home}, {"LYRAVALE_LIBRARY_TOKEN", "envtok"}};
  const Env bare = {{"LYRAVALE_MUSIC_DIR", home}};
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
    // The case's own options stay in front and -config is added last, so the file's precedence
    // does not come from its place on the command line: the same holds wherever -config stands.
    args.insert(args.end(), {"-config", write("config.json", c.file)});
    const SettingsResult r = resolve(args, c.env);
    ASSERT_TRUE(std::holds_alternative<Settings>(r)) << describe(r);
    const auto& s = std::get<Settings>(r);
    EXPECT_EQ(s.musicDir, c.want.musicDir);
    EXPECT_EQ(s.listenAddr, c.want.listenAddr);
    EXPECT_EQ(s.passcode, c.want.passcode);
  }
}

// The environment is empty, so a file that was wrongly accepted without giving a passcode, such as
// the empty one, would end in the missing passcode text. That text holds no path, which is why
// looking for the path tells the two failures apart. Several cases do hold a valid token, so they
// would succeed if the bad part were overlooked. For the trailing text, the parser stops after the
// first object and loadConfig() reports the unread rest as an error.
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
      {"overridden member held a number", R"({"token":5,"token":"abc"})"},
      {"overridden unused member held an object", R"({"theme":{},"theme":"dark","token":"t"})"},
      {"number after a valid duplicate", R"({"token":"abc","token":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing-file case names a path that is never written, so it fails at opening instead of
    // decoding.
    const std::string path = c.file != nullptr ? write("bad.json", c.file) : at("absent.json");
    const SettingsResult r = resolve({"-config", path}, {});
    ASSERT_TRUE(std::holds_alternative<Failure>(r)) << describe(r);
    const auto& f = std::get<Failure>(r);
    EXPECT_EQ(f.kind, Failure::Kind::Fatal);
    EXPECT_EQ(f.exitStatus, 1);
    EXPECT_NE(f.text.find(path), std::string::npos) << f.text;  // not the passcode line
  }
}

// The mode is checked once, after the file has been applied. A bad environment value therefore
// does no harm when the file replaces it with a good one, and a bad file value is fatal even over
// a good environment. The comparison is exact, so "Compatible", " compatible" and "strict" with a
// line feed are refused instead of being trimmed or folded.
TEST_F(ConfigTest, SubsonicModeFromEnvironmentThenFile) {
  const struct {
    const char* name;
    const char* env;   // LYRAVALE_SUBSONIC; nullptr: not set
    const char* file;  // nullptr: no file
    const char* want;  // nullptr: fatal
  } cases[] = {
      {"default", nullptr, nullptr, "strict"},
      {"environment", "compatible", nullptr, "compatible"},
      {"empty environment counts as not set", "", nullptr, "strict"},
      {"file", nullptr, R"({"subsonic":"compatible"})", "compatible"},
      {"file overrides the environment", "compatible", R"({"subsonic":"strict"})", "strict"},
      {"empty member keeps the environment", "compatible", R"({"subsonic":""})", "compatible"},
      {"null member keeps the environment", "compatible", R"({"subsonic":null})", "compatible"},
      {"a good file value mends a bad environment", "Compatible", R"({"subsonic":"compatible"})", "compatible"},
      {"other case", "Compatible", nullptr, nullptr},
      {"blank around it", " compatible", nullptr, nullptr},
      {"trailing line feed", "strict\n", nullptr, nullptr},
      {"another word", "lenient", nullptr, nullptr},
      {"bad file value", nullptr, R"({"subsonic":"STRICT"})", nullptr},
      {"bad file value over a good environment", "compatible", R"({"subsonic":"on"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A passcode is present, so a fatal result in this loop can only come from the mode or the
    // file.
    Env env = {{"LYRAVALE_LIBRARY_TOKEN", "t"}};
    // A null pointer leaves the variable out of the map, while an empty text puts it in with no
    // value; the two cases must give the same result.
    if (c.env != nullptr) env["LYRAVALE_SUBSONIC"] = c.env;
    std::vector<std::string> args;
    if (c.file != nullptr) args = {"-config", write("mode.json", c.file)};
    const SettingsResult r = resolve(args, env);
    if (c.want == nullptr) {
      ASSERT_TRUE(std::holds_alternative<Failure>(r)) << describe(r);
      const auto& f = std::get<Failure>(r);
      EXPECT_EQ(f.kind, Failure::Kind::Fatal);
      EXPECT_EQ(f.exitStatus, 1);
      // The line names the setting and the accepted values.
      EXPECT_NE(f.text.find("LYRAVALE_SUBSONIC"), std::string::npos) << f.text;
      EXPECT_NE(f.text.find("\"subsonic\""), std::string::npos) << f.text;
      EXPECT_NE(f.text.find("\"strict\" and \"compatible\""), std::string::npos) << f.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<Settings>(r)) << describe(r);
      EXPECT_EQ(std::get<Settings>(r).subsonic, c.want);
    }
  }
  // A bad mode is told before a missing passcode.
  const SettingsResult both = resolve({}, {{"LYRAVALE_SUBSONIC", "x"}});
  ASSERT_TRUE(std::holds_alternative<Failure>(both));
  EXPECT_NE(std::get<Failure>(both).text, kMissingPasscode);
}

TEST_F(ConfigTest, FfmpegFromEnvironmentThenFile) {
  const struct {
    const char* name;
    const char* env;   // LYRAVALE_FFMPEG; nullptr: not set
    const char* file;  // nullptr: no file
    const char* want;  // nullptr: fatal
  } cases[] = {
      {"neither: empty, PATH is searched", nullptr, nullptr, ""},
      {"environment", "/opt/ff/ffmpeg", nullptr, "/opt/ff/ffmpeg"},
      {"file overrides the environment", "/opt/ff/ffmpeg", R"({"ffmpeg":"/usr/bin/ffmpeg"})", "/usr/bin/ffmpeg"},
      {"empty member keeps the environment", "/opt/ff/ffmpeg", R"({"ffmpeg":""})", "/opt/ff/ffmpeg"},
      {"null member keeps the environment", "/opt/ff/ffmpeg", R"({"ffmpeg":null})", "/opt/ff/ffmpeg"},
      {"names with blanks and quotes are kept as they are", nullptr, R"({"ffmpeg":"C:\\Program Files\\f \"x\".exe"})",
       "C:\\Program Files\\f \"x\".exe"},
      {"a number is refused", nullptr, R"({"ffmpeg":5})", nullptr},
      {"a NUL is refused", nullptr, R"({"ffmpeg":"/usr/bin/ffmpeg\u0000 -y"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = {{"LYRAVALE_LIBRARY_TOKEN", "t"}};
    if (c.env != nullptr) env["LYRAVALE_FFMPEG"] = c.env;
    std::vector<std::string> args;
    if (c.file != nullptr) args = {"-config", write("ffmpeg.json", c.file)};
    const SettingsResult r = resolve(args, env);
    if (c.want == nullptr) {
      ASSERT_TRUE(std::holds_alternative<Failure>(r)) << describe(r);
      EXPECT_NE(std::get<Failure>(r).text.find("\"ffmpeg\""), std::string::npos) << std::get<Failure>(r).text;
    } else {
      ASSERT_TRUE(std::holds_alternative<Settings>(r)) << describe(r);
      EXPECT_EQ(std::get<Settings>(r).ffmpeg, c.want);
    }
  }
}

TEST_F(ConfigTest, DataFolderFromEnvironmentThenFileElseTheDefault) {
  const std::string sep(1, library::pathSeparator());
  const bool windows = sep == "\\";
  const struct {
    const char* name;
    Env env;
    const char* file;  // nullptr: no file
    std::string want;  // empty: fatal
  } cases[] = {
      {"environment", {{"LYRAVALE_DATA_DIR", "/srv/state"}}, nullptr, "/srv/state"},
      {"file overrides the environment", {{"LYRAVALE_DATA_DIR", "/srv/state"}}, R"({"data":"/other"})", "/other"},
      {"empty member keeps the environment", {{"LYRAVALE_DATA_DIR", "/srv/state"}}, R"({"data":""})", "/srv/state"},
      {"a number is refused", {}, R"({"data":1})", ""},
      {"a NUL is refused", {}, R"({"data":"/a\u0000b"})", ""},
      {"default", {{"HOME", "/home/ann"}, {"XDG_STATE_HOME", "/home/ann/st"}, {"USERPROFILE", "C:\\Users\\ann"},
                   {"LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"}}, nullptr,
       windows ? "C:\\Users\\ann\\AppData\\Local\\Lyravale" : "/home/ann/st/lyravale"},
      {"default without XDG_STATE_HOME or LOCALAPPDATA", {{"HOME", "/home/ann"}, {"USERPROFILE", "C:\\Users\\ann"}},
       nullptr, windows ? "C:\\Users\\ann\\AppData\\Local\\Lyravale" : "/home/ann/.local/state/lyravale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    env["LYRAVALE_LIBRARY_TOKEN"] = "t";
    std::vector<std::string> args;
    if (c.file != nullptr) args = {"-config", write("data.json", c.file)};
    const SettingsResult r = resolve(args, env);
    if (c.want.empty()) {
      ASSERT_TRUE(std::holds_alternative<Failure>(r)) << describe(r);
      EXPECT_NE(std::get<Failure>(r).text.find("\"data\""), std::string::npos) << std::get<Failure>(r).text;
    } else {
      ASSERT_TRUE(std::holds_alternative<Settings>(r)) << describe(r);
      EXPECT_EQ(std::get<Settings>(r).dataDir, c.want);
    }
  }
}

TEST(DataFolderTest, NeverTheLibraryFolderNorInsideIt) {
  const struct {
    const char* data;
    const char* music;
    bool ok;
  } cases[] = {
      {"/m/Music", "/m/Music", false},
      {"/m/Music/state", "/m/Music", false},
      {"/m/Music/./state", "/m/Music/", false},
      {"/m/Music2", "/m/Music", true},  // a sibling whose name begins the same
      {"/m/state", "/m/Music", true},
      {"/m", "/m/Music", true},  // the library inside the data folder is allowed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(checkDataFolder(c.data, c.music).ok(), c.ok);
  }
  // Windows names folders without regard to letter case.
  EXPECT_EQ(checkDataFolder("/m/MUSIC/state", "/m/Music").ok(), library::pathSeparator() == '/');
}

// The values are checked while the text is parsed, so the number 5 stops the parse before "abc" is
// reached. A check made on the finished members would see only "abc" and accept the file.
TEST_F(ConfigTest, WrongKindNamesTheMemberEvenWhenOverridden) {
  Settings s;
  const Status st = loadConfig(write("dup.json", R"({"token":5,"token":"abc"})"), s);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error->find("number into member \"token\""), std::string::npos) << *st.error;
  EXPECT_EQ(s.passcode, "");
}

// The raw literals carry the JSON escape, and the decoder turns it into a real NUL character. Only
// the value that would be applied is checked, so a NUL in an overridden duplicate or in a member
// that is no setting passes. A token of one NUL is not empty, so it fails here and not at the
// passcode check.
TEST_F(ConfigTest, NulInsideASettingIsFatalAndNamesIt) {
  const struct {
    const char* file;
    const char* member;  // nullptr: the file is accepted
  } cases[] = {
      {R"({"music":"lib\u0000x","token":"t"})", "music"},
      {R"({"listen":"127.0.0.1:1\u0000","token":"t"})", "listen"},
      {R"({"token":"\u0000"})", "token"},
      {R"({"music":"lib\u0000x","music":"lib","token":"t"})", nullptr},  // the later value counts
      {R"({"theme":"a\u0000b","token":"t"})", nullptr},                  // not a setting: ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const SettingsResult r = resolve({"-config", write("with-nul.json", c.file)}, {});
    if (c.member == nullptr) {
      EXPECT_TRUE(std::holds_alternative<Settings>(r)) << describe(r);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Failure>(r)) << describe(r);
    const auto& f = std::get<Failure>(r);
    EXPECT_EQ(f.kind, Failure::Kind::Fatal);
    EXPECT_EQ(f.exitStatus, 1);
    // The name is searched for together with its quotes, as the error text writes it, so a plain
    // occurrence of the word elsewhere in the line does not count.
    std::string quoted = "\"";
    quoted += c.member;
    quoted += '"';
    EXPECT_NE(f.text.find(quoted), std::string::npos) << f.text;
    // The message spells the character out as an escape, because a real NUL would cut the line
    // short wherever it is handled as a C string.
    EXPECT_EQ(f.text.find('\0'), std::string::npos) << "the log line itself holds no NUL";
  }
}

TEST_F(ConfigTest, UnreadableFileNamesTheStepAndThePath) {
  // The values stand in field order: music folder, listen address, passcode.
  Settings s{"/m", "l:1", "p"};
  const Status missing = loadConfig(at("absent.json"), s);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error->starts_with("open " + at("absent.json") + ": ")) << *missing.error;
  EXPECT_GT(missing.error->size(), ("open " + at("absent.json") + ": ").size()) << "the system's text follows";

  // The step is left open for a folder, and only the path with its colon is required. The POSIX
  // test for the same case expects the failure at the read.
  const Status folder = loadConfig(tree_.root(), s);
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error->find(tree_.root() + ": "), std::string::npos) << *folder.error;
  EXPECT_EQ(s.musicDir, "/m");
}

// The good members come before the bad one, so they have already been read when the number 1 stops
// the parse. They sit in the reader at that point, and loadConfig() copies nothing to the settings
// until the whole document has passed.
TEST_F(ConfigTest, FailedFileLeavesSettingsUnchanged) {
  Settings s{"/m", "l:1", "p"};
  EXPECT_FALSE(loadConfig(write("c.json", R"({"music":"/f","token":"f","later":1})"), s).ok());
  EXPECT_EQ(s.musicDir, "/m");
  EXPECT_EQ(s.passcode, "p");
}

using LibraryFolderTest = TempDirTest;

TEST_F(LibraryFolderTest, CreatesMissingParents) {
  // Both "a/b/c" the second time and its parent "a" must succeed, since start-up runs against a
  // folder that usually exists already. The final slash of "x/y/" must not be taken for one more
  // folder with an empty name.
  for (const std::string rel : {"a/b/c", "x/y/", "a/b/c", "a"}) {  // the repeats find them existing
    SCOPED_TRACE(rel);
    const Status st = createLibraryFolder(at(rel));
    ASSERT_TRUE(st.ok()) << *st.error;
    EXPECT_TRUE(fs::is_directory(fsPath(at(rel))));
  }
}

// Only failure with some text is required here, because the wording depends on the system.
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
  // The refused calls must not have replaced the file with a folder.
  EXPECT_TRUE(fs::is_regular_file(fsPath(file)));
}

}  // namespace
}  // namespace lyravale::main
