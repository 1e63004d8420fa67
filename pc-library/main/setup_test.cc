// The installer's helper: what it refuses, and that the configuration file it
// writes is read back by the program with every value exactly as given, keeping
// the members that were there.
#include "pc-library/main/setup.h"

#include <string>

#include <gtest/gtest.h>

#include "pc-library/library/temp_tree.h"
#include "pc-library/library/walk.h"
#include "pc-library/main/settings.h"

namespace lyravale::main {
namespace {

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tree_.ok()); }
  std::string contents(const std::string& path) {
    std::string out;
    EXPECT_TRUE(readFile(path, out).ok()) << path;
    return out;
  }

  library::test::TempTree tree_;
};

SetupValues all(const std::string& music, const std::string& token) {
  return {music, std::string("127.0.0.1:4535"), token, std::string("compatible")};
}

TEST_F(SetupTest, ChecksEachGivenValue) {
  ASSERT_TRUE(tree_.file("a file", "x"));
  ASSERT_TRUE(tree_.folder("Music"));
  const struct {
    const char* what;
    SetupValues values;
    SetupStatus status;
  } cases[] = {
      {"nothing given", {}, kSetupOk},
      {"all good, folder exists", all(tree_.path("Music"), "x"), kSetupOk},
      {"folder missing (created later)", all(tree_.path("New/Deeper"), "x"), kSetupOk},
      {"empty passcode", all(tree_.path("Music"), ""), kSetupBadPasscode},
      {"empty folder", all("", "x"), kSetupBadMusic},
      {"folder is a file", all(tree_.path("a file"), "x"), kSetupBadMusic},
      {"mode in other case", {std::nullopt, std::nullopt, std::nullopt, std::string("Compatible")}, kSetupBadSubsonic},
      {"mode with a blank", {std::nullopt, std::nullopt, std::nullopt, std::string("strict ")}, kSetupBadSubsonic},
      {"empty listen address", {std::nullopt, std::string(""), std::nullopt, std::nullopt}, kSetupBadListen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(checkSetupValues(c.values).first, c.status);
  }
}

TEST_F(SetupTest, WrittenFileReadsBackExactly) {
  const char* passcodes[] = {
      "a\"b\\c%d \xC3\xBC\\",        // quote, backslashes (one at the end), percent, ü
      "%PATH% 100%",                  // no variable is expanded
      "tab\there\x01 \xE2\x80\xA8",   // control characters and U+2028 are escaped in JSON
      "\xF0\x9F\x8E\xB5 \xE9\x9F\xB3\xE6\xA5\xBD",  // outside the BMP, CJK
  };
  for (const char* passcode : passcodes) {
    SCOPED_TRACE(passcode);
    const std::string music = tree_.path("M\xC3\xBCsik \xC3\xA4/B\xC3\xBC" "cher");
    const std::string config = tree_.path("Roaming/Lyravale/config.json");
    ASSERT_EQ(writeSetupConfig(config, all(music, passcode)).first, kSetupOk);
    EXPECT_EQ(pathKind(music), PathKind::Folder);  // created

    Settings read;
    ASSERT_TRUE(loadConfig(config, read).ok());
    EXPECT_EQ(read.passcode, passcode);
    EXPECT_EQ(read.musicDir, music);
    EXPECT_EQ(read.listenAddr, "127.0.0.1:4535");
    EXPECT_EQ(read.subsonic, "compatible");
    EXPECT_EQ(pathKind(config + ".new"), PathKind::Missing);
  }
}

TEST_F(SetupTest, ExistingMembersAreKeptInTheirOrder) {
  ASSERT_TRUE(tree_.file("config.json", "{\"data\": \"D:\\\\state\", \"token\": \"old\", \"ffmpeg\": null}"));
  const std::string config = tree_.path("config.json");
  ASSERT_EQ(writeSetupConfig(config, {std::nullopt, std::string("0.0.0.0:4535"), std::nullopt,
                                      std::string("strict")}).first,
            kSetupOk);
  EXPECT_EQ(contents(config),
            "{\r\n  \"data\": \"D:\\\\state\",\r\n  \"token\": \"old\",\r\n  \"ffmpeg\": null,\r\n"
            "  \"listen\": \"0.0.0.0:4535\",\r\n  \"subsonic\": \"strict\"\r\n}\r\n");
}

TEST_F(SetupTest, RefusalsWriteNothing) {
  ASSERT_TRUE(tree_.file("a file", "x"));
  ASSERT_TRUE(tree_.file("array.json", "[\"token\"]"));
  ASSERT_TRUE(tree_.file("broken.json", "{\"token\": \"x\""));
  ASSERT_TRUE(tree_.folder("folder.json"));
  const struct {
    const char* what;
    const char* config;
    SetupValues values;
    SetupStatus status;
  } cases[] = {
      {"a new file without a passcode", "new.json", {std::nullopt, std::nullopt, std::nullopt, std::string("strict")},
       kSetupBadPasscode},
      {"a file that is not an object", "array.json", {std::nullopt, std::nullopt, std::string("x"), std::nullopt},
       kSetupBadConfig},
      {"a file that is not JSON", "broken.json", {std::nullopt, std::nullopt, std::string("x"), std::nullopt},
       kSetupBadConfig},
      {"a folder in the file's place", "folder.json", all(tree_.path("Music"), "x"), kSetupBadConfig},
      {"a library folder below a file", "new.json", all(tree_.path("a file/Music"), "x"), kSetupBadMusic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string config = tree_.path(c.config);
    const PathKind kind = pathKind(config);
    const std::string before = kind == PathKind::Other ? contents(config) : "";
    EXPECT_EQ(writeSetupConfig(config, c.values).first, c.status);
    EXPECT_EQ(pathKind(config), kind);
    if (kind == PathKind::Other) {
      EXPECT_EQ(contents(config), before);
    }
    EXPECT_EQ(pathKind(config + ".new"), PathKind::Missing);
  }
  EXPECT_EQ(pathKind(tree_.path("Music")), PathKind::Missing);
}

TEST(LiesWithinTest, FolderItselfAndBelowButNotBeside) {
  const char sep = library::pathSeparator();
  const auto p = [sep](std::string s) {
    for (char& c : s) {
      if (c == '/') c = sep;
    }
    return (sep == '\\' ? "C:" : "") + s;
  };
  EXPECT_TRUE(liesWithin(p("/Users/ann/AppData/Lyravale"), p("/Users/ann/AppData/Lyravale")));
  EXPECT_TRUE(liesWithin(p("/Users/ann/AppData/Lyravale/Music"), p("/Users/ann/AppData/Lyravale")));
  EXPECT_TRUE(liesWithin(p("/Users/ann/AppData/Lyravale/Music"), p("/Users/ann/AppData/Lyravale/")));
  EXPECT_TRUE(liesWithin(p("/Users/ann/Music"), p("/")));
  EXPECT_FALSE(liesWithin(p("/Users/ann/AppData/Lyravale Music"), p("/Users/ann/AppData/Lyravale")));
  EXPECT_FALSE(liesWithin(p("/Users/ann/AppData"), p("/Users/ann/AppData/Lyravale")));
  EXPECT_EQ(liesWithin(p("/Users/ann/APPDATA/lyravale/Music"), p("/Users/ann/AppData/Lyravale")), sep == '\\');
}

TEST_F(SetupTest, DataFolderHoldingTheLibraryIsKept) {
  const std::string config = tree_.path("config.json");
  EXPECT_EQ(holdsLibrary(config, tree_.path("Data")), kSetupOk);  // no file: nothing to keep
  ASSERT_EQ(writeSetupConfig(config, all(tree_.path("Data/Music"), "x")).first, kSetupOk);
  EXPECT_EQ(holdsLibrary(config, tree_.path("Data")), kSetupHoldsLibrary);
  EXPECT_EQ(holdsLibrary(config, tree_.path("Data/Music")), kSetupHoldsLibrary);
  EXPECT_EQ(holdsLibrary(config, tree_.path("Data/Music/Artist")), kSetupOk);
  EXPECT_EQ(holdsLibrary(config, tree_.path("Settings")), kSetupOk);
  ASSERT_TRUE(tree_.file("config.json", "{\"music\": 5}"));
  EXPECT_EQ(holdsLibrary(config, tree_.path("Settings")), kSetupHoldsLibrary);  // unreadable: keep
}

// Whether `p` is four groups of four letters or digits joined by "-", without
// 0, o, 1 or l.
bool passcodeShape(const std::string& p) {
  if (p.size() != 19) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (i % 5 == 4) {
      if (c != '-') return false;
    } else if (!((c >= 'a' && c <= 'z' && c != 'o' && c != 'l') || (c >= '2' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

TEST(NewPasscodeTest, FourGroupsOfUnmistakableLetters) {
  const std::optional<std::string> a = newPasscode();
  const std::optional<std::string> b = newPasscode();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(passcodeShape(*a)) << *a;
  EXPECT_TRUE(passcodeShape(*b)) << *b;
  EXPECT_NE(*a, *b);
}

TEST(RunSetupTest, UnknownActionsAreUsageErrors) {
  const EnvLookup none = [](std::string_view) { return std::optional<std::string>(); };
  const std::vector<std::vector<std::string>> calls = {
      {"pc-library", "--setup"}, {"pc-library", "--setup", "nonsense"}, {"pc-library", "--setup", "write"},
      {"pc-library", "--setup", "check", "extra"}};
  for (const auto& args : calls) {
    EXPECT_EQ(runSetup(args, none), kSetupUsage) << args.size();
  }
}

}  // namespace
}  // namespace lyravale::main
