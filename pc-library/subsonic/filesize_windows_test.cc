/*
 * Checks fileSize on plain files, a folder and a missing name in a temporary tree.
 */
#include "pc-library/subsonic/filesize.h"

#include <gtest/gtest.h>

#include "pc-library/library/temp_tree.h"

namespace lyravale::subsonic {
namespace {

TEST(FileSizeTest, RegularFilesOnly) {
  library::test::TempTree tree;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree.file("a.mp3", std::string(1234, 'x')));
  // UTF-8 for "été.mp3", a name outside ASCII that has to survive the conversion to UTF-16.
  ASSERT_TRUE(tree.file("\xC3\xA9t\xC3\xA9.mp3"));
  ASSERT_TRUE(tree.folder("dir.mp3"));
  const struct {
    std::string rel;
    std::optional<int64_t> want;
  } cases[] = {
      {"a.mp3", 1234},
      {"\xC3\xA9t\xC3\xA9.mp3", 0},
      {"dir.mp3", std::nullopt},
      {"missing.mp3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    std::string path = tree.path(c.rel);
    // fileSize takes the system's form of a path, so each slash becomes a backslash before the
    // call.
    for (char& ch : path) {
      if (ch == '/') ch = '\\';
    }
    EXPECT_EQ(fileSize(path), c.want);
  }
}

}  // namespace
}  // namespace lyravale::subsonic
