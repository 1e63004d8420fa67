#include "pc-library/media/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pc-library/library/temp_tree.h"

namespace lyravale::media {
namespace {

bool anyName(std::string_view) { return true; }

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const FolderFile& f : listFiles(folder, anyName)) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FilesTest, SmallFilesAreReadWholeWithinTheirBound) {
  library::test::TempTree tree;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree.file("a/1.lrc", "[00:01.00]line\n"));
  ASSERT_TRUE(tree.file("a/empty.txt", ""));
  ASSERT_TRUE(tree.folder("a/folder.jpg"));
  EXPECT_EQ(readSmallFile(tree.path("a/1.lrc"), 100), "[00:01.00]line\n");
  EXPECT_EQ(readSmallFile(tree.path("a/1.lrc"), 15), "[00:01.00]line\n");
  EXPECT_EQ(readSmallFile(tree.path("a/1.lrc"), 14), std::nullopt);
  EXPECT_EQ(readSmallFile(tree.path("a/empty.txt"), 10), "");
  EXPECT_EQ(readSmallFile(tree.path("a/folder.jpg"), 10), std::nullopt);
  EXPECT_EQ(readSmallFile(tree.path("a/missing.lrc"), 10), std::nullopt);
  EXPECT_EQ(namesIn(tree.path("a")), (std::vector<std::string>{"1.lrc", "empty.txt"}));
}

TEST(FilesTest, LinksInAFolderAreNeitherListedNorRead) {
  library::test::TempTree tree;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree.file("outside/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  ASSERT_TRUE(tree.file("outside/picture.jpg", "\xff\xd8\xff"));
  ASSERT_TRUE(tree.file("album/front.jpg", "\xff\xd8\xff"));
  if (!tree.link(tree.path("outside/id_rsa"), "album/cover.jpg") ||
      !tree.link("../outside/picture.jpg", "album/folder.jpg") || !tree.link("../outside/id_rsa", "album/01.lrc")) {
    GTEST_SKIP() << "this system makes no symbolic links here";
  }
  EXPECT_EQ(namesIn(tree.path("album")), (std::vector<std::string>{"front.jpg"}));
  // Whether the link names a secret or a real picture, absolutely or relatively.
  for (const char* rel : {"album/cover.jpg", "album/folder.jpg", "album/01.lrc"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(openUnlinked(tree.path(rel)).has_value());
    EXPECT_EQ(readSmallFile(tree.path(rel), 1000), std::nullopt);
  }
  EXPECT_EQ(readSmallFile(tree.path("album/front.jpg"), 1000), "\xff\xd8\xff");
}

}  // namespace
}  // namespace lyravale::media
