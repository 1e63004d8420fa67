#include "pc-library/media/media.h"

#include <gtest/gtest.h>

// Boost.JSON compiled into this test alone, to read expected.json (there is no
// Windows build of its library to link).
#include <algorithm>
#include <boost/json/src.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pc-library/library/temp_tree.h"
#include "pc-library/library/text.h"
#include "pc-library/media/lyrics.h"
#include "pc-library/web/file.h"

namespace lyravale::media {
namespace {

namespace json = boost::json;
using library::test::fsPath;
using library::test::TempTree;

// ---- the fixtures (tests/media/make_fixtures.py) -------------------------------------

std::string fixturesDir() {
  const char* dir = std::getenv("LYRAVALE_MEDIA_FIXTURES");
  return dir != nullptr ? dir : "";
}

std::string fixturePath(const std::string& name) { return fixturesDir() + "/" + name; }

std::string readFile(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Expected {
  std::string file, result;
  json::object values;
};

struct Fixtures {
  bool loaded = false;
  int64_t toleranceMs = 0;
  std::vector<Expected> files;
};

const Fixtures& fixtures() {
  static const Fixtures all = [] {
    Fixtures f;
    std::error_code ec;
    const json::value doc = json::parse(readFile(fixturePath("expected.json")), ec);
    const json::object* root = doc.if_object();
    if (ec || root == nullptr) return f;
    const json::value* tolerance = root->if_contains("durationToleranceMs");
    const json::value* list = root->if_contains("files");
    if (tolerance == nullptr || !tolerance->is_int64() || list == nullptr || !list->is_array()) return f;
    f.toleranceMs = tolerance->get_int64();
    for (const json::value& v : list->get_array()) {
      const json::object* o = v.if_object();
      if (o == nullptr || !o->contains("file") || !o->contains("result")) return f;
      f.files.push_back({std::string(o->at("file").get_string()), std::string(o->at("result").get_string()), *o});
    }
    f.loaded = !f.files.empty();
    return f;
  }();
  return all;
}

// The fixtures' file names whose entry says "ok".
std::vector<std::string> goodFixtures() {
  std::vector<std::string> out;
  for (const Expected& e : fixtures().files) {
    if (e.result == "ok") out.push_back(e.file);
  }
  return out;
}

class MediaFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fixturesDir().empty()) GTEST_SKIP() << "LYRAVALE_MEDIA_FIXTURES is not set";
    ASSERT_TRUE(fixtures().loaded) << "no usable expected.json in " << fixturesDir();
  }
};

ReadOptions everything() {
  ReadOptions o;
  o.pictureData = true;
  o.lyrics = true;
  return o;
}

// ---- checks ----------------------------------------------------------------------------

bool validText(std::string_view s) {
  while (!s.empty()) {
    char32_t cp = 0;
    const std::size_t n = library::decodeUtf8(s, cp);
    if (n == 0 || cp == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

bool trimmed(std::string_view s) {
  auto edge = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  return s.empty() || (!edge(s.front()) && !edge(s.back()));
}

// What is wrong with a result whatever the file was: texts that are not valid
// UTF-8, untrimmed or hold NULs, empty or repeated genres, picture data beyond
// its bounds, no audio.
std::vector<std::string> problems(const MediaInfo& m, const ReadOptions& o) {
  std::vector<std::string> out;
  static const std::string kFormats[] = {"mp3",      "m4a",      "aac",       "flac", "ogg-vorbis",
                                         "ogg-opus", "ogg-flac", "ogg-speex", "wav"};
  if (std::find(std::begin(kFormats), std::end(kFormats), m.format) == std::end(kFormats)) {
    out.push_back("format " + m.format);
  }
  if (m.durationMs <= 0 || m.sampleRate <= 0) out.push_back("no audio");
  if (m.bitRate < 0 || m.channels < 0 || m.bitDepth < 0) out.push_back("negative property");
  if (m.track < 0 || m.trackTotal < 0 || m.disc < 0 || m.discTotal < 0 || m.year < 0) out.push_back("negative number");
  const std::pair<const char*, const std::string*> texts[] = {{"title", &m.title},
                                                              {"artist", &m.artist},
                                                              {"album", &m.album},
                                                              {"albumArtist", &m.albumArtist},
                                                              {"lyrics", &m.lyrics}};
  for (const auto& [name, text] : texts) {
    if (!validText(*text)) out.push_back(std::string(name) + " is not valid UTF-8 without NULs");
    if (!trimmed(*text)) out.push_back(std::string(name) + " is not trimmed");
  }
  for (std::size_t i = 0; i < m.genres.size(); ++i) {
    const std::string& g = m.genres[i];
    if (g.empty() || !validText(g) || !trimmed(g)) out.push_back("bad genre");
    if (std::find(m.genres.begin(), m.genres.begin() + static_cast<std::ptrdiff_t>(i), g) !=
        m.genres.begin() + static_cast<std::ptrdiff_t>(i)) {
      out.push_back("repeated genre " + g);
    }
  }
  if (m.lyrics.size() > kMaxLyricsBytes) out.push_back("lyrics beyond the limit");
  if (!o.lyrics && !m.lyrics.empty()) out.push_back("lyrics not asked for");
  bool otherSeen = false;
  for (const Picture& p : m.pictures) {
    if (!p.data.empty() && p.data.size() != p.size) out.push_back("picture data and size differ");
    if (p.data.size() > o.maxPictureBytes) out.push_back("picture data beyond the limit");
    if (!o.pictureData && !p.data.empty()) out.push_back("picture data not asked for");
    if (!validText(p.mime)) out.push_back("picture mime");
    if (p.type != 3) otherSeen = true;
    if (p.type == 3 && otherSeen) out.push_back("front cover after another picture");
  }
  return out;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " | ") + s;
  return out;
}

// Every field, for comparing two results whole.
std::string describe(const std::optional<MediaInfo>& info) {
  if (!info) return "nothing";
  const MediaInfo& m = *info;
  std::ostringstream s;
  auto opt = [&](const std::optional<double>& v) {
    if (v) {
      s << *v;
    } else {
      s << "-";
    }
    s << " ";
  };
  s << m.format << " " << m.durationMs << "ms " << m.bitRate << "k " << m.sampleRate << "Hz " << m.channels << "ch "
    << m.bitDepth << "bit\n"
    << "[" << m.title << "] [" << m.artist << "] [" << m.album << "] [" << m.albumArtist << "] " << m.track << "/"
    << m.trackTotal << " " << m.disc << "/" << m.discTotal << " " << m.year << "\n";
  for (const std::string& g : m.genres) s << "{" << g << "}";
  s << "\nrg ";
  opt(m.replayGain.trackGain);
  opt(m.replayGain.albumGain);
  opt(m.replayGain.trackPeak);
  opt(m.replayGain.albumPeak);
  s << "\n[" << m.lyrics << "]\n";
  for (const Picture& p : m.pictures) {
    s << "picture " << p.type << " " << p.mime << " " << p.size << " " << std::hash<std::string>()(p.data) << "\n";
  }
  return s.str();
}

std::optional<int64_t> intOf(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<int64_t>(v.get_uint64());
  return std::nullopt;
}

std::optional<double> numberOf(const json::value& v) {
  if (v.is_double()) return v.get_double();
  if (const auto i = intOf(v)) return static_cast<double>(*i);
  return std::nullopt;
}

// Compares the values an expected.json entry lists with what was read.
void expectListed(const json::object& want, const MediaInfo& m, int64_t toleranceMs) {
  const std::map<std::string, const std::string*> texts = {{"format", &m.format},           {"title", &m.title},
                                                           {"artist", &m.artist},           {"album", &m.album},
                                                           {"albumArtist", &m.albumArtist}, {"lyrics", &m.lyrics}};
  const std::map<std::string, int64_t> numbers = {
      {"sampleRate", m.sampleRate}, {"channels", m.channels}, {"bitDepth", m.bitDepth},   {"track", m.track},
      {"trackTotal", m.trackTotal}, {"disc", m.disc},         {"discTotal", m.discTotal}, {"year", m.year}};
  for (const auto& [key, value] : want) {
    SCOPED_TRACE(std::string(key));
    if (key == "file" || key == "result" || key == "durationToleranceMs") continue;
    if (const auto t = texts.find(std::string(key)); t != texts.end()) {
      ASSERT_TRUE(value.is_string());
      EXPECT_EQ(*t->second, std::string(value.get_string()));
    } else if (const auto n = numbers.find(std::string(key)); n != numbers.end()) {
      EXPECT_EQ(n->second, intOf(value).value_or(-1));
    } else if (key == "durationMs") {
      // An entry may name a tolerance of its own, tighter than the file-wide one.
      const json::value* own = want.if_contains("durationToleranceMs");
      const int64_t tolerance = own != nullptr ? intOf(*own).value_or(0) : toleranceMs;
      EXPECT_NEAR(static_cast<double>(m.durationMs), static_cast<double>(intOf(value).value_or(-1)),
                  static_cast<double>(tolerance));
    } else if (key == "bitRate") {
      // Encoders miss their nominal rate by a little; headers and padding add some.
      const double rate = static_cast<double>(intOf(value).value_or(-1));
      EXPECT_NEAR(m.bitRate, rate, std::max(2.0, rate * 0.05));
    } else if (key == "genres") {
      std::vector<std::string> genres;
      for (const json::value& g : value.get_array()) genres.emplace_back(g.get_string());
      EXPECT_EQ(m.genres, genres);
    } else if (key == "replayGain") {
      const json::object& rg = value.get_object();
      const std::pair<const char*, const std::optional<double>*> gains[] = {{"trackGain", &m.replayGain.trackGain},
                                                                            {"albumGain", &m.replayGain.albumGain},
                                                                            {"trackPeak", &m.replayGain.trackPeak},
                                                                            {"albumPeak", &m.replayGain.albumPeak}};
      for (const auto& [name, got] : gains) {
        SCOPED_TRACE(name);
        const json::value* w = rg.if_contains(name);
        if (w == nullptr) {
          EXPECT_FALSE(got->has_value());
        } else {
          ASSERT_TRUE(got->has_value());
          EXPECT_NEAR(**got, numberOf(*w).value_or(1e9), 1e-9);
        }
      }
    } else if (key == "pictures") {
      std::string got, listed;
      for (const Picture& p : m.pictures)
        got += std::to_string(p.type) + " " + p.mime + " " + std::to_string(p.size) + "\n";
      for (const json::value& p : value.get_array()) {
        const json::object& o = p.get_object();
        listed += std::to_string(intOf(o.at("type")).value_or(-1)) + " " + std::string(o.at("mime").get_string()) +
                  " " + std::to_string(intOf(o.at("size")).value_or(-1)) + "\n";
      }
      EXPECT_EQ(got, listed);
    } else {
      ADD_FAILURE() << "unknown key in expected.json";
    }
  }
}

// ---- reading the fixtures ------------------------------------------------------------------

TEST_F(MediaFixtureTest, ReportsWhatExpectedJsonLists) {
  const ReadOptions o = everything();
  for (const Expected& e : fixtures().files) {
    SCOPED_TRACE(e.file);
    const std::optional<MediaInfo> m = readMedia(fixturePath(e.file), o);
    if (e.result == "none") {
      EXPECT_FALSE(m.has_value()) << describe(m);
      continue;
    }
    if (e.result == "ok") {
      ASSERT_TRUE(m.has_value());
    }
    if (!m) continue;
    EXPECT_EQ(join(problems(*m, o)), "");
    if (e.result == "ok") expectListed(e.values, *m, fixtures().toleranceMs);
  }
}

TEST_F(MediaFixtureTest, BytesInMemoryReadLikeTheFile) {
  const ReadOptions o = everything();
  for (const Expected& e : fixtures().files) {
    SCOPED_TRACE(e.file);
    const std::string bytes = readFile(fixturePath(e.file));
    EXPECT_EQ(describe(readMediaBytes(bytes, e.file, o)), describe(readMedia(fixturePath(e.file), o)));
  }
}

TEST_F(MediaFixtureTest, MissingFileAndFolderGiveNothing) {
  EXPECT_FALSE(readMedia(fixturePath("no-such-file.mp3")).has_value());
  EXPECT_FALSE(readMedia(fixturesDir()).has_value());
}

TEST_F(MediaFixtureTest, ThreadsReadingAtOnceAgreeWithOneThread) {
  const ReadOptions o = everything();
  const std::vector<Expected>& files = fixtures().files;
  std::vector<std::string> want;
  for (const Expected& e : files) want.push_back(describe(readMedia(fixturePath(e.file), o)));
  constexpr std::size_t kThreads = 4, kRounds = 3;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread starts at another file; odd threads read from memory.
      for (std::size_t i = 0; i < kRounds * files.size(); ++i) {
        const std::string& name = files[(i + t) % files.size()].file;
        got[t].push_back(t % 2 ? describe(readMediaBytes(readFile(fixturePath(name)), name, o))
                               : describe(readMedia(fixturePath(name), o)));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (std::size_t t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < got[t].size(); ++i) {
      EXPECT_EQ(got[t][i], want[(i + t) % files.size()]) << "thread " << t << ", read " << i;
    }
  }
}

// ---- the format: content first, then the name -------------------------------------------

TEST_F(MediaFixtureTest, FormatComesFromTheContentBeforeTheName) {
  const std::string junk(300, '\0');
  const struct {
    const char* fixture;
    std::string prefix;  // bytes put in front of the fixture's
    const char* name;
    const char* format;  // "" for nothing
  } cases[] = {
      {"flac.flac", "", "x.mp3", "flac"},
      {"flac.flac", "", "x.m4a", "flac"},
      {"flac.flac", "", "x", "flac"},
      {"flac_id3.flac", "", "x.mp3", "flac"},  // FLAC behind an ID3v2 tag
      {"mp3_v24.mp3", "", "x.flac", "mp3"},
      {"mp3_v1.mp3", "", "x.ogg", "mp3"},   // bare MPEG frames
      {"aac_id3.aac", "", "x.mp3", "aac"},  // ADTS behind an ID3v2 tag
      {"aac_plain.aac", "", "x.m4a", "aac"},
      {"vorbis.ogg", "", "x.opus", "ogg-vorbis"},
      {"opus.opus", "", "x.ogg", "ogg-opus"},
      {"oggflac.oga", "", "x.flac", "ogg-flac"},
      {"wav_info.wav", "", "x.mp3", "wav"},
      {"m4a_aac.m4a", "", "x.aac", "m4a"},
      {"m4a_alac.m4a", "", "x.flac", "m4a"},
      // No signature at the start: the name decides, and the reader looks further.
      {"mp3_v1.mp3", junk, "x.mp3", "mp3"},
      {"mp3_v1.mp3", junk, "x.MP3", "mp3"},
      {"mp3_v1.mp3", junk, "x.wav", ""},
      {"mp3_v1.mp3", junk, "x.mp3.wav", ""},
      {"aac_plain.aac", junk, "x.aac", "aac"},
      {"aac_plain.aac", junk, "dir.aac/x", ""},
      {"aac_plain.aac", junk, "x.ogg", ""},
      {"text.mp3", "", "x.aac", ""},
      {"random.m4a", "", "x.flac", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fixture << " +" << c.prefix.size() << " as " << c.name);
    const std::optional<MediaInfo> m = readMediaBytes(c.prefix + readFile(fixturePath(c.fixture)), c.name);
    EXPECT_EQ(m ? m->format : "", c.format);
    if (m) {
      EXPECT_EQ(join(problems(*m, {})), "");
    }
  }
}

// ---- pictures and lyrics -----------------------------------------------------------------

TEST_F(MediaFixtureTest, PictureDataOnlyWhenAskedAndWithinTheLimit) {
  // mp3_v24.mp3: the front cover (a JPEG) and the back cover (a larger PNG).
  const std::string path = fixturePath("mp3_v24.mp3");
  const std::optional<MediaInfo> listed = readMedia(path);
  ASSERT_TRUE(listed && listed->pictures.size() == 2);
  const std::size_t front = listed->pictures[0].size, back = listed->pictures[1].size;
  ASSERT_LT(front, back);
  EXPECT_TRUE(listed->pictures[0].data.empty() && listed->pictures[1].data.empty());

  // Only the picture that is served (the front cover) carries its bytes.
  const struct {
    std::size_t limit;
    bool frontKept, backKept;
  } cases[] = {
      {16u << 20, true, false}, {back, true, false},       {back - 1, true, false},
      {front, true, false},     {front - 1, false, false}, {0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    ReadOptions o;
    o.pictureData = true;
    o.maxPictureBytes = c.limit;
    const std::optional<MediaInfo> m = readMedia(path, o);
    ASSERT_TRUE(m && m->pictures.size() == 2);
    EXPECT_EQ(m->pictures[0].size, front);
    EXPECT_EQ(m->pictures[1].size, back);
    EXPECT_EQ(m->pictures[0].data.size(), c.frontKept ? front : 0);
    EXPECT_EQ(m->pictures[1].data.size(), c.backKept ? back : 0);
    if (c.frontKept) {
      EXPECT_TRUE(m->pictures[0].data.starts_with("\xFF\xD8\xFF"));
    }
    if (c.backKept) {
      EXPECT_TRUE(m->pictures[1].data.starts_with("\x89PNG"));
    }
  }
}

TEST_F(MediaFixtureTest, EveryContainerGivesTheSameCoverBytes) {
  // Each of these embeds the same JPEG, in its own container's way.
  const char* files[] = {"mp3_v23.mp3", "mp3_v24.mp3", "mp3_v22.mp3", "m4a_aac.m4a", "aac_cover.aac",
                         "flac.flac",   "flac24.flac", "vorbis.ogg",  "wav_id3.wav"};
  std::string first;
  for (const char* f : files) {
    SCOPED_TRACE(f);
    const std::optional<MediaInfo> m = readMedia(fixturePath(f), everything());
    ASSERT_TRUE(m && !m->pictures.empty());
    EXPECT_EQ(m->pictures[0].type, 3);
    EXPECT_EQ(m->pictures[0].mime, "image/jpeg");
    ASSERT_FALSE(m->pictures[0].data.empty());
    if (first.empty()) first = m->pictures[0].data;
    EXPECT_TRUE(m->pictures[0].data == first);
  }
}

// An ID3v2.3 tag of the given frames (ID, then Latin-1 payload).
std::string id3v23(const std::vector<std::pair<std::string, std::string>>& frames) {
  std::string body;
  for (const auto& [id, payload] : frames) {
    const auto n = static_cast<uint32_t>(payload.size());
    body += id;
    body += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    body += std::string(2, '\0') + payload;
  }
  const auto n = static_cast<uint32_t>(body.size());
  std::string tag = "ID3";
  tag += {'\x03',
          '\0',
          '\0',
          static_cast<char>((n >> 21) & 0x7F),
          static_cast<char>((n >> 14) & 0x7F),
          static_cast<char>((n >> 7) & 0x7F),
          static_cast<char>(n & 0x7F)};
  return tag + body;
}

TEST_F(MediaFixtureTest, LyricsOnlyWhenAskedAndUpToTheLimit) {
  const std::string path = fixturePath("mp3_v24.mp3");
  EXPECT_EQ(readMedia(path)->lyrics, "");
  ReadOptions o;
  o.lyrics = true;
  EXPECT_EQ(readMedia(path, o)->lyrics, "[00:01.00]First line\n[00:02.00]Second line");

  // USLT: Latin-1, language, empty description, the text.
  const std::string audio = readFile(fixturePath("mp3_v1.mp3"));  // no ID3v2 tag of its own
  for (const std::size_t n : {kMaxLyricsBytes, kMaxLyricsBytes + 1}) {
    SCOPED_TRACE(n);
    const std::string text(n, 'a');
    const std::optional<MediaInfo> m = readMediaBytes(
        id3v23({{"TIT2", std::string("\0Long", 5)}, {"USLT", std::string("\0eng\0", 5) + text}}) + audio, "x.mp3", o);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->title, "Long");
    EXPECT_EQ(m->lyrics.size(), n <= kMaxLyricsBytes ? n : 0);
  }
}

// ---- bad input ---------------------------------------------------------------------------------

TEST_F(MediaFixtureTest, CutAndDamagedCopiesGiveNothingOrSaneResults) {
  const ReadOptions o = everything();
  uint64_t seed = 0x9E3779B97F4A7C15u;
  auto next = [&seed] {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return seed >> 33;
  };
  for (const std::string& name : goodFixtures()) {
    SCOPED_TRACE(name);
    const std::string bytes = readFile(fixturePath(name));
    const std::size_t n = bytes.size();
    for (const std::size_t cut :
         {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{11}, std::size_t{64}, std::size_t{200},
          std::size_t{700}, std::size_t{4096}, n / 3, n / 2, n - 129, n - 1}) {
      if (cut > n) continue;
      SCOPED_TRACE(testing::Message() << "cut to " << cut);
      const std::optional<MediaInfo> m = readMediaBytes(std::string_view(bytes).substr(0, cut), name, o);
      if (m) {
        EXPECT_EQ(join(problems(*m, o)), "");
      }
    }
    // Overwritten bytes, mostly in the first kilobytes where the headers and tags are.
    for (int round = 0; round < 24; ++round) {
      std::string damaged = bytes;
      const std::size_t span = round % 3 == 0 ? n : std::min<std::size_t>(n, 4096);
      for (int k = 0, count = 1 + static_cast<int>(next() % 8); k < count; ++k) {
        const std::size_t at = next() % span;
        damaged[at] = static_cast<char>(round % 4 == 1 ? 0xFF : next());
      }
      SCOPED_TRACE(testing::Message() << "damage round " << round);
      const std::optional<MediaInfo> m = readMediaBytes(damaged, name, o);
      if (m) {
        EXPECT_EQ(join(problems(*m, o)), "");
      }
    }
  }
}

TEST_F(MediaFixtureTest, TagBeyondTheReadLimitIsSkippedAndTheAudioRead) {
  // An ID3v2 tag of 65 MiB (a picture in it) is more than one read may take: its
  // frames are not seen, the audio behind it and the ID3v1 tag at the end are.
  // Built in place, the picture's bytes appended and the sizes set after.
  constexpr std::size_t kPicture = 65u << 20;
  std::string file = id3v23({{"TIT2", std::string("\0Big", 4)}, {"APIC", std::string("\0image/jpeg\0\x03\0", 14)}});
  const std::string audio = readFile(fixturePath("mp3_v1.mp3"));
  file.reserve(file.size() + kPicture + audio.size());
  file.append(kPicture, '\xAB');
  auto put = [&file](std::size_t at, uint32_t n, int bits) {
    for (int k = 0; k < 4; ++k) file[at + k] = static_cast<char>((n >> (bits * (3 - k))) & ((1u << bits) - 1));
  };
  put(file.find("APIC") + 4, static_cast<uint32_t>(14 + kPicture), 8);
  put(6, static_cast<uint32_t>(file.size() - 10), 7);  // syncsafe
  file += audio;
  const std::optional<MediaInfo> m = readMediaBytes(file, "x.mp3", everything());
  ASSERT_TRUE(m.has_value());
  EXPECT_NEAR(static_cast<double>(m->durationMs), 2000, static_cast<double>(fixtures().toleranceMs));
  EXPECT_EQ(m->title, "Old Tag");
  EXPECT_TRUE(m->pictures.empty());
}

TEST(MediaBadInputTest, NothingThatIsNotAudio) {
  const struct {
    std::string bytes;
    const char* name;
  } cases[] = {
      {"", "x.mp3"},
      {"", "x.flac"},
      {"ID3", "x.mp3"},
      {std::string("ID3\x04\0\0\0\0\0\0", 10), "x.mp3"},          // an empty tag and nothing after it
      {std::string("ID3\x04\0\0\x7F\x7F\x7F\x7F", 10), "x.mp3"},  // claims 256 MiB
      {"fLaC", "x.flac"},
      {std::string("fLaC\x80\0\0\x22", 8) + std::string(34, '\0'), "x.flac"},  // STREAMINFO of zeros
      {"OggS", "x.ogg"},
      {std::string("OggS\0\x02", 6) + std::string(21, '\0') + "\x01\x1e\x01vorbis", "x.ogg"},
      {"RIFF\x04\0\0\0WAVE", "x.wav"},
      {std::string("\0\0\0\x20"
                   "ftypM4A ",
                   12),
       "x.m4a"},
      {"\xFF\xF1\x50\x80\x00\x1F\xFC", "x.aac"},  // one ADTS header, its frame cut off
      {"\xFF\xFB\x90\x00", "x.mp3"},              // one MPEG header alone
      {std::string(5000, '\xFF'), "x.mp3"},
      {std::string(5000, '\0'), "x.aac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " of " << c.bytes.size() << " bytes");
    EXPECT_FALSE(readMediaBytes(c.bytes, c.name).has_value());
  }
}

// ---- a file that changes while it is open ---------------------------------------------------------

TEST_F(MediaFixtureTest, OpenFileReadWhateverHappensToItsPath) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const std::string flac = readFile(fixturePath("flac.flac"));
  const std::string mp3 = readFile(fixturePath("mp3_v23.mp3"));
  const std::string before = describe(readMediaBytes(flac, "a.flac", everything()));
  ASSERT_NE(before, "nothing");

  enum class Change { kDeleted, kReplaced, kTruncatedToZero, kTruncated, kGrown };
  const struct {
    Change change;
    const char* what;
  } cases[] = {{Change::kDeleted, "deleted"},
               {Change::kReplaced, "moved away, another file in its place"},
               {Change::kTruncatedToZero, "truncated to zero"},
               {Change::kTruncated, "truncated to 1000 bytes"},
               {Change::kGrown, "grown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = tree.path(std::string("track-") + c.what + ".flac");
    ASSERT_TRUE(tree.file(std::string("track-") + c.what + ".flac", flac));
    const std::optional<web::OpenedFile> opened = web::openForReading(path);
    ASSERT_TRUE(opened.has_value());
    std::error_code ec;
    switch (c.change) {
      case Change::kDeleted:
        std::filesystem::remove(fsPath(path), ec);
        break;
      case Change::kReplaced:
        // Moved away and another file put in its place (Windows refuses to rename
        // a file over one that is open).
        std::filesystem::rename(fsPath(path), fsPath(path + ".old"), ec);
        if (!ec && !tree.file(std::string("track-") + c.what + ".flac", mp3)) {
          ec = std::make_error_code(std::errc::io_error);
        }
        break;
      case Change::kTruncatedToZero:
        std::filesystem::resize_file(fsPath(path), 0, ec);
        break;
      case Change::kTruncated:
        std::filesystem::resize_file(fsPath(path), 1000, ec);
        break;
      case Change::kGrown: {
        std::ofstream out(fsPath(path), std::ios::binary | std::ios::app);
        out << std::string(100000, 'x');
        ec = out.good() ? std::error_code() : std::make_error_code(std::errc::io_error);
        break;
      }
    }
    ASSERT_FALSE(ec) << ec.message();
    const std::optional<MediaInfo> m = readOpenedMedia(*opened, path, everything());
    switch (c.change) {
      case Change::kDeleted:
      case Change::kReplaced:
      case Change::kGrown:
        // The handle still reads the old file, up to its old size.
        EXPECT_EQ(describe(m), before);
        break;
      case Change::kTruncatedToZero:
        EXPECT_FALSE(m.has_value());
        break;
      case Change::kTruncated:
        if (m) {
          EXPECT_EQ(join(problems(*m, everything())), "");
        }
        break;
    }
    if (c.change == Change::kReplaced) {
      const std::optional<MediaInfo> now = readMedia(path);
      EXPECT_EQ(now ? now->format : "", "mp3");
    }
  }
}

}  // namespace
}  // namespace lyravale::media
