#include "pc-library/library/track.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "pc-library/library/digest.h"
#include "pc-library/library/text.h"

namespace lyravale::library {
namespace {

struct ExtType {
  std::string_view ext;
  std::string_view mime;
};

// The audio extensions in the order in which parseName removes them.
constexpr std::array<ExtType, 7> kExtTypes = {{
    {".mp3", "audio/mpeg"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".flac", "audio/flac"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".wav", "audio/wav"},
}};

// The distinct media types; a track stores an index into this table.
constexpr std::array<std::string_view, 6> kMimes = {
    "audio/mpeg", "audio/mp4", "audio/aac", "audio/flac", "audio/ogg", "audio/wav",
};
constexpr uint8_t kCustomMime = 0xFF;

constexpr std::string_view kDefaultArtist = "My Music";
constexpr char kHex[] = "0123456789abcdef";

uint8_t mimeIndex(std::string_view mime) {
  for (size_t i = 0; i < kMimes.size(); ++i) {
    if (kMimes[i] == mime) return static_cast<uint8_t>(i);
  }
  return kCustomMime;
}

// Where parseName's results lie inside Rel. Every one is a piece of Rel except the
// default artist.
struct NameSpans {
  size_t titleOff = 0, titleLen = 0;
  size_t artistOff = 0, artistLen = 0;
  bool defaultArtist = false;
  size_t albumOff = 0, albumLen = 0;
};

NameSpans nameSpans(std::string_view rel) {
  NameSpans s;
  const size_t last = rel.rfind('/');
  const size_t nameOff = last == std::string_view::npos ? 0 : last + 1;
  std::string_view name = rel.substr(nameOff);
  for (const auto& t : kExtTypes) {
    if (name.ends_with(t.ext)) name.remove_suffix(t.ext.size());
  }
  size_t components = 1;
  if (last != std::string_view::npos) {
    const size_t prev = last == 0 ? std::string_view::npos : rel.rfind('/', last - 1);
    s.albumOff = prev == std::string_view::npos ? 0 : prev + 1;
    s.albumLen = last - s.albumOff;
    components = prev == std::string_view::npos ? 2 : 3;
  }
  if (components >= 3) {
    s.artistOff = 0;
    s.artistLen = rel.find('/');
    s.titleOff = nameOff;
    s.titleLen = name.size();
  } else if (const size_t dash = name.find(" - "); dash != std::string_view::npos) {
    s.artistOff = nameOff;
    s.artistLen = dash;
    s.titleOff = nameOff + dash + 3;
    s.titleLen = name.size() - dash - 3;
  } else {
    s.titleOff = nameOff;
    s.titleLen = name.size();
  }
  if (s.artistLen == 0) s.defaultArtist = true;
  return s;
}

void writeID(std::string_view rel, char out[16]) {
  const Sha1Digest md = sha1(rel);
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0x0F];
  }
}

// The text that goes before a path below `folder`: nothing for ".", the folder
// itself when it ends with the separator or is a drive-relative "C:", otherwise
// the folder and the separator.
std::string joinPrefix(std::string_view folder, char sep) {
  if (folder == ".") return {};
  std::string out(folder);
  const bool driveRelative =
      sep == '\\' && folder.size() == 2 && folder[1] == ':' &&
      ((folder[0] >= 'A' && folder[0] <= 'Z') || (folder[0] >= 'a' && folder[0] <= 'z'));
  if (!driveRelative && (out.empty() || out.back() != sep)) out.push_back(sep);
  return out;
}

std::string joinPath(std::string_view prefix, std::string_view below, char sep) {
  std::string out;
  out.reserve(prefix.size() + below.size());
  out.append(prefix);
  out.append(below);
  if (sep != '/') {
    for (size_t i = prefix.size(); i < out.size(); ++i) {
      if (out[i] == '/') out[i] = sep;
    }
  }
  return out;
}

}  // namespace

namespace {

// The registered folders. A slot, once set, never changes, so readers need no lock;
// registration claims the first free slot with a compare-and-swap.
constexpr size_t kMaxFolders = 4096;

struct RegisteredFolder {
  std::string prefix;  // joinPrefix() of the folder
  char separator;
};
std::atomic<const RegisteredFolder*> gFolders[kMaxFolders];

uint16_t registerFolder(const std::string& path, char sep) {
  const std::string prefix = joinPrefix(path, sep);
  const RegisteredFolder* mine = nullptr;
  for (size_t i = 1; i < kMaxFolders; ++i) {
    const RegisteredFolder* seen = gFolders[i].load(std::memory_order_acquire);
    if (seen == nullptr) {
      if (mine == nullptr) mine = new RegisteredFolder{prefix, sep};
      if (gFolders[i].compare_exchange_strong(seen, mine, std::memory_order_acq_rel)) {
        return static_cast<uint16_t>(i);
      }
    }
    if (seen->prefix == prefix && seen->separator == sep) {
      delete mine;
      return static_cast<uint16_t>(i);
    }
  }
  delete mine;
  return 0;
}

}  // namespace

TrackFolder::TrackFolder(std::string path, char separator)
    : index_(registerFolder(path, separator)), separator_(separator), path_(std::move(path)) {}

// Layout: the header below, then the numbers (field lengths and offsets) of 1, 2 or
// 4 bytes each, the smallest width that holds all of them, then the texts in this
// order: SearchText, Rel (only when it is not SearchText's tail), the path tail
// (only with kFlagTail), the media type (only with kFlagCustomMime).
namespace detail {
struct TrackBlock {
  std::atomic<uint32_t> refs;
  uint16_t folder;  // 0: the path tail is the whole path
  uint8_t mime;
  uint8_t flags;
  char id[16];
};
}  // namespace detail

namespace {

constexpr size_t kDataOffset = 4 + 2 + 1 + 1 + 16;

enum Number : int {
  kSearchLen,
  kSongLen,
  kRelLen,
  kTitleOff,  // offsets are relative to Rel
  kTitleLen,
  kArtistOff,
  kArtistLen,
  kFixedNumbers,
  // Then, only when their flags are set: the path tail's length, the media type's.
};

enum Flag : uint8_t {
  kFlagRelInSearch = 1,
  kFlagDefaultArtist = 2,
  kFlagTail = 4,
  kFlagCustomMime = 8,
  kFlagWidthShift = 4,  // bits 4-5: log2 of the width of the numbers
};

unsigned widthOf(uint8_t flags) { return 1u << ((flags >> kFlagWidthShift) & 3u); }

unsigned numberCount(uint8_t flags) {
  return kFixedNumbers + ((flags & kFlagTail) ? 1 : 0) + ((flags & kFlagCustomMime) ? 1 : 0);
}

// The track every moved-from Track points to: all numbers zero, so every field is
// empty. Never freed and never counted.
struct EmptyBlock {
  // Byte 6 is the media type index: none.
  alignas(std::max_align_t) unsigned char bytes[kDataOffset + kFixedNumbers] = {0, 0, 0, 0,
                                                                                0, 0, 0xFF};
};
EmptyBlock kEmpty;

}  // namespace

static_assert(offsetof(detail::TrackBlock, id) + 16 == kDataOffset);

namespace {

detail::TrackBlock* emptyBlock() { return reinterpret_cast<detail::TrackBlock*>(kEmpty.bytes); }

void retain(detail::TrackBlock* b) {
  if (b != emptyBlock()) b->refs.fetch_add(1, std::memory_order_relaxed);
}

void release(detail::TrackBlock* b) {
  if (b == emptyBlock() || b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  b->~TrackBlock();
  ::operator delete(static_cast<void*>(b));
}

// The album of a relative path: the component before the name, or empty.
std::string_view albumOf(std::string_view rel) {
  const size_t last = rel.rfind('/');
  if (last == std::string_view::npos) return {};
  const size_t prev = last == 0 ? std::string_view::npos : rel.rfind('/', last - 1);
  const size_t start = prev == std::string_view::npos ? 0 : prev + 1;
  return rel.substr(start, last - start);
}

}  // namespace

Track::Track(const Track& other) noexcept : block_(other.block_) { retain(block_); }
Track::Track(Track&& other) noexcept : block_(std::exchange(other.block_, emptyBlock())) {}
Track& Track::operator=(const Track& other) noexcept {
  retain(other.block_);
  release(block_);
  block_ = other.block_;
  return *this;
}
Track& Track::operator=(Track&& other) noexcept {
  if (this != &other) {
    release(block_);
    block_ = std::exchange(other.block_, emptyBlock());
  }
  return *this;
}
Track::~Track() { release(block_); }

Track Track::make(std::string_view rel, std::string_view path, std::string_view mime) {
  std::string scratch;
  return build(0, rel, path, mime, scratch);
}

Track Track::makeInFolder(const TrackFolder& folder, std::string_view nativeRel,
                          std::string_view mime) {
  std::string scratch;
  return makeInFolder(folder, nativeRel, mime, scratch);
}

Track Track::makeInFolder(const TrackFolder& folder, std::string_view nativeRel,
                          std::string_view mime, std::string& scratch) {
  const char sep = folder.separator_;
  if (folder.index_ == 0) {
    std::string rel(nativeRel);
    for (char& c : rel) {
      if (c == '\\') c = '/';
    }
    return build(0, rel, joinPath(joinPrefix(folder.path_, sep), nativeRel, sep), mime, scratch);
  }
  if (nativeRel.find('\\') == std::string_view::npos) {
    return build(folder.index_, nativeRel, {}, mime, scratch);
  }
  std::string rel(nativeRel);
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  // With "\\" as the separator, Path() rebuilds the tail from Rel; with "/", a "\\"
  // inside a name must be kept in a tail of its own.
  return build(folder.index_, rel, sep == '/' ? nativeRel : std::string_view(), mime, scratch);
}

Track Track::build(uint16_t folder, std::string_view rel, std::string_view tail,
                   std::string_view mime, std::string& search) {
  const NameSpans spans = nameSpans(rel);
  const std::string_view artist =
      spans.defaultArtist ? kDefaultArtist : rel.substr(spans.artistOff, spans.artistLen);

  // The search text is assembled in the caller's string, not a thread_local one:
  // MinGW runs thread_local destructors after the thread's storage is gone, which
  // corrupts the heap whenever a scan's worker thread ends.
  search.clear();
  appendLowerText(search, rel.substr(spans.titleOff, spans.titleLen));
  search.push_back(' ');
  appendLowerText(search, artist);
  search.push_back(' ');
  appendLowerText(search, rel.substr(spans.albumOff, spans.albumLen));
  const size_t songLen = search.size();
  search.push_back(' ');
  appendLowerText(search, rel);
  const bool relInSearch = std::string_view(search).ends_with(rel);

  const uint8_t mimeIdx = mimeIndex(mime);
  const bool customMime = mimeIdx == kCustomMime;
  // A make() track always stores its path; a scanned one only when it is not Rel.
  const bool hasTail = folder == 0 || !tail.empty();

  uint32_t numbers[kFixedNumbers + 2] = {};
  size_t count = kFixedNumbers;
  numbers[kSearchLen] = static_cast<uint32_t>(search.size());
  numbers[kSongLen] = static_cast<uint32_t>(songLen);
  numbers[kRelLen] = static_cast<uint32_t>(rel.size());
  numbers[kTitleOff] = static_cast<uint32_t>(spans.titleOff);
  numbers[kTitleLen] = static_cast<uint32_t>(spans.titleLen);
  numbers[kArtistOff] = static_cast<uint32_t>(spans.artistOff);
  numbers[kArtistLen] = static_cast<uint32_t>(spans.artistLen);
  if (hasTail) numbers[count++] = static_cast<uint32_t>(tail.size());
  if (customMime) numbers[count++] = static_cast<uint32_t>(mime.size());
  uint32_t largest = 0;
  for (size_t i = 0; i < count; ++i) largest = numbers[i] > largest ? numbers[i] : largest;
  const unsigned widthLog = largest <= 0xFF ? 0 : largest <= 0xFFFF ? 1 : 2;
  const size_t width = size_t{1} << widthLog;

  const size_t textLen = search.size() + (relInSearch ? 0 : rel.size()) +
                         (hasTail ? tail.size() : 0) + (customMime ? mime.size() : 0);
  void* mem = ::operator new(kDataOffset + count * width + textLen);
  auto* b = new (mem) Block{{1}, folder, mimeIdx, 0, {}};
  b->flags = static_cast<uint8_t>(
      (relInSearch ? kFlagRelInSearch : 0) | (spans.defaultArtist ? kFlagDefaultArtist : 0) |
      (hasTail ? kFlagTail : 0) | (customMime ? kFlagCustomMime : 0) |
      (widthLog << kFlagWidthShift));
  writeID(rel, b->id);

  char* p = static_cast<char*>(mem) + kDataOffset;
  for (size_t i = 0; i < count; ++i) {
    if (width == 1) {
      *p = static_cast<char>(numbers[i]);
    } else if (width == 2) {
      const auto v = static_cast<uint16_t>(numbers[i]);
      std::memcpy(p, &v, 2);
    } else {
      std::memcpy(p, &numbers[i], 4);
    }
    p += width;
  }
  auto put = [&p](std::string_view s) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put(search);
  if (!relInSearch) put(rel);
  if (hasTail) put(tail);
  if (customMime) put(mime);
  return Track(b);
}

uint32_t Track::number(int which) const {
  const unsigned width = widthOf(block_->flags);
  const char* p = reinterpret_cast<const char*>(block_) + kDataOffset + which * width;
  if (width == 1) return static_cast<unsigned char>(*p);
  if (width == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

const char* Track::text() const {
  return reinterpret_cast<const char*>(block_) + kDataOffset +
         numberCount(block_->flags) * widthOf(block_->flags);
}

const char* Track::afterRel() const {
  const size_t rel = block_->flags & kFlagRelInSearch ? 0 : number(kRelLen);
  return text() + number(kSearchLen) + rel;
}

std::string_view Track::ID() const {
  if (block_ == emptyBlock()) return {};
  return {block_->id, 16};
}

std::string_view Track::SearchText() const { return {text(), number(kSearchLen)}; }

std::string_view Track::SongSearchText() const { return {text(), number(kSongLen)}; }

std::string_view Track::Rel() const {
  const size_t searchLen = number(kSearchLen);
  const size_t relLen = number(kRelLen);
  if (block_->flags & kFlagRelInSearch) return {text() + searchLen - relLen, relLen};
  return {text() + searchLen, relLen};
}

std::string_view Track::Title() const {
  return Rel().substr(number(kTitleOff), number(kTitleLen));
}

std::string_view Track::Artist() const {
  if (block_->flags & kFlagDefaultArtist) return kDefaultArtist;
  return Rel().substr(number(kArtistOff), number(kArtistLen));
}

std::string_view Track::Album() const { return albumOf(Rel()); }

std::string Track::Path() const {
  const uint8_t flags = block_->flags;
  const std::string_view tail =
      flags & kFlagTail ? std::string_view(afterRel(), number(kFixedNumbers)) : Rel();
  if (block_->folder == 0) return std::string(tail);
  const RegisteredFolder* folder = gFolders[block_->folder].load(std::memory_order_acquire);
  return joinPath(folder->prefix, tail, folder->separator);
}

std::string_view Track::Mime() const {
  const uint8_t flags = block_->flags;
  if (!(flags & kFlagCustomMime)) return block_->mime < kMimes.size() ? kMimes[block_->mime] : "";
  const bool hasTail = flags & kFlagTail;
  const size_t tailLen = hasTail ? number(kFixedNumbers) : 0;
  return {afterRel() + tailLen, number(kFixedNumbers + (hasTail ? 1 : 0))};
}

uint64_t Track::Key() const {
  uint64_t key = 0;
  for (char c : ID()) key = (key << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return key;
}

std::string_view extension(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    const char c = path[i];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return path.substr(i);
  }
  return {};
}

std::optional<std::string_view> mediaType(std::string_view ext) {
  // Every extension in the table is ASCII, and no other code point lower-cases to
  // an ASCII letter of them, so ASCII lower-casing decides membership.
  if (ext.size() < 4 || ext.size() > 5) return std::nullopt;
  char lowered[5];
  for (size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  const std::string_view key(lowered, ext.size());
  for (const auto& t : kExtTypes) {
    if (t.ext == key) return t.mime;
  }
  return std::nullopt;
}

std::string trackID(std::string_view rel) {
  std::string id(16, '0');
  writeID(rel, id.data());
  return id;
}

NameParts parseName(std::string_view rel) {
  const NameSpans s = nameSpans(rel);
  return NameParts{
      std::string(rel.substr(s.titleOff, s.titleLen)),
      s.defaultArtist ? std::string(kDefaultArtist)
                      : std::string(rel.substr(s.artistOff, s.artistLen)),
      std::string(rel.substr(s.albumOff, s.albumLen)),
  };
}

}  // namespace lyravale::library
