/*
 * Builds a small temporary tree and checks fileSize on files, a folder, links and a missing name.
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
  // Zero is a real size, so an empty file must give 0 and not nullopt.
  ASSERT_TRUE(tree.file("empty.mp3"));
  ASSERT_TRUE(tree.folder("dir.mp3"));
  ASSERT_TRUE(tree.link("a.mp3", "link.mp3"));
  // The link itself exists but its target doesn't, so stat fails and the result is nullopt.
  ASSERT_TRUE(tree.link("missing.mp3", "dangling.mp3"));
  const struct {
    const char* rel;
    std::optional<int64_t> want;
  } cases[] = {
      {"a.mp3", 1234},
      {"empty.mp3", 0},
      {"link.mp3", 1234},  // a link counts as the file it names
      {"dir.mp3", std::nullopt},
      {"dangling.mp3", std::nullopt},
      {"missing.mp3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(fileSize(tree.path(c.rel)), c.want);
  }
}

}  // namespace
}  // namespace lyravale::subsonic
