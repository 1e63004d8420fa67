#include "pc-library/subsonic/song_identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "pc-library/library/temp_tree.h"
#include "pc-library/library/track.h"
#include "pc-library/subsonic/browse.h"

namespace lyravale::subsonic {
namespace {

using store::SongPrint;

ReadAt readerOf(const std::string& bytes) {
  return [&bytes](int64_t offset, char* out, std::size_t n) -> std::optional<std::size_t> {
    if (offset > static_cast<int64_t>(bytes.size())) return 0;
    const std::size_t got = std::min(n, bytes.size() - static_cast<std::size_t>(offset));
    std::memcpy(out, bytes.data() + offset, got);
    return got;
  };
}

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// An ID3v2.3 tag of `body` bytes of padding.
std::string id3v2(uint32_t body) {
  return std::string("ID3\x03\x00\x00", 6) + char((body >> 21) & 0x7f) + char((body >> 14) & 0x7f) +
         char((body >> 7) & 0x7f) + char(body & 0x7f) + std::string(body, '\0');
}

TEST(AudioSpanTest, TheAudioPastTheTagsOfEachContainer) {
  const std::string audio(5000, 'a');
  const std::string ape = "APETAGEX" + le32(2000) + le32(32 + 10) + le32(0) + le32(0) + std::string(8, '\0');
  const struct {
    const char* what;
    const char* name;
    std::string bytes;
    int64_t offset, size;
  } cases[] = {
      {"mp3 with ID3v2 and ID3v1", "a.mp3", id3v2(300) + audio + "TAG" + std::string(125, 't'), 310, 5000},
      {"mp3 with APEv2 at the end", "a.MP3", audio + std::string(10, 'p') + ape, 0, 5000},
      {"flac with two blocks", "a.flac",
       "fLaC" + std::string("\x00\x00\x00\x02", 4) + "ab" + std::string("\x84\x00\x00\x03", 4) + "cde" + audio, 17,
       5000},
      {"m4a: the mdat atom", "a.m4a", be32(16) + "ftyp" + std::string(8, 'f') + be32(8 + 5000) + "mdat" + audio +
                                          be32(12) + "moov" + "xxxx", 24, 5000},
      {"wav: the data chunk", "a.wav", "RIFF" + le32(0) + "WAVE" + "fmt " + le32(3) + "abc" + std::string(1, '\0') +
                                           "data" + le32(5000) + audio, 32, 5000},
      {"ogg: the whole file", "a.ogg", "OggS" + audio, 0, 5004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<AudioSpan> span = audioSpan(c.name, static_cast<int64_t>(c.bytes.size()), readerOf(c.bytes));
    ASSERT_TRUE(span);
    EXPECT_EQ(span->offset, c.offset);
    EXPECT_EQ(span->bytes, c.size);
  }
  // A cut FLAC has no span rather than a wrong one.
  const std::string cut = "fLaC" + std::string("\x00\x00\x10\x00", 4) + "x";
  EXPECT_FALSE(audioSpan("a.flac", static_cast<int64_t>(cut.size()), readerOf(cut)));
}

// An Ogg page of stream 7 holding whole packets, and at the end, when `open` is
// given, the first part of one more (a multiple of 255 bytes). The page number
// and the checksum field are written as given; nothing here checks checksums.
std::string oggPage(uint32_t number, const std::vector<std::string>& packets, const std::string& open = "",
                    uint32_t checksum = 0) {
  std::string lacing, body;
  for (const std::string& p : packets) {
    lacing += std::string(p.size() / 255, '\xff') + char(p.size() % 255);
    body += p;
  }
  lacing += std::string(open.size() / 255, '\xff');
  body += open;
  return std::string("OggS\0\0", 6) + std::string(8, '\0') + le32(7) + le32(number) + le32(checksum) +
         char(lacing.size()) + lacing + body;
}

TEST(AudioSpanTest, OggPrintsAreTheAudioPagesWhateverTheirNumbersAndTheTagsBefore) {
  library::test::TempTree dir;
  const std::string id = "\x01vorbis" + std::string(23, 'i'), setup = "\x05vorbis" + std::string(100, 's');
  std::vector<std::string> audio;
  for (int i = 0; i < 30; ++i) audio.push_back(std::string(3000, static_cast<char>('a' + i % 26)) + char(i));
  // Written as a tagger writes a file: the tags' pages change, and the audio
  // pages after them keep their bodies but get new numbers and checksums.
  auto file = [&](const std::string& comment, int audioAt, uint32_t checksums) {
    std::string out = oggPage(0, {id});
    const std::string packet = "\x03vorbis" + comment;
    std::size_t first = 0;
    uint32_t number = 1;
    // A long comment spans pages of 255-byte pieces.
    for (; packet.size() - first > 600; first += 510) out += oggPage(number++, {}, packet.substr(first, 510));
    out += oggPage(number++, {packet.substr(first), setup});
    EXPECT_EQ(static_cast<int>(number), audioAt);
    for (const std::string& a : audio) {
      out += oggPage(number, {a}, "", checksums + number);
      ++number;
    }
    return out;
  };
  const std::string tagged = file("short", 2, 0), retagged = file(std::string(5000, 'c'), 11, 99);
  ASSERT_TRUE(dir.file("a.ogg", tagged));
  ASSERT_TRUE(dir.file("b.opus.ogg", retagged));
  const auto span = audioSpan("a.ogg", static_cast<int64_t>(tagged.size()), readerOf(tagged));
  ASSERT_TRUE(span);
  EXPECT_TRUE(span->oggPages);
  EXPECT_EQ(span->offset + span->bytes, static_cast<int64_t>(tagged.size()));
  EXPECT_EQ(std::string_view(tagged).substr(static_cast<std::size_t>(span->offset), 4), "OggS");
  const std::optional<SongPrint> a = songPrint(dir.path("a.ogg")), b = songPrint(dir.path("b.opus.ogg"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);

  // Other audio behind the same tags is another song.
  audio[20][5] = '!';
  const std::string other = file("short", 2, 0);
  ASSERT_TRUE(dir.file("c.ogg", other));
  EXPECT_NE(songPrint(dir.path("c.ogg")), a);

  // What is not such a stream falls back to the whole file.
  const struct {
    const char* what;
    std::string bytes;
  } whole[] = {
      {"an unknown codec", oggPage(0, {"\x80theora" + std::string(40, 't')}) + oggPage(1, {audio[0]})},
      {"audio in the last header page", oggPage(0, {id}) + oggPage(1, {"\x03vorbis", setup, audio[0]})},
      {"cut inside the headers", oggPage(0, {id}) + oggPage(1, {"\x03vorbis"}).substr(0, 30)},
      {"not Ogg at all", std::string(5000, 'x')},
  };
  for (const auto& c : whole) {
    SCOPED_TRACE(c.what);
    const auto got = audioSpan("x.ogg", static_cast<int64_t>(c.bytes.size()), readerOf(c.bytes));
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->oggPages);
    EXPECT_EQ(got->offset, 0);
    EXPECT_EQ(got->bytes, static_cast<int64_t>(c.bytes.size()));
  }
}

TEST(MatchMovedTest, OnlyUniquePrintsMove) {
  const SongPrint a{100, 1}, b{100, 2}, c{200, 3};
  const struct {
    const char* what;
    std::vector<std::pair<uint64_t, SongPrint>> missing, candidates;
    std::vector<std::pair<uint64_t, uint64_t>> want;
  } cases[] = {
      {"one to one", {{1, a}, {2, c}}, {{10, a}, {11, b}, {12, c}}, {{1, 10}, {2, 12}}},
      {"two candidates look alike: neither is guessed", {{1, a}}, {{10, a}, {11, a}}, {}},
      {"two missing songs look alike", {{1, a}, {2, a}}, {{10, a}}, {}},
      {"same size, other audio", {{1, a}}, {{10, b}}, {}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    EXPECT_EQ(matchMoved(t.missing, t.candidates), t.want);
  }
}

class RelinkerTest : public ::testing::Test {
 protected:
  library::test::TempTree music_, data_;

  void write(const std::string& rel, const std::string& bytes) { ASSERT_TRUE(music_.file(rel, bytes)); }
  void remove(const std::string& rel) { std::filesystem::remove(library::test::fsPath(music_.path(rel))); }
  static uint64_t key(const std::string& rel) { return store::parseItem(library::trackID(rel))->key; }
};

TEST_F(RelinkerTest, StateFollowsRenamedMovedAndRetaggedSongsButNeverGuesses) {
  auto opened = store::Store::open(data_.root());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<store::Store>>(opened));
  store::Store& s = *std::get<std::unique_ptr<store::Store>>(opened);
  std::string audio[4];
  for (int i = 0; i < 4; ++i) audio[i] = std::string(3000 + i, static_cast<char>('a' + i));
  write("A/one.mp3", id3v2(100) + audio[0]);
  write("A/two.mp3", id3v2(100) + audio[1]);
  write("A/three.mp3", audio[2]);
  write("A/four.mp3", audio[3]);
  library::Library lib(music_.root());
  lib.scan();
  Relinker relinker(s, lib);
  std::vector<store::MarkChange> stars;
  for (const char* rel : {"A/one.mp3", "A/two.mp3", "A/three.mp3", "A/four.mp3"}) {
    stars.push_back({store::MarkChange::Type::kStar, {store::Kind::kSong, key(rel)}, 7});
  }
  ASSERT_TRUE(s.changeMarks("ann", stars).ok());
  store::Playlist list{0, "ann", "l", "", false, 1, 1, {key("A/one.mp3"), key("A/two.mp3")}};
  ASSERT_TRUE(s.savePlaylist(list).ok());
  relinker.round();  // the prints are taken while the files are where they were

  remove("A/one.mp3");
  write("B/one renamed.mp3", id3v2(100) + audio[0]);  // moved and renamed
  remove("A/two.mp3");
  write("C/two.mp3", id3v2(900) + audio[1]);  // moved and retagged
  // Three is gone and comes back twice: which copy is it? Neither gets the star.
  remove("A/three.mp3");
  write("D/three.mp3", audio[2]);
  write("E/three.mp3", audio[2]);
  lib.scan();
  relinker.round();

  EXPECT_EQ(s.mark("ann", store::Kind::kSong, key("B/one renamed.mp3")).starredMs, 7);
  EXPECT_EQ(s.mark("ann", store::Kind::kSong, key("C/two.mp3")).starredMs, 7);
  EXPECT_TRUE(s.mark("ann", store::Kind::kSong, key("A/one.mp3")).empty());
  EXPECT_EQ(s.playlist(list.id)->songs, (std::vector<uint64_t>{key("B/one renamed.mp3"), key("C/two.mp3")}));
  EXPECT_TRUE(s.mark("ann", store::Kind::kSong, key("D/three.mp3")).empty());
  EXPECT_TRUE(s.mark("ann", store::Kind::kSong, key("E/three.mp3")).empty());
  EXPECT_EQ(s.mark("ann", store::Kind::kSong, key("A/three.mp3")).starredMs, 7);  // kept, unattached
  EXPECT_EQ(s.mark("ann", store::Kind::kSong, key("A/four.mp3")).starredMs, 7);

  // One copy goes: the other is now the only one that matches.
  remove("E/three.mp3");
  lib.scan();
  relinker.round();
  EXPECT_EQ(s.mark("ann", store::Kind::kSong, key("D/three.mp3")).starredMs, 7);
}

TEST_F(RelinkerTest, MarkedAlbumsAndArtistsFollowTheirMovedFolder) {
  auto opened = store::Store::open(data_.root());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<store::Store>>(opened));
  store::Store& s = *std::get<std::unique_ptr<store::Store>>(opened);
  write("Ada/Engine/1.mp3", id3v2(50) + std::string(2000, 'x'));
  write("Ada/Engine/2.mp3", id3v2(50) + std::string(2100, 'y'));
  write("Bob/Other/1.mp3", id3v2(50) + std::string(2200, 'z'));
  library::Library lib(music_.root());
  lib.scan();
  // The tables by folders stand for those by tags too, as before the media pass.
  auto tables = [&] {
    BrowseView v;
    v.snapshot = lib.current();
    v.browse = buildBrowse(*v.snapshot);
    v.tags = v.browse;
    return v;
  };
  Relinker relinker(s, lib, tables);
  const auto album = [](const char* artist, const char* name) { return store::parseItem(albumID(artist, name))->key; };
  const auto artist = [](const char* name) { return store::parseItem(artistID(name))->key; };
  ASSERT_TRUE(s.changeMarks("ann", {{store::MarkChange::Type::kStar, {store::Kind::kAlbum, album("Ada", "Engine")}, 3},
                                    {store::MarkChange::Type::kRate, {store::Kind::kArtist, artist("Ada")}, 4},
                                    {store::MarkChange::Type::kStar, {store::Kind::kAlbum, album("Bob", "Other")}, 5}})
                  .ok());
  relinker.round();  // anchors and their prints, while the folders are where they were

  namespace fs = std::filesystem;
  fs::create_directories(library::test::fsPath(music_.path("Ada Lovelace")));
  fs::rename(library::test::fsPath(music_.path("Ada/Engine")), library::test::fsPath(music_.path("Ada Lovelace/Engine")));
  remove("Bob/Other/1.mp3");  // gone, not moved: its star stays where it was
  lib.scan();
  relinker.round();

  EXPECT_EQ(s.mark("ann", store::Kind::kAlbum, album("Ada Lovelace", "Engine")).starredMs, 3);
  EXPECT_EQ(s.mark("ann", store::Kind::kArtist, artist("Ada Lovelace")).rating, 4);
  EXPECT_TRUE(s.mark("ann", store::Kind::kAlbum, album("Ada", "Engine")).empty());
  EXPECT_EQ(s.mark("ann", store::Kind::kAlbum, album("Bob", "Other")).starredMs, 5);
}

}  // namespace
}  // namespace lyravale::subsonic
