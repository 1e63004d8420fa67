// The reader: the format from the first bytes, then TagLib for containers, audio
// properties and pictures, an ADTS walk for raw AAC, and our own decoding of the
// texts (ID3v2 text frames and Vorbis comments), so that an invalid byte becomes
// U+FFFD instead of emptying the whole field. TagLib reads through the streams
// below and never opens a file itself.
#include "pc-library/media/media.h"

#include <apeitem.h>
#include <apetag.h>
#include <attachedpictureframe.h>
#include <flacfile.h>
#include <flacpicture.h>
#include <flacproperties.h>
#include <id3v1genres.h>
#include <id3v1tag.h>
#include <id3v2frame.h>
#include <id3v2framefactory.h>
#include <id3v2synchdata.h>
#include <id3v2tag.h>
#include <infotag.h>
#include <mp4coverart.h>
#include <mp4file.h>
#include <mp4item.h>
#include <mp4properties.h>
#include <mp4tag.h>
#include <mpegfile.h>
#include <mpegproperties.h>
#include <oggfile.h>
#include <oggflacfile.h>
#include <oggpageheader.h>
#include <opusfile.h>
#include <speexfile.h>
#include <tbytevector.h>
#include <tiostream.h>
#include <tstring.h>
#include <unknownframe.h>
#include <vorbisfile.h>
#include <wavfile.h>
#include <wavproperties.h>
#include <xiphcomment.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <memory>
#include <type_traits>
#include <utility>

#include "pc-library/library/text.h"
#include "pc-library/media/adts.h"
#include "pc-library/media/lyrics.h"
#include "pc-library/media/picture.h"
#include "pc-library/media/structure.h"
#include "pc-library/web/file.h"

namespace lyravale::media {
namespace {

// No single read may ask for more than this; an ID3v2 tag or atom that claims
// more is refused (read as empty) rather than allocated.
constexpr std::size_t kMaxBlock = 64u << 20;
// All reads of one file together, so a file whose structures point at each other
// or that needs a long search for a frame sync ends in bounded time.
constexpr uint64_t kMaxTotalRead = 256u << 20;
// How far the ID3v2 tags at the front are followed (a few files carry several).
constexpr int kMaxFrontTags = 8;
// Where a raw AAC stream is looked for when only the name says ".aac".
constexpr int64_t kAdtsSearchWindow = 64 * 1024;

// ---- streams ---------------------------------------------------------------------

// A read-only TagLib stream with its own position, over positional reads.
// Writes do nothing. Every read counts against the bounds above.
class ReadOnlyStream : public TagLib::IOStream {
 public:
  ReadOnlyStream(int64_t size, std::string name) : size_(std::max<int64_t>(size, 0)), name_(std::move(name)) {}

  TagLib::FileName name() const override { return name_.c_str(); }

  TagLib::ByteVector readBlock(unsigned long length) override {
    if (pos_ >= visibleSize() || length == 0) return {};
    const std::size_t n =
        static_cast<std::size_t>(std::min<uint64_t>(length, static_cast<uint64_t>(visibleSize() - pos_)));
    if (!take(n)) return {};
    TagLib::ByteVector block(static_cast<unsigned int>(n), '\0');
    const std::optional<std::size_t> got = readAt(pos_, block.data(), n);
    if (!got) return {};
    patches_.apply(pos_, block.data(), *got);
    block.resize(static_cast<unsigned int>(*got));
    pos_ += static_cast<int64_t>(*got);
    return block;
  }

  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }

  // Like fseek: a target before the start leaves the position where it was; one
  // past the end is allowed and reads nothing.
  void seek(long offset, Position p) override {
    int64_t base = 0;
    if (p == Current) base = pos_;
    if (p == End) base = visibleSize();
    const int64_t target = base + static_cast<int64_t>(offset);
    if (target >= 0) pos_ = std::min<int64_t>(target, LONG_MAX);
  }
  void clear() override {}
  long tell() const override { return static_cast<long>(pos_); }
  long length() override { return static_cast<long>(visibleSize()); }
  void truncate(long) override {}

  // The file's size, beyond what TagLib's `long` can address on Windows.
  int64_t size() const { return size_; }

  // Reads `n` bytes at `offset` without moving the position; counts against the
  // bounds. Returns fewer at the end, nothing when refused or failed.
  std::optional<std::size_t> read(int64_t offset, char* buffer, std::size_t n) {
    if (offset < 0 || offset >= size_) return 0;
    n = static_cast<std::size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(size_ - offset)));
    if (!take(n)) return std::nullopt;
    const std::optional<std::size_t> got = readAt(offset, buffer, n);
    if (got) patches_.apply(offset, buffer, *got);
    return got;
  }

  // From now on every read sees these changes (what the structure walk trims).
  void setPatches(std::vector<Patch> patches) { patches_ = Patches(std::move(patches)); }

  std::string peek(int64_t offset, std::size_t n) {
    if (offset < 0 || offset >= size_) return {};
    n = static_cast<std::size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(size_ - offset)));
    std::string out(n, '\0');
    const std::optional<std::size_t> got = read(offset, out.data(), n);
    out.resize(got ? *got : 0);
    return out;
  }

 protected:
  virtual std::optional<std::size_t> readAt(int64_t offset, char* buffer, std::size_t n) = 0;

 private:
  // Counts `n` bytes against the bounds before they are allocated or read.
  bool take(std::size_t n) {
    if (n > kMaxBlock || n > kMaxTotalRead - used_) return false;
    used_ += n;
    return true;
  }

  // TagLib addresses files with `long`, 32 bits on Windows: it sees at most that.
  int64_t visibleSize() const { return std::min<int64_t>(size_, LONG_MAX); }

  int64_t size_;
  std::string name_;
  int64_t pos_ = 0;
  uint64_t used_ = 0;
  Patches patches_;
};

// Over an open file of the file seam: positional reads, never TagLib's FileStream,
// so the file stays open with the seam's sharing.
class SeamStream final : public ReadOnlyStream {
 public:
  SeamStream(std::shared_ptr<web::OpenFile> file, int64_t size, std::string name)
      : ReadOnlyStream(size, std::move(name)), file_(std::move(file)) {}

 protected:
  std::optional<std::size_t> readAt(int64_t offset, char* buffer, std::size_t n) override {
    return file_->readAt(offset, buffer, n);
  }

 private:
  std::shared_ptr<web::OpenFile> file_;
};

class MemoryStream final : public ReadOnlyStream {
 public:
  MemoryStream(std::string_view bytes, std::string name)
      : ReadOnlyStream(static_cast<int64_t>(bytes.size()), std::move(name)), bytes_(bytes) {}

 protected:
  std::optional<std::size_t> readAt(int64_t offset, char* buffer, std::size_t n) override {
    std::copy_n(bytes_.data() + offset, n, buffer);
    return n;
  }

 private:
  std::string_view bytes_;
};

// A TagLib file with no format of its own, for reading single tags (ID3v2, APE,
// ID3v1) at known places of a stream that TagLib has no type for.
class PlainFile final : public TagLib::File {
 public:
  explicit PlainFile(TagLib::IOStream* stream) : TagLib::File(stream) {}
  TagLib::Tag* tag() const override { return nullptr; }
  TagLib::AudioProperties* audioProperties() const override { return nullptr; }
  bool save() override { return false; }
};

// ---- texts -------------------------------------------------------------------------

constexpr char32_t kReplacementChar = 0xFFFD;

bool isSpaceOrNul(unsigned char c) { return c == 0 || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Valid UTF-8 from bytes that should be UTF-8: every byte that does not begin a
// valid sequence becomes U+FFFD.
std::string repairedUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    char32_t cp = 0;
    const std::size_t n = library::decodeUtf8(bytes, cp);
    if (n == 0) {
      library::appendUtf8(out, kReplacementChar);
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::string latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) library::appendUtf8(out, c);
  return out;
}

// UTF-8 from UTF-16 code units: pairs become one character, an unpaired
// surrogate (and anything beyond U+10FFFF) becomes U+FFFD.
template <typename Unit>
void appendUtf16(std::string& out, const Unit* units, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto u = static_cast<uint32_t>(units[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const auto lo = static_cast<uint32_t>(units[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        library::appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    const bool bad = (u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF;
    library::appendUtf8(out, bad ? kReplacementChar : static_cast<char32_t>(u));
  }
}

// The end-trimmed text: no NULs, spaces, tabs or line breaks at either end, and
// nothing from an inner NUL on (what follows one is padding or junk).
std::string cleaned(std::string s) {
  std::size_t b = 0;
  while (b < s.size() && isSpaceOrNul(static_cast<unsigned char>(s[b]))) ++b;
  std::size_t e = s.find('\0', b);
  if (e == std::string::npos) e = s.size();
  while (e > b && isSpaceOrNul(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// A TagLib string as UTF-8. TagLib keeps UTF-16 code units (in wchar_t, also
// where it is 32 bits wide); its own conversion empties a string that holds an
// unpaired surrogate, so the units are converted here.
std::string utf8Of(const TagLib::String& s) {
  std::string out;
  const std::wstring w = s.toWString();
  appendUtf16(out, w.data(), w.size());
  return cleaned(std::move(out));
}

std::string bytesOf(const TagLib::ByteVector& v) { return std::string(v.data(), v.size()); }

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- fields: tag values under common names -------------------------------------------

// The values one tag gives, under the names Vorbis comments use (TITLE, ARTIST,
// ALBUMARTIST, TRACKNUMBER, DATE, GENRE, LYRICS, REPLAYGAIN_TRACK_GAIN, ...).
class Fields {
 public:
  // Adds a value; an empty one, and any beyond the bounds, are dropped.
  void add(std::string_view key, std::string value) {
    value = cleaned(std::move(value));
    if (value.empty()) return;
    const std::string k = canonicalKey(key);
    if (k.empty()) return;
    for (auto& [name, values] : entries_) {
      if (name == k) {
        if (values.size() < kMaxValues) values.push_back(std::move(value));
        return;
      }
    }
    if (entries_.size() < kMaxNames) entries_.push_back({k, {std::move(value)}});
  }

  const std::vector<std::string>* get(std::string_view key) const {
    for (const auto& [name, values] : entries_) {
      if (name == key) return &values;
    }
    return nullptr;
  }

 private:
  static std::string canonicalKey(std::string_view key) {
    const std::string k = upperAscii(key);
    static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
        {"ALBUM ARTIST", "ALBUMARTIST"}, {"ALBUM_ARTIST", "ALBUMARTIST"}, {"TOTALTRACKS", "TRACKTOTAL"},
        {"TOTALDISCS", "DISCTOTAL"},     {"TRACK", "TRACKNUMBER"},        {"DISC", "DISCNUMBER"},
        {"UNSYNCEDLYRICS", "LYRICS"},    {"UNSYNCED LYRICS", "LYRICS"},
    };
    for (const auto& [from, to] : kAliases) {
      if (k == from) return std::string(to);
    }
    return k;
  }

  // A tag of a million tiny fields must not cost a million squared steps.
  static constexpr std::size_t kMaxNames = 1024, kMaxValues = 256;

  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
};

// What the tags of one file gave: fields in order of precedence, and pictures.
struct Found {
  static constexpr std::size_t kMaxPictures = 64;

  std::vector<Fields> fields;  // the first tag that has a name decides it
  std::vector<Picture> pictures;
  const ReadOptions* options = nullptr;

  Fields& next() { return fields.emplace_back(); }

  void picture(std::string mime, int type, const char* data, std::size_t size) {
    if (pictures.size() >= kMaxPictures) return;
    Picture p;
    p.mime = lowerAscii(mime);
    if (p.mime == "image/jpg") p.mime = "image/jpeg";
    if (p.mime.find('/') == std::string::npos) {
      const std::optional<std::string_view> sniffed = pictureType(std::string_view(data, size));
      p.mime = sniffed ? std::string(*sniffed) : std::string();
    }
    p.type = type;
    p.size = size;
    // Only the picture that is served holds its bytes: the first front cover,
    // else the first picture. A later front cover takes over from a first
    // picture of another type, so no more than one copy is ever held.
    const bool firstFront =
        type == 3 && std::none_of(pictures.begin(), pictures.end(), [](const Picture& q) { return q.type == 3; });
    if (firstFront && !pictures.empty()) std::string().swap(pictures.front().data);
    if ((firstFront || pictures.empty()) && options->pictureData && size <= options->maxPictureBytes) {
      p.data.assign(data, size);
    }
    pictures.push_back(std::move(p));
  }
  void picture(const TagLib::String& mime, int type, const TagLib::ByteVector& data) {
    picture(utf8Of(mime), type, data.data(), data.size());
  }
};

// ---- ID3v2 ---------------------------------------------------------------------------

// Frames of ID3v2 tags come to us raw where we decode the text ourselves (text
// frames and USLT), and compressed frames are never expanded: TagLib would inflate
// them without a bound. Chapters (CHAP, CTOC) stay raw too: nothing here reads
// them, and TagLib would make their embedded frames with its own factory, which
// knows none of this (the structure walk bounds those where TagLib's own factory
// reads a tag, as in WAV files).
template <typename Hook>
struct HookArgument;
template <typename C, typename A>
struct HookArgument<bool (C::*)(A) const> {
  using type = A;
};

class Id3Factory final : public TagLib::ID3v2::FrameFactory {
 public:
  static Id3Factory* instance() {
    static Id3Factory factory;
    return &factory;
  }

 protected:
  // The frame header type is protected inside Frame; the hook's own parameter
  // type names it for us.
  using HeaderPointer = HookArgument<decltype(&Id3Factory::updateFrame)>::type;

  bool updateFrame(HeaderPointer header) const override {
    if (!FrameFactory::updateFrame(header)) return false;
    if (header->version() >= 3 && header->compression()) {
      // A header of our own in its place: an unknown frame of the same size with
      // no flags, which TagLib keeps as it is.
      TagLib::ByteVector raw("XCMP");
      raw.append(header->version() == 4 ? TagLib::ID3v2::SynchData::fromUInt(header->frameSize())
                                        : TagLib::ByteVector::fromUInt(header->frameSize()));
      raw.append(TagLib::ByteVector(2, '\0'));
      header->setData(raw, header->version());
      return false;
    }
    const TagLib::ByteVector id = header->frameID();
    return !(id.startsWith("T") || id == "USLT" || id == "CHAP" || id == "CTOC");
  }
};

// The texts of a frame body in the given ID3v2 encoding, split at its terminators:
// 0 Latin-1, 1 UTF-16 with byte-order marks, 2 UTF-16 big-endian, 3 UTF-8.
std::vector<std::string> id3Texts(int encoding, std::string_view body) {
  std::vector<std::string> out;
  if (encoding == 1 || encoding == 2) {
    bool little = encoding == 1;  // without a mark, UTF-16 is read as Windows writes it
    std::size_t i = 0;
    for (;;) {
      std::size_t end = i;
      while (end + 1 < body.size() && !(body[end] == 0 && body[end + 1] == 0)) end += 2;
      if (end + 1 >= body.size()) end = body.size();
      std::string_view piece = body.substr(i, end - i);
      if (encoding == 1 && piece.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(piece[0]), b1 = static_cast<unsigned char>(piece[1]);
        if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
          little = b0 == 0xFF;
          piece.remove_prefix(2);
        }
      }
      std::vector<uint16_t> units(piece.size() / 2);
      for (std::size_t k = 0; k < units.size(); ++k) {
        const auto a = static_cast<unsigned char>(piece[2 * k]), b = static_cast<unsigned char>(piece[2 * k + 1]);
        units[k] = static_cast<uint16_t>(little ? (b << 8) | a : (a << 8) | b);
      }
      std::string text;
      appendUtf16(text, units.data(), units.size());
      if (piece.size() % 2 != 0) library::appendUtf8(text, kReplacementChar);
      out.push_back(std::move(text));
      if (end + 2 > body.size()) break;
      i = end + 2;
    }
    return out;
  }
  std::size_t i = 0;
  for (;;) {
    std::size_t end = body.find('\0', i);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view piece = body.substr(i, end - i);
    out.push_back(encoding == 3 ? repairedUtf8(piece) : latin1(piece));
    if (end >= body.size()) break;
    i = end + 1;
  }
  return out;
}

// Genres of a TCON frame: a number is an ID3v1 genre, "(17)" and "(17)Rock" are
// the ID3v2.3 forms, "RX" and "CR" mean Remix and Cover, "((" starts a text that
// begins with "(".
void addGenres(Fields& f, const std::vector<std::string>& values) {
  auto numbered = [](std::string_view digits) -> std::string {
    int n = -1;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || digits.empty() || n < 0 || n > 255) {
      return {};
    }
    return utf8Of(TagLib::ID3v1::genre(n));
  };
  for (const std::string& value : values) {
    std::string_view s = value;
    if (const std::string name = numbered(s); !name.empty()) {
      f.add("GENRE", name);
      continue;
    }
    while (s.starts_with("(") && !s.starts_with("((")) {
      const std::size_t close = s.find(')');
      if (close == std::string_view::npos) break;
      const std::string_view inner = s.substr(1, close - 1);
      if (inner == "RX") {
        f.add("GENRE", "Remix");
      } else if (inner == "CR") {
        f.add("GENRE", "Cover");
      } else if (const std::string name = numbered(inner); !name.empty()) {
        f.add("GENRE", name);
      } else {
        break;
      }
      s.remove_prefix(close + 1);
    }
    if (s.starts_with("((")) s.remove_prefix(1);
    f.add("GENRE", std::string(s));
  }
}

void fromId3v2(TagLib::ID3v2::Tag& tag, Found& found) {
  static constexpr std::pair<std::string_view, std::string_view> kTextFrames[] = {
      {"TIT2", "TITLE"},      {"TPE1", "ARTIST"}, {"TALB", "ALBUM"}, {"TPE2", "ALBUMARTIST"},  {"TRCK", "TRACKNUMBER"},
      {"TPOS", "DISCNUMBER"}, {"TDRC", "DATE"},   {"TYER", "YEAR"},  {"TDOR", "ORIGINALDATE"},
  };
  Fields& f = found.next();
  for (TagLib::ID3v2::Frame* frame : tag.frameList()) {
    const std::string id = bytesOf(frame->frameID());
    if (const auto* pic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
      found.picture(pic->mimeType(), static_cast<int>(pic->type()), pic->picture());
      continue;
    }
    const auto* raw = dynamic_cast<const TagLib::ID3v2::UnknownFrame*>(frame);
    if (raw == nullptr) continue;
    const TagLib::ByteVector data = raw->data();
    if (data.isEmpty()) continue;
    const int encoding = static_cast<unsigned char>(data[0]);
    const std::string_view body(data.data() + 1, data.size() - 1);
    if (id == "USLT") {
      if (body.size() < 3) continue;
      // Language, then the description and the text.
      std::vector<std::string> parts = id3Texts(encoding, body.substr(3));
      if (parts.size() < 2) continue;
      std::string text = std::move(parts[1]);
      // A terminator inside the text is kept as a line break.
      for (std::size_t k = 2; k < parts.size(); ++k) text += "\n" + parts[k];
      f.add("LYRICS", std::move(text));
    } else if (id == "TXXX") {
      std::vector<std::string> parts = id3Texts(encoding, body);
      for (std::size_t k = 1; k < parts.size(); ++k) f.add(cleaned(parts[0]), std::move(parts[k]));
    } else if (id == "TCON") {
      addGenres(f, id3Texts(encoding, body));
    } else {
      for (const auto& [frameId, key] : kTextFrames) {
        if (id != frameId) continue;
        for (std::string& v : id3Texts(encoding, body)) f.add(key, std::move(v));
      }
    }
  }
}

// ---- other tags ------------------------------------------------------------------------

void fromId3v1(const TagLib::ID3v1::Tag& tag, Found& found) {
  Fields& f = found.next();
  f.add("TITLE", utf8Of(tag.title()));
  f.add("ARTIST", utf8Of(tag.artist()));
  f.add("ALBUM", utf8Of(tag.album()));
  if (tag.year() > 0) f.add("DATE", std::to_string(tag.year()));
  if (tag.track() > 0) f.add("TRACKNUMBER", std::to_string(tag.track()));
  f.add("GENRE", utf8Of(tag.genre()));
}

void fromApe(const TagLib::APE::Tag& tag, Found& found) {
  Fields& f = found.next();
  for (const auto& [key, item] : tag.itemListMap()) {
    const std::string k = upperAscii(utf8Of(key));
    if (item.type() == TagLib::APE::Item::Text) {
      for (const TagLib::String& v : item.values()) f.add(k, utf8Of(v));
    } else if (item.type() == TagLib::APE::Item::Binary && k.starts_with("COVER ART")) {
      // A file name, a NUL, then the picture.
      const TagLib::ByteVector data = item.binaryData();
      const int nul = data.find('\0');
      if (nul < 0) continue;
      const int type = k == "COVER ART (FRONT)" ? 3 : k == "COVER ART (BACK)" ? 4 : 0;
      found.picture(std::string(), type, data.data() + nul + 1, data.size() - static_cast<unsigned>(nul) - 1);
    }
  }
}

// A Vorbis comment block (vendor, then KEY=value entries, lengths little-endian),
// read byte by byte so that invalid UTF-8 is repaired rather than dropped. Pictures
// in it are left to TagLib. Returns false when the block is malformed from the start.
bool fromVorbisComment(std::string_view d, Found& found) {
  auto le32 = [&](std::size_t at, uint32_t& v) {
    if (at + 4 > d.size()) return false;
    v = static_cast<uint32_t>(static_cast<unsigned char>(d[at])) |
        static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
        static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
        static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
    return true;
  };
  uint32_t vendor = 0, count = 0;
  if (!le32(0, vendor) || vendor > d.size() - 4 || !le32(4 + vendor, count)) return false;
  Fields& f = found.next();
  std::size_t at = 8 + static_cast<std::size_t>(vendor);
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t len = 0;
    if (!le32(at, len) || len > d.size() - at - 4) break;
    const std::string_view entry = d.substr(at + 4, len);
    at += 4 + len;
    const std::size_t eq = entry.find('=');
    if (eq == 0 || eq == std::string_view::npos) continue;
    const std::string key = upperAscii(entry.substr(0, eq));
    if (key == "METADATA_BLOCK_PICTURE" || key == "COVERART" || key == "COVERARTMIME") continue;
    f.add(key, repairedUtf8(entry.substr(eq + 1)));
  }
  return true;
}

// TagLib's view of a Vorbis comment, for files whose block we could not find.
void fromXiph(const TagLib::Ogg::XiphComment& x, Found& found) {
  Fields& f = found.next();
  for (const auto& [key, values] : x.fieldListMap()) {
    const std::string k = utf8Of(key);
    if (k == "METADATA_BLOCK_PICTURE" || k == "COVERART") continue;
    for (const TagLib::String& v : values) f.add(k, utf8Of(v));
  }
}

void xiphPictures(TagLib::Ogg::XiphComment* x, Found& found) {
  if (x == nullptr) return;
  for (const TagLib::FLAC::Picture* p : x->pictureList()) {
    found.picture(p->mimeType(), static_cast<int>(p->type()), p->data());
  }
}

void fromMp4(const TagLib::MP4::Tag& tag, Found& found) {
  // The atom names as TagLib keeps them, in Latin-1: "\251" is "©".
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"\251nam", "TITLE"}, {"\251ART", "ARTIST"}, {"\251alb", "ALBUM"},  {"aART", "ALBUMARTIST"},
      {"\251day", "DATE"},  {"\251gen", "GENRE"},  {"\251lyr", "LYRICS"},
  };
  constexpr std::string_view kFreeform = "----:";
  Fields& f = found.next();
  for (const auto& [name, item] : tag.itemMap()) {
    const std::string key = name.to8Bit(false);
    if (key == "trkn" || key == "disk") {
      const TagLib::MP4::Item::IntPair pair = item.toIntPair();
      if (pair.first <= 0) continue;
      std::string v = std::to_string(pair.first);
      if (pair.second > 0) v += "/" + std::to_string(pair.second);
      f.add(key == "trkn" ? "TRACKNUMBER" : "DISCNUMBER", v);
    } else if (key == "gnre") {
      // The ID3v1 genre number plus one.
      f.add("GENRE", utf8Of(TagLib::ID3v1::genre(item.toInt() - 1)));
    } else if (key == "covr") {
      bool first = true;
      for (const TagLib::MP4::CoverArt& art : item.toCoverArtList()) {
        const char* mime = art.format() == TagLib::MP4::CoverArt::JPEG  ? "image/jpeg"
                           : art.format() == TagLib::MP4::CoverArt::PNG ? "image/png"
                           : art.format() == TagLib::MP4::CoverArt::GIF ? "image/gif"
                           : art.format() == TagLib::MP4::CoverArt::BMP ? "image/bmp"
                                                                        : "";
        const TagLib::ByteVector data = art.data();
        found.picture(mime, first ? 3 : 0, data.data(), data.size());
        first = false;
      }
    } else if (key.starts_with(kFreeform)) {
      // "----:com.apple.iTunes:replaygain_track_gain" and the like.
      const std::size_t colon = key.rfind(':');
      for (const TagLib::String& v : item.toStringList()) f.add(key.substr(colon + 1), utf8Of(v));
    } else {
      for (const auto& [atom, field] : kKeys) {
        if (key != atom) continue;
        for (const TagLib::String& v : item.toStringList()) f.add(field, utf8Of(v));
      }
    }
  }
}

void fromInfo(const TagLib::RIFF::Info::Tag& tag, Found& found) {
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"INAM", "TITLE"}, {"IART", "ARTIST"},      {"IPRD", "ALBUM"},       {"ICRD", "DATE"},
      {"IGNR", "GENRE"}, {"IPRT", "TRACKNUMBER"}, {"ITRK", "TRACKNUMBER"},
  };
  Fields& f = found.next();
  for (const auto& [id, value] : tag.fieldListMap()) {
    const std::string k = bytesOf(id);
    for (const auto& [chunk, field] : kKeys) {
      if (k == chunk) f.add(field, utf8Of(value));
    }
  }
}

// ---- values from fields --------------------------------------------------------------------

// "3", "3/12", " 7 / 12 ": the number and the total (0 where absent or not a number).
std::pair<int, int> numberPair(std::string_view s) {
  auto number = [](std::string_view t) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    int n = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    return r.ec == std::errc() && n > 0 ? n : 0;
  };
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return {number(s), 0};
  return {number(s.substr(0, slash)), number(s.substr(slash + 1))};
}

// The year of "2001", "2001-05-02", "2001-05-02T10:00": the first run of four digits.
int yearOf(std::string_view s) {
  for (std::size_t i = 0; i + 4 <= s.size(); ++i) {
    int y = 0;
    std::size_t k = 0;
    for (; k < 4 && s[i + k] >= '0' && s[i + k] <= '9'; ++k) y = y * 10 + (s[i + k] - '0');
    const bool moreDigits = i + 4 < s.size() && s[i + 4] >= '0' && s[i + 4] <= '9';
    if (k == 4 && !moreDigits && y > 0) return y;
    i += k;
  }
  return 0;
}

// "-6.50 dB", "+1.5 dB", "0.988", "-6,50 dB": the leading decimal number.
std::optional<double> decimalOf(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (s.starts_with("+")) s.remove_prefix(1);
  std::string t(s.substr(0, 32));
  std::replace(t.begin(), t.end(), ',', '.');
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return v;
}

struct Fill {
  const std::vector<Fields>& sources;

  const std::vector<std::string>* values(std::string_view key) const {
    for (const Fields& f : sources) {
      if (const auto* v = f.get(key)) return v;
    }
    return nullptr;
  }
  std::string text(std::string_view key, std::string_view separator = "; ") const {
    const auto* v = values(key);
    if (v == nullptr) return {};
    std::string out;
    for (const std::string& s : *v) {
      if (!out.empty()) out += separator;
      out += s;
    }
    return out;
  }
  std::string firstText(std::string_view key) const {
    const auto* v = values(key);
    return v != nullptr ? v->front() : std::string();
  }
  std::optional<double> gain(std::string_view key) const {
    const std::optional<double> g = decimalOf(firstText(key));
    return g && std::fabs(*g) <= 100 ? g : std::nullopt;
  }
  std::optional<double> peak(std::string_view key) const {
    const std::optional<double> p = decimalOf(firstText(key));
    return p && *p >= 0 && *p <= 100 ? p : std::nullopt;
  }
  // Opus R128 gains: Q7.8 dB towards -23 LUFS; ReplayGain aims at -18 LUFS.
  std::optional<double> r128(std::string_view key) const {
    const std::string s = firstText(key);
    int q = 0;
    const char* b = s.data() + (s.starts_with("+") ? 1 : 0);
    const auto r = std::from_chars(b, s.data() + s.size(), q);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || q < -32768 || q > 32767) {
      return std::nullopt;
    }
    return q / 256.0 + 5.0;
  }
};

void fillTags(MediaInfo& m, Found& found, const ReadOptions& options) {
  const Fill f{found.fields};
  m.title = f.text("TITLE");
  m.artist = f.text("ARTIST");
  m.album = f.text("ALBUM");
  m.albumArtist = f.text("ALBUMARTIST");
  std::tie(m.track, m.trackTotal) = numberPair(f.firstText("TRACKNUMBER"));
  if (m.trackTotal == 0) m.trackTotal = numberPair(f.firstText("TRACKTOTAL")).first;
  std::tie(m.disc, m.discTotal) = numberPair(f.firstText("DISCNUMBER"));
  if (m.discTotal == 0) m.discTotal = numberPair(f.firstText("DISCTOTAL")).first;
  for (std::string_view key : {"DATE", "YEAR", "ORIGINALDATE"}) {
    if (m.year == 0) m.year = yearOf(f.firstText(key));
  }
  if (const auto* genres = f.values("GENRE")) {
    for (const std::string& g : *genres) {
      if (std::find(m.genres.begin(), m.genres.end(), g) == m.genres.end()) m.genres.push_back(g);
    }
  }
  ReplayGain& rg = m.replayGain;
  rg.trackGain = f.gain("REPLAYGAIN_TRACK_GAIN");
  rg.albumGain = f.gain("REPLAYGAIN_ALBUM_GAIN");
  rg.trackPeak = f.peak("REPLAYGAIN_TRACK_PEAK");
  rg.albumPeak = f.peak("REPLAYGAIN_ALBUM_PEAK");
  if (!rg.trackGain) rg.trackGain = f.r128("R128_TRACK_GAIN");
  if (!rg.albumGain) rg.albumGain = f.r128("R128_ALBUM_GAIN");
  if (options.lyrics) {
    std::string lyrics = f.firstText("LYRICS");
    if (lyrics.size() <= kMaxLyricsBytes) m.lyrics = std::move(lyrics);
  }
  m.pictures = std::move(found.pictures);
  std::stable_partition(m.pictures.begin(), m.pictures.end(), [](const Picture& p) { return p.type == 3; });
}

// ---- formats --------------------------------------------------------------------------------

enum class Kind { kUnknown, kMp3, kMp4, kAac, kFlac, kVorbis, kOpus, kOggFlac, kSpeex, kWav };

struct Probe {
  Kind kind = Kind::kUnknown;
  int64_t start = 0;         // where the audio (or "fLaC") starts, past ID3v2 tags
  bool id3Front = false;     // an ID3v2 tag at offset 0
  bool byExtension = false;  // the name decided, not the content
};

bool mpegSync(std::string_view h) {
  if (h.size() < 4) return false;
  const auto b1 = static_cast<unsigned char>(h[1]), b2 = static_cast<unsigned char>(h[2]);
  return static_cast<unsigned char>(h[0]) == 0xFF && (b1 & 0xE0) == 0xE0 && ((b1 >> 3) & 3) != 1 &&
         ((b1 >> 1) & 3) != 0 && (b2 >> 4) != 15 && ((b2 >> 2) & 3) != 3;
}

bool adtsSync(std::string_view h) {
  return parseAdtsHeader(reinterpret_cast<const unsigned char*>(h.data()), h.size()).has_value();
}

std::string extensionOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::size_t sep = name.find_last_of("/\\");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return lowerAscii(name.substr(dot + 1));
}

// The format from the first bytes; the extension only where they show none.
Probe sniff(ReadOnlyStream& s, std::string_view name) {
  Probe p;
  for (int k = 0; k < kMaxFrontTags; ++k) {
    const std::string h = s.peek(p.start, 10);
    if (h.size() < 10 || !h.starts_with("ID3") || h[3] < 2 || h[3] > 4) break;
    int64_t size = 0;
    bool syncsafe = true;
    for (int i = 6; i < 10; ++i) {
      syncsafe = syncsafe && (static_cast<unsigned char>(h[i]) & 0x80) == 0;
      size = (size << 7) | (static_cast<unsigned char>(h[i]) & 0x7F);
    }
    if (!syncsafe) break;
    if (k == 0) p.id3Front = true;
    p.start += 10 + size + ((h[5] & 0x10) != 0 ? 10 : 0);
  }
  const std::string h = s.peek(p.start, 12);
  if (p.id3Front) {
    p.kind = h.starts_with("fLaC") ? Kind::kFlac : adtsSync(h) ? Kind::kAac : Kind::kMp3;
    return p;
  }
  if (h.starts_with("fLaC")) {
    p.kind = Kind::kFlac;
  } else if (h.starts_with("OggS") && h.size() >= 12) {
    // The first packet follows the 27-byte page header and its segment table.
    const std::string page = s.peek(0, 27 + 255 + 8);
    if (page.size() < 27) return p;
    const std::string_view packet =
        std::string_view(page).substr(std::min<std::size_t>(page.size(), 27 + static_cast<unsigned char>(page[26])));
    static constexpr std::pair<std::string_view, Kind> kCodecs[] = {
        {"\001vorbis", Kind::kVorbis},
        {"OpusHead", Kind::kOpus},
        {"\177FLAC", Kind::kOggFlac},
        {"Speex   ", Kind::kSpeex},
    };
    for (const auto& [magic, kind] : kCodecs) {
      if (packet.starts_with(magic)) p.kind = kind;
    }
  } else if (h.starts_with("RIFF") && h.size() >= 12 && h.substr(8, 4) == "WAVE") {
    p.kind = Kind::kWav;
  } else if (h.size() >= 8 && h.substr(4, 4) == "ftyp") {
    p.kind = Kind::kMp4;
  } else if (adtsSync(h)) {
    p.kind = Kind::kAac;
  } else if (mpegSync(h)) {
    p.kind = Kind::kMp3;
  } else {
    static constexpr std::pair<std::string_view, Kind> kExtensions[] = {
        {"mp3", Kind::kMp3}, {"mp2", Kind::kMp3}, {"mpga", Kind::kMp3}, {"m4a", Kind::kMp4},
        {"m4b", Kind::kMp4}, {"mp4", Kind::kMp4}, {"aac", Kind::kAac},  {"flac", Kind::kFlac},
    };
    const std::string ext = extensionOf(name);
    p.byExtension = true;
    for (const auto& [e, kind] : kExtensions) {
      if (ext == e) p.kind = kind;
    }
  }
  return p;
}

void setProperties(MediaInfo& m, const TagLib::AudioProperties& a) {
  m.durationMs = std::max(0, a.lengthInMilliseconds());
  m.bitRate = std::max(0, a.bitrate());
  m.sampleRate = std::max(0, a.sampleRate());
  m.channels = std::max(0, a.channels());
}

bool readMpeg(ReadOnlyStream& s, MediaInfo& m, Found& found) {
  TagLib::MPEG::File f(&s, Id3Factory::instance(), true, TagLib::AudioProperties::Average);
  if (!f.isValid() || f.audioProperties() == nullptr) return false;
  setProperties(m, *f.audioProperties());
  if (f.hasID3v2Tag()) fromId3v2(*f.ID3v2Tag(), found);
  if (f.hasAPETag()) fromApe(*f.APETag(), found);
  if (f.hasID3v1Tag()) fromId3v1(*f.ID3v1Tag(), found);
  return true;
}

// The VORBIS_COMMENT block of the FLAC stream at `at` ("fLaC"), or nullopt.
std::optional<std::string> flacComment(ReadOnlyStream& s, int64_t at) {
  if (s.peek(at, 4) != "fLaC") return std::nullopt;
  int64_t pos = at + 4;
  for (int k = 0; k < 4096; ++k) {
    const std::string h = s.peek(pos, 4);
    if (h.size() < 4) return std::nullopt;
    const auto len = static_cast<int64_t>(static_cast<unsigned char>(h[1]) << 16 |
                                          static_cast<unsigned char>(h[2]) << 8 | static_cast<unsigned char>(h[3]));
    if ((h[0] & 0x7F) == 4) return s.peek(pos + 4, static_cast<std::size_t>(len));
    if ((h[0] & 0x80) != 0) return std::nullopt;
    pos += 4 + len;
  }
  return std::nullopt;
}

bool readFlac(ReadOnlyStream& s, const Probe& p, MediaInfo& m, Found& found) {
  TagLib::FLAC::File f(&s, Id3Factory::instance(), true, TagLib::AudioProperties::Average);
  if (!f.isValid() || f.audioProperties() == nullptr) return false;
  setProperties(m, *f.audioProperties());
  m.bitDepth = f.audioProperties()->bitsPerSample();
  const std::optional<std::string> comment = flacComment(s, p.start);
  if (!(comment && fromVorbisComment(*comment, found)) && f.hasXiphComment()) fromXiph(*f.xiphComment(), found);
  for (const TagLib::FLAC::Picture* pic : f.pictureList()) {
    found.picture(pic->mimeType(), static_cast<int>(pic->type()), pic->data());
  }
  xiphPictures(f.xiphComment(), found);
  if (f.hasID3v2Tag()) fromId3v2(*f.ID3v2Tag(), found);
  if (f.hasID3v1Tag()) fromId3v1(*f.ID3v1Tag(), found);
  return true;
}

template <typename OggFile>
bool readOgg(ReadOnlyStream& s, Kind kind, MediaInfo& m, Found& found) {
  OggFile f(&s, true, TagLib::AudioProperties::Average);
  if (!f.isValid() || f.audioProperties() == nullptr) return false;
  setProperties(m, *f.audioProperties());
  if constexpr (std::is_same_v<OggFile, TagLib::Ogg::FLAC::File>) {
    m.bitDepth = f.audioProperties()->bitsPerSample();
    // A STREAMINFO that a streaming encoder wrote before it knew the length says
    // 0 samples; the last page's granule position is the sample count then.
    const TagLib::Ogg::PageHeader* last = f.lastPageHeader();
    const int64_t samples = last != nullptr ? last->absoluteGranularPosition() : 0;
    if (m.durationMs == 0 && m.sampleRate > 0 && samples > 0 && samples < (int64_t{1} << 53)) {
      m.durationMs = samples / m.sampleRate * 1000 + samples % m.sampleRate * 1000 / m.sampleRate;
      if (m.durationMs > 0) m.bitRate = static_cast<int>(std::min<int64_t>(s.size() * 8 / m.durationMs, INT_MAX));
    }
  }
  // The comment packet, after the codec's own prefix.
  const TagLib::ByteVector packet = f.packet(1);
  std::string_view body(packet.data(), packet.size());
  std::string_view prefix;
  if (kind == Kind::kVorbis) prefix = "\x03vorbis";
  if (kind == Kind::kOpus) prefix = "OpusTags";
  // In Ogg FLAC the packet is a metadata block: its 4-byte header, type 4.
  const bool block = kind == Kind::kOggFlac && body.size() >= 4 && (body[0] & 0x7F) == 4;
  const bool ours = kind == Kind::kOggFlac ? block : body.starts_with(prefix);
  body.remove_prefix(block ? 4 : ours ? prefix.size() : 0);
  if (!(ours && fromVorbisComment(body, found)) && f.tag() != nullptr) fromXiph(*f.tag(), found);
  xiphPictures(f.tag(), found);
  return true;
}

bool readMp4(ReadOnlyStream& s, MediaInfo& m, Found& found) {
  TagLib::MP4::File f(&s, true, TagLib::AudioProperties::Average);
  if (!f.isValid() || f.audioProperties() == nullptr) return false;
  setProperties(m, *f.audioProperties());
  if (f.audioProperties()->codec() == TagLib::MP4::Properties::ALAC) m.bitDepth = f.audioProperties()->bitsPerSample();
  if (f.tag() != nullptr) fromMp4(*f.tag(), found);
  return true;
}

bool readWav(ReadOnlyStream& s, MediaInfo& m, Found& found) {
  TagLib::RIFF::WAV::File f(&s, true, TagLib::AudioProperties::Average);
  if (!f.isValid() || f.audioProperties() == nullptr) return false;
  setProperties(m, *f.audioProperties());
  m.bitDepth = f.audioProperties()->bitsPerSample();
  // TagLib's WAV type takes no frame factory: the ID3 chunk is read again here.
  const ReadAt read = [&s](int64_t offset, char* buffer, std::size_t n) { return s.read(offset, buffer, n); };
  const int64_t id3 = f.hasID3v2Tag() ? riffId3Offset(read, s.size()) : -1;
  if (id3 > 0 && id3 <= LONG_MAX) {
    TagLib::ID3v2::Tag tag(&f, static_cast<long>(id3), Id3Factory::instance());
    fromId3v2(tag, found);
  }
  if (f.hasInfoTag()) fromInfo(*f.InfoTag(), found);
  return true;
}

bool readAac(ReadOnlyStream& s, const Probe& p, MediaInfo& m, Found& found) {
  // Tags at the end: ID3v1 last, an APE tag before it.
  int64_t end = s.size();
  int64_t id3v1 = -1, apeFooter = -1;
  if (end >= 128 && s.peek(end - 128, 3) == "TAG") {
    end -= 128;
    id3v1 = end;
  }
  if (end >= 32) {
    const std::string footer = s.peek(end - 32, 32);
    if (footer.size() == 32 && footer.starts_with("APETAGEX")) {
      auto le = [&](int at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(footer[at + i]);
        return v;
      };
      const int64_t size = le(12) + ((le(20) & 0x80000000u) != 0 ? 32 : 0);
      if (size >= 32 && size <= end) {
        apeFooter = end - 32;
        end -= size;
      }
    }
  }
  const ReadAt read = [&s](int64_t offset, char* buffer, std::size_t n) { return s.read(offset, buffer, n); };
  int64_t start = p.start;
  if (p.byExtension) {
    const std::optional<int64_t> first = findAdts(read, start, end, kAdtsSearchWindow);
    if (!first) return false;
    start = *first;
  }
  const std::optional<AdtsStream> a = walkAdts(read, start, end);
  if (!a) return false;
  m.durationMs = a->durationMs;
  m.bitRate = a->bitRate;
  m.sampleRate = a->sampleRate;
  m.channels = a->channels;

  PlainFile file(&s);
  if (p.id3Front) {
    TagLib::ID3v2::Tag tag(&file, 0, Id3Factory::instance());
    fromId3v2(tag, found);
  }
  if (apeFooter >= 0 && apeFooter <= LONG_MAX) {
    const TagLib::APE::Tag tag(&file, static_cast<long>(apeFooter));
    fromApe(tag, found);
  }
  if (id3v1 >= 0 && id3v1 <= LONG_MAX) {
    const TagLib::ID3v1::Tag tag(&file, static_cast<long>(id3v1));
    fromId3v1(tag, found);
  }
  return true;
}

const char* formatName(Kind k) {
  switch (k) {
    case Kind::kMp3:
      return "mp3";
    case Kind::kMp4:
      return "m4a";
    case Kind::kAac:
      return "aac";
    case Kind::kFlac:
      return "flac";
    case Kind::kVorbis:
      return "ogg-vorbis";
    case Kind::kOpus:
      return "ogg-opus";
    case Kind::kOggFlac:
      return "ogg-flac";
    case Kind::kSpeex:
      return "ogg-speex";
    case Kind::kWav:
      return "wav";
    case Kind::kUnknown:
      break;
  }
  return "";
}

Layout layoutOf(Kind k) {
  switch (k) {
    case Kind::kMp3:
      return Layout::kMpeg;
    case Kind::kMp4:
      return Layout::kMp4;
    case Kind::kAac:
      return Layout::kAdts;
    case Kind::kFlac:
      return Layout::kFlac;
    case Kind::kVorbis:
      return Layout::kOggVorbis;
    case Kind::kOpus:
      return Layout::kOggOpus;
    case Kind::kOggFlac:
      return Layout::kOggFlac;
    case Kind::kSpeex:
      return Layout::kOggSpeex;
    case Kind::kWav:
      return Layout::kWav;
    case Kind::kUnknown:
      break;
  }
  return Layout::kOther;
}

std::optional<MediaInfo> readStream(ReadOnlyStream& s, std::string_view name, const ReadOptions& options) {
  const Probe p = sniff(s, name);
  if (p.kind == Kind::kUnknown) return std::nullopt;
  // The structures first: a file beyond their bounds is not read, or is read trimmed.
  const ReadAt read = [&s](int64_t offset, char* buffer, std::size_t n) { return s.read(offset, buffer, n); };
  Structure structure = walkStructure(read, s.size(), layoutOf(p.kind));
  if (structure.refused) return std::nullopt;
  s.setPatches(std::move(structure.patches));
  MediaInfo m;
  Found found;
  found.options = &options;
  bool ok = false;
  switch (p.kind) {
    case Kind::kMp3:
      ok = readMpeg(s, m, found);
      break;
    case Kind::kMp4:
      ok = readMp4(s, m, found);
      break;
    case Kind::kAac:
      ok = readAac(s, p, m, found);
      break;
    case Kind::kFlac:
      ok = readFlac(s, p, m, found);
      break;
    case Kind::kVorbis:
      ok = readOgg<TagLib::Ogg::Vorbis::File>(s, p.kind, m, found);
      break;
    case Kind::kOpus:
      ok = readOgg<TagLib::Ogg::Opus::File>(s, p.kind, m, found);
      break;
    case Kind::kOggFlac:
      ok = readOgg<TagLib::Ogg::FLAC::File>(s, p.kind, m, found);
      break;
    case Kind::kSpeex:
      ok = readOgg<TagLib::Ogg::Speex::File>(s, p.kind, m, found);
      break;
    case Kind::kWav:
      ok = readWav(s, m, found);
      break;
    case Kind::kUnknown:
      break;
  }
  // No usable audio: TagLib opens a text file named ".mp3" with length 0.
  if (!ok || m.durationMs <= 0 || m.sampleRate <= 0) return std::nullopt;
  m.bitDepth = std::max(0, m.bitDepth);  // a damaged ALAC or FLAC header can say less
  m.format = formatName(p.kind);
  fillTags(m, found, options);
  return m;
}

}  // namespace

std::optional<MediaInfo> readMedia(const std::string& path, const ReadOptions& options) {
  const std::optional<web::OpenedFile> opened = web::openForReading(path);
  if (!opened) return std::nullopt;
  return readOpenedMedia(*opened, path, options);
}

std::optional<MediaInfo> readOpenedMedia(const web::OpenedFile& file, std::string_view name,
                                         const ReadOptions& options) {
  if (!file.file || !file.size) return std::nullopt;
  SeamStream stream(file.file, *file.size, std::string(name));
  return readStream(stream, name, options);
}

std::optional<MediaInfo> readMediaBytes(std::string_view bytes, std::string_view name, const ReadOptions& options) {
  MemoryStream stream(bytes, std::string(name));
  return readStream(stream, name, options);
}

}  // namespace lyravale::media
