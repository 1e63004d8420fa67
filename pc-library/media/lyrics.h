// Lyrics texts: an LRC file (lines with [mm:ss.xx] time stamps) or plain text,
// turned into lines. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lyravale::media {

// The most bytes of a lyrics file or tag that are read; a longer one is refused.
inline constexpr std::size_t kMaxLyricsBytes = 1u << 20;
// The most lines kept of one text.
inline constexpr std::size_t kMaxLyricsLines = 20000;
// The most bytes of line text kept of one text (a line with several stamps
// repeats its text once for each).
inline constexpr std::size_t kMaxLyricsTextBytes = 4 * kMaxLyricsBytes;

struct LyricLine {
  int64_t startMs = 0;  // synced lyrics only; 0 otherwise
  std::string text;     // valid UTF-8, no line break
};

struct Lyrics {
  bool synced = false;  // every line has a time stamp, lines in time order
  std::vector<LyricLine> lines;
  int64_t offsetMs = 0;  // the LRC [offset:] tag, already applied to startMs
  std::string artist, title, lang;  // the LRC [ar:], [ti:] and [la:] tags, if any
};

// Parses `text` (UTF-8 or UTF-8 with a byte-order mark; CR LF, LF or CR line ends).
// When some line carries LRC time stamps the result is synced: each stamp of a
// line gives one line with that start, lines without a stamp are dropped, and
// the lines are ordered by start (stable). Otherwise every line is kept as it
// is, unsynced; leading and trailing empty lines are dropped. Invalid UTF-8
// becomes U+FFFD. Lines are kept in the order of the text until kMaxLyricsLines
// lines or kMaxLyricsTextBytes bytes of their texts; the rest are dropped. Takes
// time in proportion to the length of `text`.
Lyrics parseLyrics(std::string_view text);

}  // namespace lyravale::media
