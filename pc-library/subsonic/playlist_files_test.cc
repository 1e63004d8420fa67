#include "pc-library/subsonic/playlist_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pc-library/library/index.h"
#include "pc-library/library/temp_tree.h"
#include "pc-library/subsonic/state_methods.h"

namespace lyravale::subsonic {
namespace {

TEST(PlaylistFileTest, EntriesResolveInsideTheLibraryOnly) {
  const struct {
    const char* what;
    const char* line;
    const char* want;  // "" when skipped
  } cases[] = {
      {"relative to the file's folder", "01 - Notes.mp3", "Lists/01 - Notes.mp3"},
      {"up and down again", "../Ada/Engine/x.mp3", "Ada/Engine/x.mp3"},
      {"absolute inside", "/srv/Music/Ada/y.flac", "Ada/y.flac"},
      {"absolute outside", "/srv/Other/z.mp3", ""},
      {"absolute, a sibling that begins alike", "/srv/Music2/z.mp3", ""},
      {"climbing out", "../../etc/passwd", ""},
      {"absolute with .. that leaves", "/srv/Music/../Other/z.mp3", ""},
      {"file URL with escapes", "file:///srv/Music/Ada/A%20B.mp3", "Ada/A B.mp3"},
      {"file URL of another host", "file://nas/srv/Music/a.mp3", ""},
      {"a stream", "http://radio.example/live", ""},
      {"a comment", "#EXTINF:12,Ada - Notes", ""},
      {"blanks and CR around", "  b.mp3 \r", "Lists/b.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PlaylistFile f = parsePlaylistFile("Lists/Mix.m3u8", std::string("#EXTM3U\n") + c.line + "\n", "/srv/Music/", '/');
    if (*c.want == '\0') {
      EXPECT_TRUE(f.entries.empty()) << f.entries.front();
    } else {
      EXPECT_EQ(f.entries, std::vector<std::string>{c.want});
    }
  }
}

TEST(PlaylistFileTest, WindowsPathsAndDrives) {
  const PlaylistFile f = parsePlaylistFile("Mix.m3u", "C:\\Music\\Ada\\x.mp3\r\nc:\\music\\y.mp3\r\nD:\\z.mp3\r\n"
                                                      "file:///C:/Music/Ada/w.mp3\r\nAda\\v.mp3\r\n",
                                           "C:\\Music", '\\');
  EXPECT_EQ(f.entries, (std::vector<std::string>{"Ada/x.mp3", "y.mp3", "Ada/w.mp3", "Ada/v.mp3"}));
}

TEST(PlaylistFileTest, NameAndTextEncoding) {
  const struct {
    const char* what;
    const char* rel;
    std::string bytes;
    const char* name;
    const char* entry;
  } cases[] = {
      {"the file's name", "A/Road Trip.m3u", "x.mp3\n", "Road Trip", "A/x.mp3"},
      {"#PLAYLIST wins", "A/r.m3u8", "#PLAYLIST: Sunday \nx.mp3\n", "Sunday", "A/x.mp3"},
      {"a byte-order mark", "r.m3u8", "\xEF\xBB\xBFZo\xC3\xAB.mp3\n", "r", "Zo\xC3\xAB.mp3"},
      {".m3u in UTF-8", "r.m3u", "Zo\xC3\xAB.mp3\n", "r", "Zo\xC3\xAB.mp3"},
      {".m3u in Windows-1252", "r.m3u", "Zo\xEB \x80.mp3\n", "r", "Zo\xC3\xAB \xE2\x82\xAC.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PlaylistFile f = parsePlaylistFile(c.rel, c.bytes, "/m", '/');
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.entries, std::vector<std::string>{c.entry});
  }
  EXPECT_TRUE(isPlaylistFileName("a.M3U8"));
  EXPECT_FALSE(isPlaylistFileName("a.m3u.txt"));
  EXPECT_FALSE(isValidUtf8("\xC0\xAF"));  // an overlong "/"
  EXPECT_FALSE(isValidUtf8("\xE2\x82"));  // cut short
}

TEST(PlaylistFilesTest, TheFirstCallReadsThemAndLaterOnesSeeAnEditSoonAfter) {
  library::test::TempTree music;
  ASSERT_TRUE(music.file("Lists/a.m3u", "../x.mp3\n"));
  // Read again at every later call, as if the lists were always too old.
  PlaylistFiles files(music.root(), 0);
  const auto snapshot = std::make_shared<const library::Snapshot>();
  const auto first = files.get(snapshot);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].list.name, "a");
  EXPECT_EQ((*first)[0].list.songs.size(), 1u);

  ASSERT_TRUE(music.file("Lists/b.m3u8", "#PLAYLIST:Bee\n"));
  std::shared_ptr<const std::vector<PlaylistFiles::List>> now = first;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (now->size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = files.get(snapshot);
  }
  ASSERT_EQ(now->size(), 2u);
  EXPECT_EQ((*now)[1].list.name, "Bee");
  // What a caller holds stays as it was.
  EXPECT_EQ(first->size(), 1u);
}

}  // namespace
}  // namespace lyravale::subsonic
