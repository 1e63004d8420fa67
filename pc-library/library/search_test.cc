#include "pc-library/library/search.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pc-library/library/text.h"

namespace lyravale::library {
namespace {

// A text as the search meets it: followed by the 0xFF that ends a form and by
// readable slack.
std::string withSlack(std::string_view text) {
  std::string out(text);
  out.append(1 + Track::kFormSlack, '\xFF');
  return out;
}

// Runs `check` once with each scanning kernel this processor can run, and leaves
// the widest in use.
template <typename F>
void withEachKernel(F check) {
  for (SearchKernel k : {SearchKernel::kNarrow, SearchKernel::k256, SearchKernel::kWidest}) {
    if (!selectSearchKernel(k)) continue;
    SCOPED_TRACE(k == SearchKernel::kNarrow ? "16 bytes" : k == SearchKernel::k256 ? "32 bytes" : "widest");
    check();
  }
  ASSERT_TRUE(selectSearchKernel(SearchKernel::kWidest));
}

TEST(FindFoldedTest, Cases) {
  constexpr size_t npos = std::string_view::npos;
  const std::string a40(40, 'a');
  const struct {
    std::string text;
    size_t len;  // of the text searched; the rest of `text` lies beyond it
    std::string needle;
    size_t at;
  } cases[] = {
      {"hello", 5, "hello", 0},
      {"Hello World", 11, "world", 6},  // capitals in the text read as small letters
      {"HELLO", 5, "hello", 0},
      {"hel", 3, "hello", npos},  // needle longer than the text
      {"xxab", 3, "ab", npos},    // the match would end past the text: masked off
      {"xxab", 4, "ab", 2},
      {"b", 1, "b", 0},
      {a40.substr(0, 15) + "b" + a40, 56, "ab", 14},  // last position of the first block
      {a40.substr(0, 16) + "b" + a40, 57, "ab", 15},  // first position of the next block
      {a40.substr(0, 31) + "B" + a40, 72, "ab", 30},
      {a40 + "b", 41, "b", 40},
      {a40 + "Needle In The Haystack", 62, "needle in the haystack", 40},  // long needle across blocks
      {"aXa", 3, "aya", npos},  // first and last byte agree, the middle does not
      {"\xC3\x89T\xC3\x89", 5, "\xC3\xA9t\xC3\xA9", npos},  // only ASCII capitals fold
      {"\xC3\xA9t\xC3\xA9", 5, "t\xC3\xA9", 2},
      {"[@`{", 4, "@", 1},  // the bytes around the capitals do not fold
      {"ab", 2, "", 0},
  };
  withEachKernel([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text + " / " + c.needle);
      const std::string buf = withSlack(c.text);
      EXPECT_EQ(findFolded(buf.data(), c.len, c.needle), c.at);
    }
  });
}

TEST(FindFoldedTest, AgreesWithLowerCasingFirst) {
  withEachKernel([] {
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; ++round) {
      std::string text(rng() % 150, 'a');
      for (char& ch : text) ch = "abAB -"[rng() % 6];
      std::string needle(1 + rng() % 6, 'a');
      for (char& ch : needle) ch = "ab -"[rng() % 4];
      const std::string buf = withSlack(text);
      SCOPED_TRACE(text + " / " + needle);
      EXPECT_EQ(findFolded(buf.data(), text.size(), needle), lowerText(text).find(needle));
    }
  });
}

// Needles planted across the 16-, 32- and 64-byte steps of the kernels and at the
// very end of the text, of lengths from one byte to past a step, in texts that
// also hold near misses (the same first and last byte, a middle that differs).
TEST(FindFoldedTest, NeedlesAcrossStepsAndAtTheEnd) {
  withEachKernel([] {
    std::mt19937 rng(23);
    for (int round = 0; round < 4000; ++round) {
      std::string needle(1 + rng() % 70, 'a');
      for (char& ch : needle) ch = "abc -"[rng() % 5];
      const size_t len = needle.size() + rng() % 200;
      std::string text(len, 'x');
      for (char& ch : text) ch = "abcAB x"[rng() % 7];
      // A near miss somewhere, then the needle in capitals ending at a step, just
      // past one, or at the end of the text.
      if (needle.size() > 2 && len >= needle.size()) {
        std::string miss = needle;
        miss[miss.size() / 2] = 'Z';
        const size_t at = rng() % (len - needle.size() + 1);
        text.replace(at, miss.size(), miss);
      }
      const size_t steps[] = {15, 16, 31, 32, 33, 63, 64, 65, 127, 128};
      size_t end = round % 3 == 0 ? len : steps[rng() % std::size(steps)] + rng() % 2;
      if (end > len) end = len;
      if (end >= needle.size() && round % 5 != 0) {
        std::string upper = needle;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        text.replace(end - needle.size(), needle.size(), rng() % 2 ? upper : needle);
      }
      const std::string buf = withSlack(text);
      SCOPED_TRACE(text + " / " + needle);
      ASSERT_EQ(findFolded(buf.data(), text.size(), needle), lowerText(text).find(needle));
    }
  });
}

// Relative paths from pieces that hit the naming rules and the lowering's odd
// cases: capitals, " - ", the default artist's words, letters whose lower case is
// shorter (U+0130) or ASCII (U+212A KELVIN SIGN), a byte that is not UTF-8.
std::vector<std::string> oddLibrary(std::mt19937& rng, size_t count) {
  const char* pieces[] = {"a",  "B",  "My", "music", " ", " - ", "-", "\xC3\x89", "\xC3\xA9", "\xC4\xB0",
                          "\xE2\x84\xAA", "k", "\xFF", "ou", "Ou", "y m", ".", "x"};
  const char* exts[] = {".mp3", ".MP3", ".flac", ".ogg.mp3", ".wav"};
  std::vector<std::string> rels;
  for (size_t i = 0; i < count; ++i) {
    std::string rel;
    for (size_t c = 1 + rng() % 4; c > 0; --c) {
      for (size_t k = 1 + rng() % 4; k > 0; --k) rel += pieces[rng() % std::size(pieces)];
      if (c > 1) rel += "/";
    }
    rels.push_back(rel + exts[rng() % std::size(exts)]);
  }
  return rels;
}

std::vector<uint32_t> plainSearch(const Snapshot& snap, const std::string& needle, SearchFields fields) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < snap.tracks.size(); ++i) {
    const Track& t = snap.tracks[i];
    const std::string text = fields == SearchFields::kTrack ? t.SearchText() : t.SongSearchText();
    if (text.find(needle) != std::string::npos) out.push_back(i);
  }
  return out;
}

TEST(SearchTest, AgreesWithThePlainDefinition) {
  std::mt19937 rng(5);
  const std::vector<std::string> rels = oddLibrary(rng, 600);
  // Stores of many records each, as a scan makes them, and a few of one record.
  std::vector<Track> walk(rels.size());
  const TrackFolder folder("/m");
  TrackWorkspace workspace;
  for (size_t begin = 0; begin < rels.size(); begin += 97) {
    std::vector<TrackSource> sources;
    for (size_t i = begin; i < std::min(rels.size(), begin + 97); ++i) sources.push_back({rels[i], 0, nullptr});
    ASSERT_TRUE(Track::makeMany(folder, sources, &walk[begin], workspace));
  }
  for (size_t i = 0; i < 5; ++i) walk.push_back(Track::make(rels[i] + ".ogg", "/m/x", "audio/ogg"));
  const auto planned = makeSnapshot(walk);
  ASSERT_GT(planned->stores.size(), 5u);
  Snapshot listOnly;  // no stores: searched track by track
  listOnly.tracks = planned->tracks;

  std::vector<std::string> needles = {
      "my music",  // the default artist, whole
      "music",     // a piece of it, and of names
      "y m",       // inside it, across its blank
      "c  ",       // the end of the default artist, its blank and the album's start
      " ",  "  ", "   ",  // blanks only: search3 takes its query untrimmed
      " - ", "a b", "\xC3\xA9", "i", "k",  // "i" from U+0130, "k" from U+212A
      "\xEF\xBF\xBD",  // what a byte that is not UTF-8 becomes
      ".mp3", "/", "x.ogg", "ou ou",
      "a a a a a a a a a a a a a a a a a a a a a a a a a a a a a a a a a a a a",  // more runs than a mask
  };
  while (needles.size() < 120) {  // pieces of real searched texts, across fields
    const Track& t = planned->tracks[rng() % planned->tracks.size()];
    const std::string text = rng() % 2 ? t.SearchText() : t.SongSearchText();
    if (text.empty()) continue;
    const size_t len = 1 + rng() % std::min<size_t>(12, text.size());
    needles.push_back(text.substr(rng() % (text.size() - len + 1), len));
  }
  withEachKernel([&] {
    for (const std::string& needle : needles) {
      SCOPED_TRACE("[" + needle + "]");
      for (SearchFields fields : {SearchFields::kTrack, SearchFields::kSong}) {
        SCOPED_TRACE(fields == SearchFields::kTrack ? "track fields" : "song fields");
        const std::vector<uint32_t> want = plainSearch(*planned, needle, fields);
        EXPECT_EQ(searchTracks(*planned, needle, fields), want);
        EXPECT_EQ(searchTracks(listOnly, needle, fields), want);
        // Shared out in tiny pieces: the pool's threads take part and the results
        // are merged back in order.
        EXPECT_EQ(searchTracks(*planned, needle, fields, 64), want);
        EXPECT_EQ(searchTracks(listOnly, needle, fields, 64), want);
      }
    }
  });
}

// The scan of a store's forms reports each form once however often the needle
// occurs in it, counts the forms' ends across blocks of any width, and resumes
// right after the form of a hit: forms of every length around the block widths,
// hits at their starts and ends, several hits in one form and in one block.
TEST(SearchTest, EveryFormOnceAcrossBlocks) {
  std::vector<std::string> rels;
  for (size_t len = 0; len < 140; len += 3) {
    const std::string pad(len, 'x');
    rels.push_back(pad + ".mp3");                // no hit
    rels.push_back("ab" + pad + ".mp3");         // a hit at the start
    rels.push_back(pad + "ab.mp3");              // at the end of the title
    rels.push_back("ab" + pad + "abab" + pad + "ab.mp3");  // several in one form
    rels.push_back("Ab/" + pad + "/aB.mp3");     // in capitals, in every field
  }
  std::vector<Track> walk(rels.size());
  std::vector<TrackSource> sources;
  for (const std::string& rel : rels) sources.push_back({rel, 0, nullptr});
  TrackWorkspace workspace;
  ASSERT_TRUE(Track::makeMany(TrackFolder("/m"), sources, walk.data(), workspace));
  const auto snap = makeSnapshot(walk);
  withEachKernel([&] {
    for (const char* needle : {"ab", "b", "abab", "xab", "b.mp3", "bx"}) {
      SCOPED_TRACE(needle);
      for (SearchFields fields : {SearchFields::kTrack, SearchFields::kSong}) {
        EXPECT_EQ(searchTracks(*snap, needle, fields), plainSearch(*snap, needle, fields));
      }
    }
  });
}

// The stores keep each form's folder and name apart for the search; a needle whose
// runs cross the last "/" must still be found, whichever of its runs is longest.
TEST(SearchTest, RunsAcrossTheLastSlash) {
  const std::vector<std::string> rels = {"Ar/Bcdefghijklmnop/x yzyzyzyzyz.mp3", "Ar/Bcdefghijklmnop/other.mp3",
                                         "Nop/x yzyzyzyzyz.ogg", "x yzyzyzyzyz.mp3"};
  std::vector<Track> walk(rels.size());
  std::vector<TrackSource> sources;
  for (const std::string& rel : rels) sources.push_back({rel, 0, nullptr});
  TrackWorkspace workspace;
  ASSERT_TRUE(Track::makeMany(TrackFolder("/m"), sources, walk.data(), workspace));
  const auto snap = makeSnapshot(walk);
  const struct {
    const char* needle;
    size_t hits;
  } cases[] = {
      {"nop/x yzyzyzyzyz", 2},  // the shorter run spans the last "/", the longer one does not
      {"p/x yzyzyzyzyz", 2},
      {"yzyzyzyzyz nop/x", 0},
      {"klmnop ar/bcdefghijklmnop/x", 1},  // from the album into Rel
      {"op/ot", 1},
      {"ar/b bcdefghijklmnop", 0},
  };
  withEachKernel([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.needle);
      for (SearchFields fields : {SearchFields::kTrack, SearchFields::kSong}) {
        const std::vector<uint32_t> want = plainSearch(*snap, c.needle, fields);
        if (fields == SearchFields::kTrack) {
          EXPECT_EQ(want.size(), c.hits);
        }
        EXPECT_EQ(searchTracks(*snap, c.needle, fields), want);
      }
    }
  });
}

// A needle with a blank is decided from a store's folder and name texts where they
// can tell: found in the name or the folder it is a match, and otherwise a match
// only where it covers the blank between two fields, so the run after that blank
// begins Artist, Album or Rel (the form's start, just after a "/", or the default
// artist). Each row is a match across such a join or a near miss beside one.
TEST(SearchTest, MatchesAcrossFieldJoins) {
  const std::vector<std::string> rels = {
      "Velvet/Ocean Deep/Night Velvet.mp3",  // "night velvet velvet ocean deep ..."
      "Ocean/Velvet Ocean.mp3",              // "velvet ocean my music ocean ..."
      "Night Stor/x - night.mp3",            // "night x night stor night stor/x - night.mp3"
      "Stor Night/night.mp3",                // "night my music stor night stor night/night.mp3"
      "Velvet Ocean.mp3",                    // "velvet ocean my music  velvet ocean.mp3"
      "Ocean/velvet.mp3",                    // "velvet my music ocean ocean/velvet.mp3"
      "Deep/Velvet/x Ocean.mp3",             // "x ocean deep velvet deep/velvet/x ocean.mp3"
      "a/b/c night.mp3",
  };
  const struct {
    const char* needle;
    size_t hits;  // with Rel searched
  } cases[] = {
      {"velvet ocean", 3},     // Artist then Album (after a "/"), and twice in a name
      {"ocean deep", 2},       // Title then Artist at the start of the form
      {"night x", 1},          // Title then Artist at the start of the name
      {"x night", 1},          // Artist then Album at the start of the form
      {"night stor", 2},       // Album then Rel
      {"ocean my", 2},         // Title then the default artist
      {"music  velvet", 1},    // the default artist, an empty Album, then Rel
      {"velvet deep", 1},      // Album then Rel
      {"velvet x", 0},         // both runs in the form, no join between them
      {"velvet/ocean", 1},     // a "/": the whole forms are read
      {"velvet ocean deep", 1},
      {"ocean ocean", 2},
      {" ocean", 5},           // a blank first
      {"ocean ", 5},           // a blank last
      {"deep ve", 2},
      {"mp3 x", 0},
  };
  std::vector<Track> walk(rels.size());
  std::vector<TrackSource> sources;
  for (const std::string& rel : rels) sources.push_back({rel, 0, nullptr});
  TrackWorkspace workspace;
  ASSERT_TRUE(Track::makeMany(TrackFolder("/m"), sources, walk.data(), workspace));
  // The same paths again, one store each.
  for (const std::string& rel : rels) {
    walk.push_back(Track::make(rel, "/m/" + rel, "audio/mpeg"));
  }
  const auto snap = makeSnapshot(walk);
  Snapshot listOnly;
  listOnly.tracks = snap->tracks;
  withEachKernel([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.needle);
      for (SearchFields fields : {SearchFields::kTrack, SearchFields::kSong}) {
        const std::vector<uint32_t> want = plainSearch(*snap, c.needle, fields);
        if (fields == SearchFields::kTrack) {
          EXPECT_EQ(want.size(), 2 * c.hits);
        }
        EXPECT_EQ(searchTracks(*snap, c.needle, fields), want);
        EXPECT_EQ(searchTracks(*snap, c.needle, fields, 64), want);
        EXPECT_EQ(searchTracks(listOnly, c.needle, fields), want);
      }
    }
  });
}

// Snapshots from the relative paths `rels`, made as a scan makes them (stores of
// `perStore` records), and the same tracks with no stores.
struct Library {
  std::shared_ptr<const Snapshot> planned;
  Snapshot listOnly;
};

Library makeLibrary(const std::vector<std::string>& rels, size_t perStore) {
  std::vector<Track> walk(rels.size());
  TrackWorkspace workspace;
  for (size_t begin = 0; begin < rels.size(); begin += perStore) {
    std::vector<TrackSource> sources;
    for (size_t i = begin; i < std::min(rels.size(), begin + perStore); ++i) sources.push_back({rels[i], 0, nullptr});
    EXPECT_TRUE(Track::makeMany(TrackFolder("/m"), sources, &walk[begin], workspace));
  }
  Library lib;
  lib.planned = makeSnapshot(walk);
  lib.listOnly.tracks = lib.planned->tracks;
  return lib;
}

// Checks every way of searching `lib` for `needle` against the plain definition.
void expectPlainResults(const Library& lib, const std::string& needle) {
  for (SearchFields fields : {SearchFields::kTrack, SearchFields::kSong}) {
    SCOPED_TRACE(fields == SearchFields::kTrack ? "track fields" : "song fields");
    const std::vector<uint32_t> want = plainSearch(*lib.planned, needle, fields);
    ASSERT_EQ(searchTracks(*lib.planned, needle, fields), want);
    ASSERT_EQ(searchTracks(*lib.planned, needle, fields, 64), want);
    ASSERT_EQ(searchTracks(lib.listOnly, needle, fields), want);
  }
}

// Random libraries of paths of every length, in folders of a few tracks, and
// needles cut from their searched texts so that they begin or end around the
// kernels' steps, at the end of a field or of the whole text, with blanks inside
// and across fields; and needles made of the same letters that are rarely there.
TEST(SearchTest, RandomLibrariesAgreeWithThePlainDefinition) {
  std::mt19937 rng(31);
  const char* words[] = {"Velvet", "ocean", "Blue", "0014", "a", "ab", "Night", "stor", "\xC3\xA9t\xC3\xA9",
                         "x y", "-", " - ", "My Music", "\xFF"};
  for (int library = 0; library < 4; ++library) {
    std::vector<std::string> rels;
    std::string folder;
    for (int i = 0; i < 400; ++i) {
      if (i % (1 + rng() % 6) == 0) {
        folder.clear();
        for (size_t depth = rng() % 3; depth > 0; --depth) {
          for (size_t k = 1 + rng() % 5; k > 0; --k) folder += words[rng() % std::size(words)];
          folder += "/";
        }
      }
      std::string name;
      for (size_t k = 1 + rng() % 12; k > 0; --k) name += words[rng() % std::size(words)];
      rels.push_back(folder + name + (rng() % 4 ? ".mp3" : ".Ogg"));
    }
    const Library lib = makeLibrary(rels, 1 + rng() % 150);
    std::vector<std::string> needles;
    while (needles.size() < 60) {
      const Track& t = lib.planned->tracks[rng() % lib.planned->tracks.size()];
      const std::string text = rng() % 2 ? t.SearchText() : t.SongSearchText();
      const size_t len = std::min<size_t>(text.size(), 1 + rng() % 70);
      if (len == 0) continue;
      const size_t steps[] = {0, 1, 15, 16, 31, 32, 33, 63, 64, 65};
      size_t at = steps[rng() % std::size(steps)];
      if (needles.size() % 4 == 0 || at + len > text.size()) at = text.size() - len;  // the end of the text
      needles.push_back(text.substr(at, len));
      std::string changed = needles.back();  // one byte changed: mostly found nowhere
      changed[rng() % changed.size()] = "aoz 4"[rng() % 5];
      needles.push_back(changed);
    }
    withEachKernel([&] {
      for (const std::string& needle : needles) {
        SCOPED_TRACE(std::to_string(library) + " [" + needle + "]");
        expectPlainResults(lib, needle);
      }
    });
  }
}

// Input no one should send still gets the plain definition's answer: a needle of
// 10,000 bytes, one byte many times, bytes no text holds, text that is not UTF-8
// (the needles come lowered, so it arrives as U+FFFD), and a library where every
// track matches.
TEST(SearchTest, OddNeedlesAndALibraryWhereEveryTrackMatches) {
  std::vector<std::string> rels;
  for (int i = 0; i < 300; ++i) {
    rels.push_back("Artist " + std::to_string(i % 7) + "/Album aaaa/" + std::string(1 + i % 90, 'a') + ".mp3");
  }
  const Library lib = makeLibrary(rels, 64);
  const std::string needles[] = {
      std::string(10000, 'a'),
      std::string(10000, 'a').replace(5000, 1, " "),
      std::string(89, 'a'),  // the longest title holds it, with its neighbours
      std::string(90, 'a'),
      "a",
      "aa",
      "a a",
      "\x01\x02",
      "q",
      lowerText("\xC3\x28\xA0\xA1"),  // invalid UTF-8 as lowerText gives it back
      "\xEF\xBF\xBD",
      ".mp3",
      "/",
      "a/",
  };
  withEachKernel([&] {
    for (const std::string& needle : needles) {
      SCOPED_TRACE(needle.substr(0, 40) + " (" + std::to_string(needle.size()) + " bytes)");
      expectPlainResults(lib, needle);
    }
  });
  EXPECT_EQ(searchTracks(*lib.planned, "a", SearchFields::kTrack).size(), rels.size());
}

TEST(SearchTest, NeedlesNoSearchedTextCanHold) {
  const auto snap = makeSnapshot({Track::make("Artist - Song.mp3", "/m/a.mp3", "audio/mpeg"),
                                  Track::make("b.ogg", "/m/b.ogg", "audio/ogg")});
  // No needle is empty here (the handlers list everything themselves), but the
  // search answers the empty needle with every track.
  EXPECT_EQ(searchTracks(*snap, "", SearchFields::kTrack), (std::vector<uint32_t>{0, 1}));
  // 0xFF ends the forms and no lowered text holds it.
  EXPECT_TRUE(searchTracks(*snap, "\xFF", SearchFields::kTrack).empty());
  EXPECT_TRUE(searchTracks(*snap, "song\xFF", SearchFields::kSong).empty());
  // Capitals in a needle never match: needles come lowered.
  EXPECT_TRUE(searchTracks(*snap, "Song", SearchFields::kTrack).empty());
  EXPECT_EQ(searchTracks(*snap, "song", SearchFields::kTrack), (std::vector<uint32_t>{0}));
}

}  // namespace
}  // namespace lyravale::library
