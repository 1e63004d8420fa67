// The walk and the path helpers on Windows, with names that only the "\\?\" form
// can create or open: reserved device names, trailing dots and blanks, paths past
// 260 characters, names that are not valid UTF-16, and reparse points.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pc-library/library/index.h"
#include "pc-library/library/scanner.h"
#include "pc-library/library/temp_tree.h"
#include "pc-library/library/utf16.h"
#include "pc-library/library/winpath.h"

namespace lyravale::library {
namespace {

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

std::vector<std::string> rels(const std::vector<Track>& tracks) {
  std::vector<std::string> out;
  for (const Track& t : tracks) out.emplace_back(t.Rel());
  return out;
}

// The whole content of the file at `utf8Path` (as a track's Path gives it), or
// "<unopenable>".
std::string readAll(const std::string& utf8Path) {
  const HANDLE h = CreateFileW(wide(systemPath(utf8Path)), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<unopenable>";
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return out;
}

std::string currentFolder() {
  std::u16string buf(32768, u'\0');
  const DWORD n =
      GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), reinterpret_cast<wchar_t*>(buf.data()));
  buf.resize(n);
  return narrow(buf);
}

// Removes the tree below the long path `folder`, and the folder itself, through
// the long form. std::filesystem takes the short forms, which cannot name
// "Album." or "CON.mp3" (libstdc++'s remove_all does not even return then).
void removeLong(const std::u16string& folder) {
  WIN32_FIND_DATAW data;
  const std::u16string pattern = folder + u"\\*";
  const HANDLE h =
      FindFirstFileExW(wide(pattern), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::u16string name(reinterpret_cast<const char16_t*>(data.cFileName));
      if (name == u"." || name == u"..") continue;
      const std::u16string path = folder + u"\\" + name;
      const DWORD attrs = data.dwFileAttributes;
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        removeLong(path);
      } else if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveDirectoryW(wide(path));  // a folder link: the link goes, not its target
      } else {
        DeleteFileW(wide(path));
      }
    } while (FindNextFileW(h, &data));
    FindClose(h);
  }
  RemoveDirectoryW(wide(folder));
}

class WindowsWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.ok());
    root_ = systemPath(tree_.root());
  }
  void TearDown() override { removeLong(root_); }

  // The long form of `rel` below the tree, "\"-separated, given as UTF-16 so that
  // any unit sequence can be named.
  std::u16string at(std::u16string_view rel) const { return root_ + u"\\" + std::u16string(rel); }

  // Creates the folders of `rel` and the file itself, holding `content`, through
  // the long form only.
  bool make(std::u16string_view rel, const std::string& content) const {
    for (size_t i = rel.find(u'\\'); i != std::u16string_view::npos; i = rel.find(u'\\', i + 1)) {
      const std::u16string folder = at(rel.substr(0, i));
      if (!CreateDirectoryW(wide(folder), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
      }
    }
    const HANDLE h = CreateFileW(wide(at(rel)), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    const bool ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr) &&
                    n == content.size();
    CloseHandle(h);
    return ok;
  }

  // Every track of a fresh scan holds its own Rel as content: opening each one
  // through its Path shows that the name converts back to the same file.
  void expectEachTrackOpens(const Snapshot& snap) const {
    for (const Track& t : snap.tracks) {
      SCOPED_TRACE(t.Rel());
      EXPECT_EQ(readAll(t.Path()), t.Rel());
    }
  }

  test::TempTree tree_;
  std::u16string root_;
};

TEST_F(WindowsWalkTest, ReservedNamesAndTrailingDotsAndBlanks) {
  const struct {
    const char16_t* name;  // "\"-separated
    const char* rel;       // nullptr: not a track
  } cases[] = {
      {u"CON.mp3", "CON.mp3"},  // a device name, but only to Win32's rewriting
      {u"nul.flac", "nul.flac"},
      {u"AUX\\in.mp3", "AUX/in.mp3"},            // a folder with a device name is entered
      {u"Album.\\Song.mp3", "Album./Song.mp3"},  // trailing dot kept
      {u"Blank \\Song.ogg", "Blank /Song.ogg"},  // trailing blank kept
      {u"end.mp3.", nullptr},                    // its extension is "."
      {u"end.mp3 ", nullptr},                    // its extension is ".mp3 "
      {u"dots...mp3", "dots...mp3"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    ASSERT_TRUE(make(c.name, c.rel != nullptr ? c.rel : "none")) << narrow(c.name);
    if (c.rel != nullptr) want.push_back(c.rel);
  }
  std::sort(want.begin(), want.end());

  const auto snap = buildSnapshot(tree_.root());
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(rels(snap->tracks), want);
  expectEachTrackOpens(*snap);
  const Track* album = snap->find(trackID("Album./Song.mp3"));
  ASSERT_NE(album, nullptr);
  EXPECT_EQ(album->Album(), "Album.");
  EXPECT_EQ(album->Path(), normalizeWindowsPath(tree_.root()) + "\\Album.\\Song.mp3");
}

TEST_F(WindowsWalkTest, PathsPastTwoHundredSixtyCharacters) {
  const std::u16string name(100, u'n');
  const std::u16string rel = name + u"1\\" + name + u"2\\" + name + u"3\\" + name + u".mp3";
  const std::string wantRel = narrow(name + u"1/" + name + u"2/" + name + u"3/" + name + u".mp3");
  ASSERT_TRUE(make(rel, wantRel));

  const auto snap = buildSnapshot(tree_.root());
  ASSERT_NE(snap, nullptr);
  ASSERT_EQ(rels(snap->tracks), std::vector<std::string>{wantRel});
  const Track& t = snap->tracks[0];
  EXPECT_GT(t.Path().size(), 400u);
  EXPECT_EQ(t.Title(), narrow(name));
  expectEachTrackOpens(*snap);
}

TEST_F(WindowsWalkTest, NamesThatAreNotUtf16KeepStableNamesAndOpen) {
  const char16_t high[] = {u'b', 0xD800, u'.', u'm', u'p', u'3', 0};  // lone high surrogate
  const char16_t low[] = {0xDC00, u'x', 0};                           // folder: lone low
  const std::u16string nested = std::u16string(low) + u"\\" + u"Song.ogg";
  const std::string highRel = "b\xED\xA0\x80.mp3";
  const std::string lowRel = "\xED\xB0\x80x/Song.ogg";
  ASSERT_TRUE(make(u"Caf\u00E9\\\u65E5\u672C.mp3", "Caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.mp3"));
  // NTFS takes any unit sequence; a file system that stores UTF-8 (Wine's) cannot.
  if (!make(high, highRel)) GTEST_SKIP() << "names that are not UTF-16 cannot be made here";
  ASSERT_TRUE(make(nested, lowRel));

  const auto snap = buildSnapshot(tree_.root());
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(rels(snap->tracks), (std::vector<std::string>{
                                    "Caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.mp3", highRel, lowRel}));
  const Track* t = snap->find(trackID(highRel));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Title(), "b\xED\xA0\x80");
  EXPECT_EQ(widen(t->Rel()), std::u16string(high));  // converts back to the same units
  expectEachTrackOpens(*snap);
  // A second scan gives the same IDs.
  const auto again = buildSnapshot(tree_.root());
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->find(trackID(lowRel)), nullptr);
}

TEST_F(WindowsWalkTest, ReparsePointsAreEntriesNotFolders) {
  ASSERT_TRUE(make(u"a\\x.mp3", "a/x.mp3"));
  const DWORD unprivileged = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  const bool made =
      CreateSymbolicLinkW(wide(at(u"dirlink")), wide(at(u"a")),
                          SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged) &&
      CreateSymbolicLinkW(wide(at(u"linked.mp3")), wide(at(u"a\\x.mp3")), unprivileged);
  // Without the privilege (or under Wine 8, which reports success and makes
  // nothing) there is nothing to walk.
  const DWORD attrs = GetFileAttributesW(wide(at(u"dirlink")));
  if (!made || attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "symbolic links cannot be made here";
  }

  const auto snap = buildSnapshot(tree_.root());
  ASSERT_NE(snap, nullptr);
  // The file link is a track; the folder link is neither entered nor a track.
  EXPECT_EQ(rels(snap->tracks), (std::vector<std::string>{"a/x.mp3", "linked.mp3"}));

  // A library folder that is itself a link gives an empty index.
  const auto viaLink = buildSnapshot(tree_.path("dirlink"));
  ASSERT_NE(viaLink, nullptr);
  EXPECT_TRUE(viaLink->tracks.empty());
}

// Restores the current folder when a test that changed it ends.
class CurrentFolderGuard {
 public:
  CurrentFolderGuard() : saved_(currentFolder()) {}
  ~CurrentFolderGuard() { SetCurrentDirectoryW(wide(widen(saved_))); }

 private:
  std::string saved_;
};

TEST_F(WindowsWalkTest, RelativeAndDriveRelativeLibraryFolders) {
  ASSERT_TRUE(make(u"lib\\Artist - Song.mp3", "Artist - Song.mp3"));
  const CurrentFolderGuard guard;
  ASSERT_TRUE(SetCurrentDirectoryW(wide(root_)));
  const std::string cwd = currentFolder();
  ASSERT_GE(cwd.size(), 2u);
  const std::string drive = cwd.substr(cwd.starts_with("\\\\?\\") ? 4 : 0, 2);
  ASSERT_EQ(drive[1], ':');

  const struct {
    std::string dir;
    std::string path;  // the track's Path
  } cases[] = {
      {"lib", "lib\\Artist - Song.mp3"},
      {"./lib/", "lib\\Artist - Song.mp3"},
      {drive + "lib", drive + "lib\\Artist - Song.mp3"},  // the drive's current folder
      {"lib/../lib", "lib\\Artist - Song.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const auto snap = buildSnapshot(c.dir);
    ASSERT_NE(snap, nullptr);
    ASSERT_EQ(snap->tracks.size(), 1u);
    EXPECT_EQ(snap->tracks[0].Path(), c.path);
    EXPECT_EQ(snap->tracks[0].Artist(), "Artist");
    EXPECT_EQ(readAll(snap->tracks[0].Path()), "Artist - Song.mp3");
  }
}

TEST(SystemPathTest, AbsoluteLongForms) {
  test::TempTree tree;  // outlives the guard: a current folder cannot be removed
  const CurrentFolderGuard guard;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(SetCurrentDirectoryW(wide(systemPath(tree.root()))));
  std::string cwd = currentFolder();
  if (cwd.starts_with("\\\\?\\")) cwd.erase(0, 4);
  const std::string drive = cwd.substr(0, 2);
  const struct {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"C:\\Music\\a.mp3", u"\\\\?\\C:\\Music\\a.mp3"},
      {"C:/Music/../x/", u"\\\\?\\C:\\x"},
      {"\\\\srv\\share\\x", u"\\\\?\\UNC\\srv\\share\\x"},
      {"\\\\?\\C:\\x", u"\\\\?\\C:\\x"},
      {"rel\\x. ", widen("\\\\?\\" + cwd + "\\rel\\x. ")},  // trailing blank kept
      {"CON.mp3", widen("\\\\?\\" + cwd + "\\CON.mp3")},    // a file, not the console
      {".", widen("\\\\?\\" + cwd)},
      {"..\\..", widen("\\\\?\\" + normalizeWindowsPath(cwd + "\\..\\.."))},
      {"\\top", widen("\\\\?\\" + drive + "\\top")},
      {drive + "x", widen("\\\\?\\" + cwd + "\\x")},
      {"b\xED\xA0\x80", widen("\\\\?\\" + cwd + "\\b") + std::u16string(1, char16_t{0xD800})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(narrow(systemPath(c.in)), narrow(c.out));
  }
}

}  // namespace
}  // namespace lyravale::library
