#include "pc-library/media/lyrics.h"

#include <algorithm>
#include <array>

#include "pc-library/library/text.h"

namespace lyravale::media {
namespace {

// The longest minutes field read as a stamp; a longer one (or any other odd
// stamp) leaves the bracket as text, so no value can overflow.
constexpr int kMaxMinuteDigits = 6;
constexpr int64_t kMaxStampMs = (999999LL * 60 + 59) * 1000 + 999;
// Offsets beyond this are clamped; with stamps below kMaxStampMs every start
// stays far inside int64_t.
constexpr int64_t kMaxOffsetMs = kMaxStampMs;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

void appendCodePoint(std::string& out, char32_t cp) { library::appendUtf8(out, cp); }

// UTF-16 (after its byte-order mark) to UTF-8; unpaired surrogates and an odd
// last byte become U+FFFD.
std::string fromUtf16(std::string_view b, bool bigEndian) {
  std::string out;
  out.reserve(b.size() + b.size() / 2);
  const auto unit = [&](std::size_t i) -> char32_t {
    const auto hi = static_cast<unsigned char>(b[bigEndian ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(b[bigEndian ? i + 1 : i]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
      const char32_t v = unit(i + 2);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        appendCodePoint(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        i += 2;
        continue;
      }
    }
    appendCodePoint(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  if (i < b.size()) appendCodePoint(out, 0xFFFD);
  return out;
}

// Appends `s` with every byte that does not begin a well-formed UTF-8 sequence
// replaced by U+FFFD.
void appendRepaired(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    char32_t cp;
    const std::size_t n = library::decodeUtf8(s.substr(i), cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

// Reads a time stamp at s[i]: `open`, minutes (1 to kMaxMinuteDigits digits),
// ':', seconds (two digits below 60), optionally '.' or ':' and a fraction of one
// to three digits, then `close`. Returns its milliseconds and moves `i` past it,
// or nullopt with `i` unchanged.
std::optional<int64_t> readStamp(std::string_view s, std::size_t& i, char open, char close) {
  std::size_t k = i;
  if (k >= s.size() || s[k] != open) return std::nullopt;
  ++k;
  int64_t minutes = 0;
  int digits = 0;
  for (; k < s.size() && isDigit(s[k]); ++k, ++digits) {
    if (digits == kMaxMinuteDigits) return std::nullopt;
    minutes = minutes * 10 + (s[k] - '0');
  }
  if (digits == 0 || k >= s.size() || s[k] != ':') return std::nullopt;
  ++k;
  if (k + 2 > s.size() || !isDigit(s[k]) || !isDigit(s[k + 1])) return std::nullopt;
  const int seconds = (s[k] - '0') * 10 + (s[k + 1] - '0');
  if (seconds >= 60) return std::nullopt;
  k += 2;
  int64_t ms = 0;
  if (k < s.size() && (s[k] == '.' || s[k] == ':')) {
    ++k;
    int scale = 100;
    int fraction = 0;
    for (; k < s.size() && isDigit(s[k]); ++k, ++fraction) {
      if (fraction == 3) return std::nullopt;
      ms += (s[k] - '0') * scale;
      scale /= 10;
    }
    if (fraction == 0) return std::nullopt;
  }
  if (k >= s.size() || s[k] != close) return std::nullopt;
  i = k + 1;
  return (minutes * 60 + seconds) * 1000 + ms;
}

bool startsWithStamp(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  return readStamp(line, i, '[', ']').has_value();
}

struct Tag {
  std::string_view key, value;
};

// An ID tag line of LRC: "[key:value]" with a key LRC defines (any letter case).
std::optional<Tag> readTag(std::string_view line) {
  static constexpr std::array<std::string_view, 13> kKeys = {"ar", "al", "ti", "au", "by", "la", "length",
                                                             "offset", "re", "ve", "tool", "id", "#"};
  line = trimBlank(line);
  if (line.size() < 3 || line.front() != '[' || line.back() != ']') return std::nullopt;
  const std::string_view inner = line.substr(1, line.size() - 2);
  const std::size_t colon = inner.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view key = inner.substr(0, colon);
  for (std::string_view known : kKeys) {
    if (known.size() != key.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < key.size() && same; ++k) {
      const char c = key[k] >= 'A' && key[k] <= 'Z' ? static_cast<char>(key[k] - 'A' + 'a') : key[k];
      same = c == known[k];
    }
    if (same) return Tag{known, trimBlank(inner.substr(colon + 1))};
  }
  return std::nullopt;
}

// "+500", "-250", "300": milliseconds, clamped to ±kMaxOffsetMs; nullopt for
// anything else.
std::optional<int64_t> readOffset(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (!isDigit(c)) return std::nullopt;
    n = std::min(kMaxOffsetMs, n * 10 + (c - '0'));
  }
  return negative ? -n : n;
}

void applyTag(Lyrics& out, const Tag& tag) {
  const auto text = [&](std::string& field) {
    field.clear();
    appendRepaired(field, tag.value);
  };
  if (tag.key == "ar") {
    text(out.artist);
  } else if (tag.key == "ti") {
    text(out.title);
  } else if (tag.key == "la") {
    text(out.lang);
  } else if (tag.key == "offset") {
    if (const auto ms = readOffset(tag.value)) out.offsetMs = *ms;
  }
}

// Calls fn(line) for each line of `text`, split at CR LF, LF or CR.
template <typename Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    if (end == text.size()) {
      if (end > start) fn(text.substr(start));
      return;
    }
    fn(text.substr(start, end - start));
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
}

// The text of a synced line after its stamps: word stamps removed, blanks trimmed.
std::string syncedText(std::string_view rest) {
  std::string plain;
  plain.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size();) {
    if (rest[i] == '<' && readStamp(rest, i, '<', '>')) continue;
    plain.push_back(rest[i++]);
  }
  std::string out;
  appendRepaired(out, trimBlank(plain));
  return out;
}

// Adds a line unless the lines kept so far reach the limits; once one is
// refused, every later one is.
class LineKeeper {
 public:
  explicit LineKeeper(Lyrics& out) : out_(out) {}
  bool full() const { return full_; }
  void add(int64_t startMs, const std::string& text) {
    if (full_ || out_.lines.size() == kMaxLyricsLines || kMaxLyricsTextBytes - textBytes_ < text.size()) {
      full_ = true;
      return;
    }
    textBytes_ += text.size();
    out_.lines.push_back({startMs, text});
  }

 private:
  Lyrics& out_;
  std::size_t textBytes_ = 0;
  bool full_ = false;
};

void parseSynced(std::string_view text, Lyrics& out) {
  LineKeeper keeper(out);
  std::vector<int64_t> starts;  // of the current line
  forEachLine(text, [&](std::string_view line) {
    if (const auto tag = readTag(line)) {
      applyTag(out, *tag);
      return;
    }
    std::size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    // Stamps beyond the lines that may still be kept are read past, to find the
    // text, and not kept.
    starts.clear();
    while (const auto ms = readStamp(line, i, '[', ']')) {
      if (out.lines.size() + starts.size() < kMaxLyricsLines) starts.push_back(*ms);
      while (i < line.size() && isBlank(line[i])) ++i;
    }
    if (starts.empty() || keeper.full()) return;
    const std::string lineText = syncedText(line.substr(i));
    for (int64_t start : starts) keeper.add(start, lineText);
  });
  // Ordered by the stamps as written, so lines that the offset clamps to 0 keep
  // their order.
  std::stable_sort(out.lines.begin(), out.lines.end(),
                   [](const LyricLine& a, const LyricLine& b) { return a.startMs < b.startMs; });
  for (auto& line : out.lines) line.startMs = std::max<int64_t>(0, line.startMs - out.offsetMs);
}

void parsePlain(std::string_view text, Lyrics& out) {
  LineKeeper keeper(out);
  std::string repaired;
  forEachLine(text, [&](std::string_view line) {
    if (const auto tag = readTag(line)) {
      applyTag(out, *tag);
      return;
    }
    if (keeper.full() || (out.lines.empty() && trimBlank(line).empty())) return;
    repaired.clear();
    appendRepaired(repaired, line);
    keeper.add(0, repaired);
  });
  while (!out.lines.empty() && trimBlank(out.lines.back().text).empty()) out.lines.pop_back();
}

}  // namespace

Lyrics parseLyrics(std::string_view text) {
  std::string decoded;
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  } else if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    decoded = fromUtf16(text.substr(2), text[0] == '\xFE');
    text = decoded;
  }

  bool synced = false;
  forEachLine(text, [&](std::string_view line) { synced = synced || startsWithStamp(line); });

  Lyrics out;
  out.synced = synced;
  if (synced) {
    parseSynced(text, out);
  } else {
    parsePlain(text, out);
  }
  return out;
}

}  // namespace lyravale::media
