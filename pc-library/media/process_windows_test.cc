#include <gtest/gtest.h>

#include <string>

#include "pc-library/library/temp_tree.h"
#include "pc-library/media/process.h"

namespace lyravale::media {
namespace {

TEST(IsProgramTest, OnlyExeAndComFilesAreProgramsHere) {
  library::test::TempTree tree;
  ASSERT_TRUE(tree.ok());
  for (const char* name : {"ffmpeg.exe", "FFMPEG.EXE", "ffmpeg.com", "ffmpeg.cmd", "ffmpeg.bat", "ffmpeg.BAT",
                           "ffmpeg", "ffmpeg.exe.cmd", "ffmpeg.ps1"}) {
    ASSERT_TRUE(tree.file(name, "MZ"));
  }
  ASSERT_TRUE(tree.folder("folder.exe"));
  const struct {
    const char* name;
    bool program;
  } cases[] = {
      {"ffmpeg.exe", true},
      {"FFMPEG.EXE", true},
      {"ffmpeg.com", true},
      {"ffmpeg.cmd", false},  // started through cmd.exe
      {"ffmpeg.bat", false},
      {"ffmpeg.BAT", false},
      {"ffmpeg.exe.cmd", false},
      {"ffmpeg.ps1", false},
      {"ffmpeg", false},
      {"folder.exe", false},
      {"missing.exe", false},
      {"ffmpeg.cmd:stream.exe", false},  // an alternate stream of a script
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isProgram(tree.path(c.name)), c.program);
  }
  EXPECT_EQ(programKind(), "an .exe or .com file");
}

TEST(IsProgramTest, StartRefusesAScriptEvenWhenAskedDirectly) {
  library::test::TempTree tree;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree.file("ffmpeg.cmd", "@echo ran\r\n"));
  const Started s = startProcess(tree.path("ffmpeg.cmd"), {"a&echo pwned&.mp3"});
  EXPECT_FALSE(s.process);
  EXPECT_NE(s.error.find("not an .exe or .com file"), std::string::npos) << s.error;
}

}  // namespace
}  // namespace lyravale::media
