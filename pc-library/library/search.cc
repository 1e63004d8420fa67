#include "pc-library/library/search.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <span>
#include <string>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pc-library/library/text.h"
#include "pc-library/library/workers.h"

namespace lyravale::library {
namespace {

// How the search of one needle goes. Title, Artist and Album are pieces of Rel cut
// at ASCII characters (or the default artist), and lower-casing works code point by
// code point, so each field lowered is a piece of lowerText(Rel), which is the
// search form with its ASCII capitals read as small letters. A run of the needle
// without blanks therefore lies, in any match, inside one field: in the form, or
// in "my music". Most tracks are ruled out by one scan of the forms for the
// longest such run; the few left are checked against the fields.
//
// This rests on two facts about searched texts: their fields are joined by single
// blanks, and they never hold 0xFF (lowerText writes valid UTF-8), the byte that
// ends every form.
constexpr std::string_view kDefaultArtistLower = "my music";

// A form that holds the needle: the number of forms before it, where in the
// scanned text it begins, and where the needle first occurs in it.
struct FormHit {
  uint32_t form;
  uint32_t start;
  uint32_t at;
};

// Appends to `hits` the forms of text[0, len) (a store's forms, back to back, each
// ended by 0xFF) that hold `needle`. Defined with the scanning kernels below.
void scanForms(const char* text, size_t len, std::string_view needle, std::vector<FormHit>& hits);

struct Query {
  std::string_view needle;
  SearchFields fields;
  bool blank = false;           // the needle holds a blank
  std::string_view longest;     // its longest run without blanks; empty if it has none
  std::vector<std::string_view> runs;  // all its runs without blanks
  bool inDefaultArtist = false;  // `longest` occurs in "my music"
  bool anyInDefaultArtist = false;  // some run occurs in "my music"
  // The runs that follow a blank, each with a "/" before it, and whether some blank
  // is followed by another blank or ends the needle.
  std::vector<std::string> slashAfterBlank;
  bool openBlank = false;

  Query(std::string_view n, SearchFields f) : needle(n), fields(f) {
    for (size_t i = 0; i < n.size(); ++i) {
      if (n[i] != ' ') continue;
      const size_t j = std::min(n.find(' ', i + 1), n.size());
      if (j == i + 1) {
        openBlank = true;
      } else {
        std::string slashRun(1, '/');
        slashRun.append(n.substr(i + 1, j - i - 1));
        slashAfterBlank.push_back(std::move(slashRun));
      }
    }
    size_t i = 0;
    while (i < n.size()) {
      const size_t j = std::min(n.find(' ', i), n.size());
      if (j > i) {
        runs.push_back(n.substr(i, j - i));
        if (j - i > longest.size()) longest = n.substr(i, j - i);
      }
      if (j < n.size()) blank = true;
      i = j + 1;
    }
    inDefaultArtist = !longest.empty() && kDefaultArtistLower.find(longest) != std::string_view::npos;
    for (std::string_view run : runs) anyInDefaultArtist |= kDefaultArtistLower.find(run) != std::string_view::npos;
  }
};

unsigned char foldByte(unsigned char c) {
  return static_cast<unsigned>(c - 'A') < 26u ? static_cast<unsigned char>(c + 32) : c;
}

char upperOf(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Whether text[0, n) read with ASCII capitals as small letters equals lower[0, n).
bool equalFolded(const char* text, const char* lower, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i a = _mm_set1_epi8('A' - 128);
  const __m128i z = _mm_set1_epi8('Z' - 128);
  const __m128i bias = _mm_set1_epi8(-128);
  const __m128i gap = _mm_set1_epi8(32);
  for (; i + 16 <= n; i += 16) {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i s = _mm_add_epi8(t, bias);  // unsigned order as signed
    const __m128i upper = _mm_andnot_si128(_mm_or_si128(_mm_cmplt_epi8(s, a), _mm_cmpgt_epi8(s, z)),
                                           _mm_set1_epi8(-1));
    const __m128i folded = _mm_add_epi8(t, _mm_and_si128(upper, gap));
    const __m128i want = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(folded, want)) != 0xFFFF) return false;
  }
#endif
  for (; i < n; ++i) {
    if (foldByte(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

// Whether `needle` occurs in `text` exactly (texts that were lowered whole).
bool containsExact(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

bool containsFolded(std::string_view text, std::string_view needle) {
  return findFolded(text.data(), text.size(), needle) != std::string_view::npos;
}

// Appends `text` with its ASCII capitals as small letters: lowerText() of an ASCII
// text, without its decoding.
void appendFolded(std::string& out, std::string_view text) {
  const size_t at = out.size();
  out.resize(at + text.size());
  char* o = out.data() + at;
  for (size_t i = 0; i < text.size(); ++i) o[i] = static_cast<char>(foldByte(static_cast<unsigned char>(text[i])));
}

// The searched text of `t` for `fields`, written into `out`, whose memory is kept
// from one track to the next. With `formHead` below the form's length, only that
// many bytes of the form (the last field) are written.
void searchedText(const Track& t, SearchFields fields, std::string& out, size_t formHead = SIZE_MAX) {
  const Track::Names n = t.names();
  out.clear();
  if (t.asciiForm()) {
    // Every field is a piece of the ASCII Rel, or the default artist.
    appendFolded(out, n.title);
    out.push_back(' ');
    appendFolded(out, n.artist);
    out.push_back(' ');
    appendFolded(out, n.album);
    if (fields == SearchFields::kSong) return;
    out.push_back(' ');
    appendFolded(out, t.searchForm().substr(0, formHead));
    return;
  }
  appendLowerText(out, n.title);
  out.push_back(' ');
  appendLowerText(out, n.artist);
  out.push_back(' ');
  appendLowerText(out, n.album);
  if (fields == SearchFields::kSong) return;
  out.push_back(' ');
  out.append(t.searchForm());
}

// What a caller already knows of a track's form.
enum class Known {
  kNothing,
  kLongest,  // the form holds the longest run
  kAllRuns,  // the form holds every run
};

// Whether track `t`, whose form is known to hold what `known` says, matches. Any
// track may be asked; `known` only spares scans. The cheap tests on the form come
// first: most candidates fail on them.
bool matches(const Track& t, const Query& q, Known known, std::string& scratch) {
  const std::string_view form = t.searchForm();
  // The default artist is the only field that is not a piece of Rel; whether the
  // track has it takes parsing Rel, done only when it matters.
  int defaultArtist = -1;
  const auto hasDefaultArtist = [&] {
    if (defaultArtist < 0) defaultArtist = t.names().defaultArtist ? 1 : 0;
    return defaultArtist == 1;
  };
  // Every run of the needle lies in some field.
  for (std::string_view run : known == Known::kAllRuns ? std::span<const std::string_view>() : q.runs) {
    if (known == Known::kLongest && run.data() == q.longest.data()) continue;
    if (containsFolded(form, run)) continue;
    if (containsExact(kDefaultArtistLower, run) && hasDefaultArtist()) continue;
    return false;
  }
  if (q.fields == SearchFields::kTrack) {
    // Without a blank the needle lies in one field; the form is one of them.
    if (containsFolded(form, q.needle)) return true;
    if (!q.blank) return containsExact(kDefaultArtistLower, q.needle) && hasDefaultArtist();
    // Not in the form, the last field: a match starts in the fields before it and
    // ends within the form's first needle.size() - 1 bytes.
    searchedText(t, q.fields, scratch, q.needle.size() - 1);
    return containsExact(scratch, q.needle);
  } else if (!q.blank && t.asciiForm()) {
    // The fields are pieces of the form itself.
    const Track::Names names = t.names();
    return containsFolded(names.title, q.needle) || containsFolded(names.album, q.needle) ||
           (names.defaultArtist ? containsExact(kDefaultArtistLower, q.needle)
                                : containsFolded(names.artist, q.needle));
  }
  searchedText(t, q.fields, scratch);
  return containsExact(scratch, q.needle);
}

// One piece of a search: one store (snap.stores[use]), or tracks [begin, end) of the
// list.
struct Piece {
  size_t use;
  uint32_t begin, end;
};

// What the texts of a record tell about it, before its track is read.
enum class Verdict { kYes, kNo, kAsk };

// Whether `text` read with ASCII capitals as small letters begins with `lower`.
bool startsFolded(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && equalFolded(text.data(), lower.data(), lower.size());
}

// Judges a record whose form is folder + name (folder up to and with the last
// "/"; one of them may be empty, or `folder` the whole form) from those texts
// alone. The needle in the form is a match of kTrack, where the form is the last
// field. A match elsewhere lies in one field, a piece of the form (the default
// artist alone would hold the whole needle, and such needles never come here), or
// covers a blank that joins two fields: then the run after that blank of the
// needle begins the next field, which is Artist, Album or Rel, and each of those
// begins the form, follows a "/" in it, or is the default artist.
Verdict judge(const Query& q, std::string_view folder, std::string_view name) {
  if (containsFolded(name, q.needle) || containsFolded(folder, q.needle)) {
    return q.fields == SearchFields::kTrack ? Verdict::kYes : Verdict::kAsk;
  }
  if (!q.blank) return Verdict::kNo;
  if (q.openBlank) return Verdict::kAsk;
  for (const std::string& slashRun : q.slashAfterBlank) {
    const std::string_view run = std::string_view(slashRun).substr(1);
    if (startsFolded(folder, run) || startsFolded(name, run) || kDefaultArtistLower.starts_with(run) ||
        containsFolded(folder, slashRun)) {
      return Verdict::kAsk;
    }
  }
  return Verdict::kNo;
}

struct Search {
  const Snapshot& snap;
  const Query& q;
  bool byStores;
  std::vector<Piece> pieces;
  std::vector<std::vector<uint32_t>> found;  // per piece

  // The form of text[0, len) that begins at `start`.
  static std::string_view formAt(const char* text, size_t len, size_t start) {
    const void* end = std::memchr(text + start, '\xFF', len - start);
    const size_t stop = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - text) : len;
    return std::string_view(text + start, stop - start);
  }

  // Whether the runs other than the longest may lie in a track of this form: each
  // in the form, or in the default artist, which only the track can tell.
  bool othersMayBeIn(std::string_view form) const {
    for (std::string_view run : q.runs) {
      if (run.data() == q.longest.data()) continue;
      if (!containsFolded(form, run) && !containsExact(kDefaultArtistLower, run)) return false;
    }
    return true;
  }

  void run(size_t p) {
    std::string scratch;
    std::vector<uint32_t>& out = found[p];
    const Piece& piece = pieces[p];
    if (!byStores) {
      for (uint32_t i = piece.begin; i < piece.end; ++i) {
        if (matches(snap.tracks[i], q, Known::kNothing, scratch)) out.push_back(i);
      }
      return;
    }
    const Snapshot::StoreUse& use = snap.stores[piece.use];
    const StoreTexts texts = StoreTexts::of(use.store);
    const char* base = texts.base;
    const bool sure = q.fields == SearchFields::kTrack && !q.blank;
    // Candidates below hold every run in their form, unless a run may lie in the
    // default artist instead.
    const Known known = q.anyInDefaultArtist ? Known::kLongest : Known::kAllRuns;
    const auto consider = [&](uint32_t record, std::string_view form) {
      // The needle's other runs must be in the form too (or in the default artist):
      // checked on the form's bytes before the track is looked at.
      if (q.runs.size() > 1 && !othersMayBeIn(form)) return;
      const Verdict v = sure ? Verdict::kYes : judge(q, form, {});
      if (v == Verdict::kNo) return;
      const uint32_t pos = use.positionOf(record);
      if (pos == Snapshot::kUnlisted) return;
      if (v == Verdict::kYes || matches(snap.tracks[pos], q, known, scratch)) out.push_back(pos);
    };
    std::vector<FormHit> hits;
    // A run with a "/" may span a folder and a name: then the whole forms are read,
    // as they are for a needle of more runs than a folder's bit mask holds.
    if (texts.names.empty() || q.needle.find('/') != std::string_view::npos || q.runs.size() > 32) {
      // The whole forms, one after the other.
      const char* text = base + texts.formOffset(0);
      const size_t len = texts.formOffset(texts.count) - texts.formOffset(0);
      scanForms(text, len, q.longest, hits);
      for (const FormHit& h : hits) consider(h.form, formAt(text, len, h.start));
      return;
    }
    // Without a "/" each run lies in a form's name or in its folder: the names are
    // scanned, and the folders, which are fewer. With several runs, which runs
    // each folder holds is worked out once, and a candidate's name is searched
    // only for the others.
    scanForms(texts.names.data(), texts.names.size(), q.longest, hits);
    const size_t runs = q.runs.size();
    const uint32_t all = runs == 32 ? 0xFFFFFFFFu : (uint32_t{1} << runs) - 1;
    std::vector<uint32_t> folderRuns(texts.folderCount, 0);
    std::vector<uint32_t> folderAt(texts.folderCount, 0);  // where a folder that holds a run begins
    std::vector<FormHit> folderHits;
    for (size_t k = 0; k < runs; ++k) {
      folderHits.clear();
      scanForms(texts.folders.data(), texts.folders.size(), q.runs[k], folderHits);
      for (const FormHit& h : folderHits) {
        folderRuns[h.form] |= uint32_t{1} << k;
        folderAt[h.form] = h.start;
      }
    }
    size_t longest = 0;
    while (q.runs[longest].data() != q.longest.data()) ++longest;
    const uint32_t longestBit = uint32_t{1} << longest;
    // Folder f's text as far as judge() needs it: a folder that holds no run of the
    // needle can hold neither the needle nor a run at a field's start, and reads
    // as empty; one that holds a run was seen where the scan found it.
    const auto folderOf = [&](uint32_t f) {
      return folderRuns[f] == 0 ? std::string_view()
                                : formAt(texts.folders.data(), texts.folders.size(), folderAt[f]);
    };
    // Record r, whose form is folder f's text and then `name`: what the texts tell,
    // and the track itself only when they cannot tell.
    const auto take = [&](uint32_t r, bool certain, uint32_t f, std::string_view name) {
      const Verdict v = certain ? Verdict::kYes : judge(q, folderOf(f), name);
      if (v == Verdict::kNo) return;
      const uint32_t pos = use.positionOf(r);
      if (pos == Snapshot::kUnlisted) return;
      if (v == Verdict::kYes || matches(snap.tracks[pos], q, known, scratch)) out.push_back(pos);
    };
    // Calls each(r, name) for the records of folder f in turn.
    const auto eachName = [&](uint32_t f, auto&& each) {
      size_t at = texts.folderSpans[f].names;
      for (uint32_t r = texts.folderSpans[f].first; r < texts.folderSpans[f + 1].first; ++r) {
        const std::string_view name = formAt(texts.names.data(), texts.names.size(), at);
        at += name.size() + 1;
        each(r, name);
      }
    };
    // Whether the name `name` holds every run of `missing` (bits of q.runs), a run
    // that the default artist holds counting as there: only the track can tell.
    const auto nameHolds = [&](std::string_view name, uint32_t missing) {
      for (size_t k = 0; missing != 0; ++k, missing >>= 1) {
        if ((missing & 1) == 0) continue;
        if (!containsFolded(name, q.runs[k]) && !containsExact(kDefaultArtistLower, q.runs[k])) return false;
      }
      return true;
    };
    // Folder by folder, in record order: in a folder that holds the longest run, the
    // records whose names hold the runs the folder lacks; in the others, the records
    // whose names hold the longest run and the runs the folder lacks.
    std::vector<FormHit> inNames;
    size_t next = 0;  // into hits, which are in record order
    for (uint32_t f = 0; f < texts.folderCount; ++f) {
      const StoreTexts::FolderSpan& span = texts.folderSpans[f];
      const uint32_t end = texts.folderSpans[f + 1].first;
      const uint32_t missing = all & ~(folderRuns[f] | longestBit);
      if ((folderRuns[f] & longestBit) == 0) {
        for (; next < hits.size() && hits[next].form < end; ++next) {
          const FormHit& h = hits[next];
          const std::string_view name = formAt(texts.names.data(), texts.names.size(), h.start);
          if (missing == 0 || nameHolds(name, missing)) take(h.form, sure, f, name);
        }
        continue;
      }
      while (next < hits.size() && hits[next].form < end) ++next;  // all of this folder is seen below
      if (missing == 0) {
        // A folder that holds the whole needle is a piece of each of its forms.
        const bool certain =
            sure || (q.fields == SearchFields::kTrack &&
                     containsFolded(formAt(texts.folders.data(), texts.folders.size(), folderAt[f]), q.needle));
        eachName(f, [&](uint32_t r, std::string_view name) { take(r, certain, f, name); });
        continue;
      }
      // The names of this folder, scanned for the first missing run; the others are
      // then looked for in each name found.
      const size_t k = static_cast<size_t>(__builtin_ctz(missing));
      if (containsExact(kDefaultArtistLower, q.runs[k])) {
        // The default artist may hold it: every record is asked.
        // (The runs it lacks are not in the folder, so they lie in the form exactly
        // when they lie in the name.)
        eachName(f, [&](uint32_t r, std::string_view name) {
          if (nameHolds(name, missing)) take(r, false, f, name);
        });
        continue;
      }
      const char* names = texts.names.data() + span.names;
      const size_t bytes = texts.folderSpans[f + 1].names - span.names;
      inNames.clear();
      scanForms(names, bytes, q.runs[k], inNames);
      for (const FormHit& h : inNames) {
        const std::string_view name = formAt(names, bytes, h.start);
        if (nameHolds(name, missing)) take(span.first + h.form, false, f, name);
      }
    }
  }
};

// Below this many bytes of forms a search stays on the calling thread; above it,
// each further share of this size may go to a helper (about 50 microseconds of
// scanning, well above what waking a helper costs). The pool spreads its helpers
// over concurrent searches, so one search may ask for all of them.
constexpr size_t kShareBytes = size_t{512} << 10;
constexpr unsigned kMaxShares = 16;
// Pieces of the list searched one track at a time.
constexpr uint32_t kListPiece = 16384;

}  // namespace

namespace {

// The scan for the first and last byte of the needle, `W` positions at a time,
// with the wider registers where the processor has them. Each position is a
// candidate when the text's byte there is the needle's first byte in either case
// and the byte m - 1 further on is its last byte in either case; candidates are
// compared in full. Loads may run past the text into its slack; positions beyond
// the last one are masked off.
#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t findFoldedAvx2(const char* text, size_t len, std::string_view needle) {
  const size_t m = needle.size();
  const size_t positions = len - m + 1;
  const __m256i f = _mm256_set1_epi8(needle.front());
  const __m256i fu = _mm256_set1_epi8(upperOf(needle.front()));
  const __m256i l = _mm256_set1_epi8(needle.back());
  const __m256i lu = _mm256_set1_epi8(upperOf(needle.back()));
  for (size_t i = 0; i < positions; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + m - 1));
    const __m256i hits = _mm256_and_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, f), _mm256_cmpeq_epi8(a, fu)),
                                          _mm256_or_si256(_mm256_cmpeq_epi8(b, l), _mm256_cmpeq_epi8(b, lu)));
    uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(hits));
    if (positions - i < 32) mask &= (uint32_t{1} << (positions - i)) - 1;
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (m <= 2 || equalFolded(text + at + 1, needle.data() + 1, m - 2)) return at;
      mask &= mask - 1;
    }
  }
  return std::string_view::npos;
}

__attribute__((target("avx512f,avx512bw"))) size_t findFolded512(const char* text, size_t len,
                                                                   std::string_view needle) {
  const size_t m = needle.size();
  const size_t positions = len - m + 1;
  const __m512i f = _mm512_set1_epi8(needle.front());
  const __m512i fu = _mm512_set1_epi8(upperOf(needle.front()));
  const __m512i l = _mm512_set1_epi8(needle.back());
  const __m512i lu = _mm512_set1_epi8(upperOf(needle.back()));
  for (size_t i = 0; i < positions; i += 64) {
    const __m512i a = _mm512_loadu_si512(text + i);
    const __m512i b = _mm512_loadu_si512(text + i + m - 1);
    uint64_t mask = (_mm512_cmpeq_epi8_mask(a, f) | _mm512_cmpeq_epi8_mask(a, fu)) &
                    (_mm512_cmpeq_epi8_mask(b, l) | _mm512_cmpeq_epi8_mask(b, lu));
    if (positions - i < 64) mask &= (uint64_t{1} << (positions - i)) - 1;
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctzll(mask));
      if (m <= 2 || equalFolded(text + at + 1, needle.data() + 1, m - 2)) return at;
      mask &= mask - 1;
    }
  }
  return std::string_view::npos;
}
#endif

size_t findFoldedSse2(const char* text, size_t len, std::string_view needle) {
  const size_t m = needle.size();
  const size_t positions = len - m + 1;
  const char first = needle.front();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i f = _mm_set1_epi8(first);
  const __m128i fu = _mm_set1_epi8(upperOf(first));
  const __m128i l = _mm_set1_epi8(needle.back());
  const __m128i lu = _mm_set1_epi8(upperOf(needle.back()));
  for (; i < positions; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + m - 1));
    const __m128i hits = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(a, f), _mm_cmpeq_epi8(a, fu)),
                                       _mm_or_si128(_mm_cmpeq_epi8(b, l), _mm_cmpeq_epi8(b, lu)));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (positions - i < 16) mask &= (1u << (positions - i)) - 1;
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (m <= 2 || equalFolded(text + at + 1, needle.data() + 1, m - 2)) return at;
      mask &= mask - 1;
    }
  }
  return std::string_view::npos;
#else
  for (; i < positions; ++i) {
    if (foldByte(static_cast<unsigned char>(text[i])) == static_cast<unsigned char>(first) &&
        equalFolded(text + i + 1, needle.data() + 1, m - 1)) {
      return i;
    }
  }
  return std::string_view::npos;
#endif
}

// The scan of a store's forms: every form that holds the needle, once each, as the
// number of 0xFF bytes (ends of forms) before it. One pass: after a hit, the hits
// up to the end of its form are dropped; the forms' ends are counted as the scan
// goes, so no record needs looking up.
constexpr char kEnd = '\xFF';

// Drops the hits of `mask` up to the first end of a form at or after bit `from`
// of `ends`; sets `skipping` when the form goes on past this block.
template <typename Mask>
Mask dropRestOfForm(Mask mask, Mask ends, unsigned from, bool& skipping) {
  const Mask after = ends & ~((Mask{1} << from) - 1);
  if (after == 0) {
    skipping = true;
    return 0;
  }
  const auto end = static_cast<unsigned>(std::countr_zero(after));
  return end + 1 >= sizeof(Mask) * 8 ? 0 : mask & ~((Mask{1} << (end + 1)) - 1);
}

// Where a scan of forms stands between blocks.
struct FormScan {
  size_t count = 0;       // ends of forms before the current block
  size_t start = 0;       // where the form of the next position begins, as of this block
  bool skipping = false;  // the last hit's form goes on into this block
};

// Takes one block of `Mask` bits at offset `i`: `mask` has the candidate positions
// (first and last byte match), `ends` the ends of forms. Checks each candidate,
// records the forms that hold the needle and moves the scan past the block. Always
// inlined, so that it is compiled with the wide instructions of its caller.
template <typename Mask>
[[gnu::always_inline]] inline void takeBlock(Mask mask, Mask ends, size_t i, size_t positions, const char* text,
                                             std::string_view needle, FormScan& scan, std::vector<FormHit>& forms) {
  constexpr size_t kBits = sizeof(Mask) * 8;
  const size_t m = needle.size();
  if (positions - i < kBits) mask &= (Mask{1} << (positions - i)) - 1;
  if (scan.skipping && mask != 0) {
    scan.skipping = false;
    mask = dropRestOfForm<Mask>(mask, ends, 0, scan.skipping);
  } else if (scan.skipping && ends != 0) {
    scan.skipping = false;
  }
  while (mask != 0) {
    const unsigned bit = static_cast<unsigned>(std::countr_zero(mask));
    if (m <= 2 || equalFolded(text + i + bit + 1, needle.data() + 1, m - 2)) {
      const Mask before = ends & ((Mask{1} << bit) - 1);
      const size_t begins = before != 0 ? i + kBits - static_cast<size_t>(std::countl_zero(before)) : scan.start;
      forms.push_back({static_cast<uint32_t>(scan.count + std::popcount(before)), static_cast<uint32_t>(begins),
                       static_cast<uint32_t>(i + bit)});
      mask = dropRestOfForm<Mask>(mask, ends, bit, scan.skipping);
    } else {
      mask &= mask - 1;
    }
  }
  scan.count += static_cast<size_t>(std::popcount(ends));
  if (ends != 0) scan.start = i + kBits - static_cast<size_t>(std::countl_zero(ends));
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw,popcnt"))) void scanForms512(const char* text, size_t len,
                                                                      std::string_view needle,
                                                                      std::vector<FormHit>& forms) {
  const size_t m = needle.size();
  const size_t positions = len - m + 1;
  const __m512i f = _mm512_set1_epi8(needle.front());
  const __m512i fu = _mm512_set1_epi8(upperOf(needle.front()));
  const __m512i l = _mm512_set1_epi8(needle.back());
  const __m512i lu = _mm512_set1_epi8(upperOf(needle.back()));
  const __m512i e = _mm512_set1_epi8(kEnd);
  FormScan scan;
  for (size_t i = 0; i < positions; i += 64) {
    const __m512i a = _mm512_loadu_si512(text + i);
    const __m512i b = _mm512_loadu_si512(text + i + m - 1);
    const uint64_t mask = (_mm512_cmpeq_epi8_mask(a, f) | _mm512_cmpeq_epi8_mask(a, fu)) &
                          (_mm512_cmpeq_epi8_mask(b, l) | _mm512_cmpeq_epi8_mask(b, lu));
    takeBlock<uint64_t>(mask, _mm512_cmpeq_epi8_mask(a, e), i, positions, text, needle, scan, forms);
  }
}

__attribute__((target("avx2,popcnt"))) void scanFormsAvx2(const char* text, size_t len, std::string_view needle,
                                                            std::vector<FormHit>& forms) {
  const size_t m = needle.size();
  const size_t positions = len - m + 1;
  const __m256i f = _mm256_set1_epi8(needle.front());
  const __m256i fu = _mm256_set1_epi8(upperOf(needle.front()));
  const __m256i l = _mm256_set1_epi8(needle.back());
  const __m256i lu = _mm256_set1_epi8(upperOf(needle.back()));
  const __m256i e = _mm256_set1_epi8(kEnd);
  FormScan scan;
  for (size_t i = 0; i < positions; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + m - 1));
    const __m256i hits = _mm256_and_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, f), _mm256_cmpeq_epi8(a, fu)),
                                          _mm256_or_si256(_mm256_cmpeq_epi8(b, l), _mm256_cmpeq_epi8(b, lu)));
    const auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(hits));
    const auto ends = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, e)));
    takeBlock<uint32_t>(mask, ends, i, positions, text, needle, scan, forms);
  }
}
#endif

// Without wide registers: find, count the ends before, go on after the form's end.
void scanFormsPlain(const char* text, size_t len, std::string_view needle, std::vector<FormHit>& forms) {
  size_t at = 0, count = 0;
  while (at + needle.size() <= len) {
    const size_t hit = findFoldedSse2(text + at, len - at, needle);
    if (hit == std::string_view::npos) return;
    size_t begins = at;
    for (size_t i = at; i < at + hit; ++i) {
      if (text[i] == kEnd) {
        ++count;
        begins = i + 1;
      }
    }
    forms.push_back(
        {static_cast<uint32_t>(count), static_cast<uint32_t>(begins), static_cast<uint32_t>(at + hit)});
    const void* end = std::memchr(text + at + hit, kEnd, len - at - hit);
    if (end == nullptr) return;
    at = static_cast<size_t>(static_cast<const char*>(end) - text) + 1;
    ++count;
  }
}

using FindFn = size_t (*)(const char*, size_t, std::string_view);
using ScanFn = void (*)(const char*, size_t, std::string_view, std::vector<FormHit>&);

struct Kernels {
  FindFn find;
  ScanFn scan;
};

constexpr Kernels kNarrowKernels = {findFoldedSse2, scanFormsPlain};
#if defined(__x86_64__)
constexpr Kernels k256Kernels = {findFoldedAvx2, scanFormsAvx2};
constexpr Kernels k512Kernels = {findFolded512, scanForms512};
#endif

// The kernels a processor can run, `kernel` or, for kWidest, the widest.
const Kernels* kernelsFor(SearchKernel kernel) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool popcnt = __builtin_cpu_supports("popcnt");
  const bool can512 = popcnt && __builtin_cpu_supports("avx512bw");
  const bool can256 = popcnt && __builtin_cpu_supports("avx2");
  switch (kernel) {
    case SearchKernel::kWidest: return can512 ? &k512Kernels : can256 ? &k256Kernels : &kNarrowKernels;
    case SearchKernel::k256: return can256 ? &k256Kernels : nullptr;
    case SearchKernel::kNarrow: return &kNarrowKernels;
  }
  return nullptr;
#else
  return kernel == SearchKernel::k256 ? nullptr : &kNarrowKernels;
#endif
}

std::atomic<const Kernels*> gKernels{nullptr};

const Kernels& kernels() {
  const Kernels* k = gKernels.load(std::memory_order_acquire);
  if (k == nullptr) {
    k = kernelsFor(SearchKernel::kWidest);
    gKernels.store(k, std::memory_order_release);
  }
  return *k;
}

void scanForms(const char* text, size_t len, std::string_view needle, std::vector<FormHit>& forms) {
  if (needle.size() > len) return;
  kernels().scan(text, len, needle, forms);
}

}  // namespace

bool selectSearchKernel(SearchKernel kernel) {
  const Kernels* k = kernelsFor(kernel);
  if (k == nullptr) return false;
  gKernels.store(k, std::memory_order_release);
  return true;
}

size_t findFolded(const char* text, size_t len, std::string_view needle) {
  const size_t m = needle.size();
  if (m == 0 || m > len) return m == 0 ? 0 : std::string_view::npos;
  return kernels().find(text, len, needle);
}

std::vector<uint32_t> searchTracks(const Snapshot& snap, std::string_view needle, SearchFields fields) {
  return searchTracks(snap, needle, fields, kShareBytes);
}

std::vector<uint32_t> searchTracks(const Snapshot& snap, std::string_view needle, SearchFields fields,
                                   size_t shareBytes) {
  std::vector<uint32_t> result;
  // Searched texts are lowered whole: they hold neither 0xFF nor ASCII capitals.
  const bool impossible = std::any_of(needle.begin(), needle.end(), [](char c) {
    return c == '\xFF' || (c >= 'A' && c <= 'Z');
  });
  if (needle.empty() || impossible || snap.tracks.empty()) {
    if (needle.empty()) {
      result.resize(snap.tracks.size());
      for (size_t i = 0; i < result.size(); ++i) result[i] = static_cast<uint32_t>(i);
    }
    return result;
  }
  const Query q(needle, fields);
  // The forms alone find the candidates unless the longest run is missing (the
  // needle is all blanks) or may lie in the default artist.
  const bool byStores = !snap.stores.empty() && !q.longest.empty() && !q.inDefaultArtist;
  Search s{snap, q, byStores, {}, {}};
  size_t bytes = 0;
  if (byStores) {
    const bool whole = q.needle.find('/') != std::string_view::npos || q.runs.size() > 32;
    for (size_t u = 0; u < snap.stores.size(); ++u) {
      const StoreTexts texts = StoreTexts::of(snap.stores[u].store);
      s.pieces.push_back({u, 0, 0});
      bytes += texts.names.empty() || whole ? texts.formOffset(texts.count) - texts.formOffset(0)
                                            : texts.names.size() + texts.folders.size();
    }
  } else {
    const auto n = static_cast<uint32_t>(snap.tracks.size());
    for (uint32_t i = 0; i < n; i += kListPiece) s.pieces.push_back({0, i, std::min(n, i + kListPiece)});
    bytes = n * size_t{64};
  }
  s.found.resize(s.pieces.size());
  const size_t shares = std::min<size_t>(kMaxShares, std::max<size_t>(1, bytes / std::max<size_t>(shareBytes, 1)));
  auto task = [&s](size_t p) { s.run(p); };
  shareWork(s.pieces.size(), static_cast<unsigned>(shares - 1), task);

  size_t total = 0;
  for (const auto& f : s.found) total += f.size();
  result.reserve(total);
  for (const auto& f : s.found) result.insert(result.end(), f.begin(), f.end());
  // Stores are made in list order, so the pieces mostly come out in order already.
  if (!std::is_sorted(result.begin(), result.end())) std::sort(result.begin(), result.end());
  return result;
}

}  // namespace lyravale::library
