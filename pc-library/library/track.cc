#include "pc-library/library/track.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "pc-library/library/arena.h"
#include "pc-library/library/pages.h"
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
constexpr uint8_t kNoMime = 0xFF;

constexpr std::string_view kDefaultArtist = "My Music";
constexpr char kHex[] = "0123456789abcdef";
constexpr unsigned char kFormEnd = 0xFF;

uint8_t mimeIndex(std::string_view mime) {
  for (size_t i = 0; i < kMimes.size(); ++i) {
    if (kMimes[i] == mime) return static_cast<uint8_t>(i);
  }
  return kNoMime;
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

void writeID(const Sha1Digest& md, char out[16]) {
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0x0F];
  }
}

std::string joinPrefix(std::string_view folder, char sep) {
  if (folder == ".") return {};
  std::string out(folder);
  const bool driveRelative =
      sep == '\\' && folder.size() == 2 && folder[1] == ':' &&
      ((folder[0] >= 'A' && folder[0] <= 'Z') || (folder[0] >= 'a' && folder[0] <= 'z'));
  if (!driveRelative && (out.empty() || out.back() != sep)) out.push_back(sep);
  return out;
}

bool allAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Texts of the extras are written with their length in front, 7 bits per byte.
size_t lengthSize(size_t n) {
  size_t k = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++k;
  }
  return k;
}

char* putLength(char* p, size_t n) {
  while (n >= 0x80) {
    *p++ = static_cast<char>(0x80 | (n & 0x7F));
    n >>= 7;
  }
  *p++ = static_cast<char>(n);
  return p;
}

const char* getLength(const char* p, size_t& n) {
  n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    n |= static_cast<size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return p;
  }
}

enum Flag : uint8_t {
  kAsciiForm = 1,   // Rel is all ASCII and is the search form itself
  kTail = 2,        // the extras hold the path below the folder as on disk
  kWholePath = 4,   // the extras hold the whole path; the folder is not used
  kCustomMime = 8,  // the extras hold the media type's text
  kLongNames = 16,  // the name spans do not fit the record: Rel is parsed anew
};

// Blocks this small come from the C library's heap; larger ones straight from the
// system, so that dropping them gives the memory back at once.
constexpr size_t kHeapStoreLimit = 64 * 1024;

}  // namespace

// A store: this header; the records, then one sentinel record whose `form` ends
// the last form; the search forms, each followed by 0xFF; kFormSlack bytes of 0xFF;
// the folder prefix; the extras of the records that have any.
namespace detail {

struct StoreHeader {
  std::atomic<uint64_t> refs;  // Tracks that point into the store
  uint64_t bytes;              // size of the block
  uint32_t count;              // records, the sentinel not counted
  uint32_t prefix;             // offset of the folder prefix
  uint32_t prefixLen;
  // The split copy of the forms for the search (0: none): the part after the last
  // "/" of each record's form, and the distinct parts up to it, each run of records
  // with the same one stored once; folderStart holds, for each run and one more,
  // its first record and the offset of that record's name.
  uint32_t names, namesEnd;
  uint32_t folders, foldersEnd, folderCount;
  uint32_t folderStart;
  char separator;
  uint8_t onHeap;  // the block came from malloc rather than allocatePages
  uint8_t spare[10];
};

struct TrackRecord {
  uint32_t index;  // position in the store
  uint32_t form;   // offset of the search form
  uint32_t extra;  // offset of the extras (0: none)
  uint8_t flags;
  uint8_t mime;  // index into kMimes, or kNoMime
  // Where parseName's results lie in Rel (unless kLongNames). An artist of length
  // 0 is the default artist; otherwise it begins at 0 when the album does not
  // (three or more components), else just before the title's " - ".
  uint16_t titleOff, titleLen;
  uint16_t artistLen;
  uint16_t albumOff, albumLen;
  char id[16];
};

}  // namespace detail

using detail::StoreHeader;
using detail::TrackRecord;

static_assert(sizeof(StoreHeader) == 64);
static_assert(sizeof(TrackRecord) == 40);

namespace {

// The store of the empty track: one record with an empty form. Never counted and
// never freed.
struct EmptyStore {
  StoreHeader header;
  TrackRecord records[2];
  unsigned char forms[1 + Track::kFormSlack];

  constexpr EmptyStore() : header{}, records{}, forms{} {
    header.count = 1;
    header.separator = '/';
    records[0].form = kFormsAt;
    records[0].flags = kAsciiForm;
    records[0].mime = kNoMime;
    records[1].index = 1;
    records[1].form = kFormsAt + 1;
    for (unsigned char& b : forms) b = kFormEnd;
  }
  static constexpr uint32_t kFormsAt = sizeof(StoreHeader) + 2 * sizeof(TrackRecord);
};
constinit EmptyStore gEmptyStore;

const TrackRecord* emptyRecord() { return &gEmptyStore.records[0]; }

const char* baseOf(const TrackRecord* r) {
  return reinterpret_cast<const char*>(r) - size_t{r->index} * sizeof(TrackRecord) - sizeof(StoreHeader);
}

const StoreHeader* headerOf(const TrackRecord* r) {
  return reinterpret_cast<const StoreHeader*>(baseOf(r));
}

void freeStore(const StoreHeader* h) {
  void* block = const_cast<StoreHeader*>(h);
  const bool onHeap = h->onHeap != 0;
  const uint64_t bytes = h->bytes;
  h->~StoreHeader();
  if (onHeap) {
    std::free(block);
  } else {
    freePages(block, static_cast<size_t>(bytes));
  }
}

void retain(const TrackRecord* r, uint64_t n = 1) {
  if (r == emptyRecord()) return;
  const_cast<StoreHeader*>(headerOf(r))->refs.fetch_add(n, std::memory_order_relaxed);
}

void release(const TrackRecord* r) {
  if (r == emptyRecord()) return;
  auto* h = const_cast<StoreHeader*>(headerOf(r));
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) freeStore(h);
}

// One text of a track being laid out: in `scratch` at `off` when `ptr` is null.
struct Text {
  const char* ptr = nullptr;
  size_t off = 0;
  size_t len = 0;
  bool present = false;

  static Text view(std::string_view s) { return Text{s.data(), 0, s.size(), true}; }
  static Text stored(PageVector<char>& scratch, std::string_view s) {
    Text t{nullptr, scratch.size(), s.size(), true};
    scratch.insert(scratch.end(), s.begin(), s.end());
    return t;
  }
  std::string_view in(const PageVector<char>& scratch) const {
    return ptr != nullptr ? std::string_view(ptr, len) : std::string_view(scratch.data() + off, len);
  }
};

struct Pending {
  Text rel, form, tail, mime;  // mime only with kCustomMime
  const char* id = nullptr;    // 16 digits to take over, or null to hash Rel
  const TrackRecord* spansOf = nullptr;  // a record whose name spans to take over, or null
  uint8_t flags = 0;
  uint8_t mimeIdx = kNoMime;
};

// Records where parseName's results lie in `rel`, or marks the record kLongNames.
void setSpans(TrackRecord& r, std::string_view rel) {
  const NameSpans s = nameSpans(rel);
  const size_t artistLen = s.defaultArtist ? 0 : s.artistLen;
  const size_t most = std::max({s.titleOff + s.titleLen, artistLen, s.albumOff + s.albumLen});
  if (most > 0xFFFF) {
    r.flags |= kLongNames;
    return;
  }
  r.titleOff = static_cast<uint16_t>(s.titleOff);
  r.titleLen = static_cast<uint16_t>(s.titleLen);
  r.artistLen = static_cast<uint16_t>(artistLen);
  r.albumOff = static_cast<uint16_t>(s.albumOff);
  r.albumLen = static_cast<uint16_t>(s.albumLen);
}

// Lays out `items` in one new store and returns its first record, or null when no
// memory can be had. The store's count starts at n: one reference per track made.
const TrackRecord* layOut(std::string_view prefix, char sep, const PageVector<Pending>& items,
                          const PageVector<char>& scratch, Sha1& hasher) {
  const size_t n = items.size();
  uint64_t formBytes = 0, extraBytes = 0;
  for (const Pending& p : items) {
    formBytes += p.form.len + 1;
    if (!(p.flags & kAsciiForm)) extraBytes += lengthSize(p.rel.len) + p.rel.len;
    if (p.tail.present) extraBytes += lengthSize(p.tail.len) + p.tail.len;
    if (p.mime.present) extraBytes += lengthSize(p.mime.len) + p.mime.len;
  }
  // The split copy: file names, and folders where they change from one record to
  // the next.
  const bool split = true;
  uint64_t nameBytes = 0, folderBytes = 0;
  uint32_t folderCount = 0;
  std::string_view lastFolder;
  for (size_t i = 0; split && i < n; ++i) {
    const std::string_view f = items[i].form.in(scratch);
    const size_t cut = f.rfind('/') + 1;  // 0 without a "/"
    nameBytes += f.size() - cut + 1;
    if (i == 0 || f.substr(0, cut) != lastFolder) {
      lastFolder = f.substr(0, cut);
      folderBytes += cut + 1;
      ++folderCount;
    }
  }
  const uint64_t formsAt = sizeof(StoreHeader) + (n + 1) * sizeof(TrackRecord);
  const uint64_t namesAt = formsAt + formBytes + Track::kFormSlack;
  const uint64_t foldersAt = namesAt + (split ? nameBytes + Track::kFormSlack : 0);
  const uint64_t startsAt = (foldersAt + (split ? folderBytes + Track::kFormSlack : 0) + 3) & ~uint64_t{3};
  const uint64_t prefixAt = startsAt + (split ? 8 * (uint64_t{folderCount} + 1) : 0);
  const uint64_t extrasAt = prefixAt + prefix.size();
  const uint64_t bytes = extrasAt + extraBytes;
  if (bytes > std::numeric_limits<uint32_t>::max()) return nullptr;

  const bool onHeap = bytes < kHeapStoreLimit;
  void* block = onHeap ? std::calloc(1, static_cast<size_t>(bytes)) : allocatePages(static_cast<size_t>(bytes));
  if (block == nullptr) return nullptr;
  char* base = static_cast<char*>(block);
  auto* h = new (block) StoreHeader{};
  h->refs.store(n, std::memory_order_relaxed);
  h->bytes = bytes;
  h->count = static_cast<uint32_t>(n);
  h->prefix = static_cast<uint32_t>(prefixAt);
  h->prefixLen = static_cast<uint32_t>(prefix.size());
  h->separator = sep;
  h->onHeap = onHeap ? 1 : 0;
  if (!prefix.empty()) std::memcpy(base + prefixAt, prefix.data(), prefix.size());

  auto* records = reinterpret_cast<TrackRecord*>(base + sizeof(StoreHeader));
  char* form = base + formsAt;
  char* extra = base + extrasAt;
  auto put = [](char* p, std::string_view s) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    return p + s.size();
  };
  for (size_t i = 0; i < n; ++i) {
    const Pending& p = items[i];
    TrackRecord* r = new (&records[i]) TrackRecord{};
    r->index = static_cast<uint32_t>(i);
    r->form = static_cast<uint32_t>(form - base);
    r->flags = p.flags;
    r->mime = p.mimeIdx;
    const std::string_view rel = p.rel.in(scratch);
    if (p.id != nullptr) {
      std::memcpy(r->id, p.id, 16);
    } else {
      writeID(hasher.digest(rel), r->id);
    }
    if (p.spansOf != nullptr) {
      const TrackRecord& from = *p.spansOf;
      r->flags |= from.flags & kLongNames;
      r->titleOff = from.titleOff;
      r->titleLen = from.titleLen;
      r->artistLen = from.artistLen;
      r->albumOff = from.albumOff;
      r->albumLen = from.albumLen;
    } else {
      setSpans(*r, rel);
    }
    form = put(form, p.form.in(scratch));
    *form++ = static_cast<char>(kFormEnd);
    const bool hasExtras = !(p.flags & kAsciiForm) || p.tail.present || p.mime.present;
    if (hasExtras) {
      r->extra = static_cast<uint32_t>(extra - base);
      if (!(p.flags & kAsciiForm)) extra = put(putLength(extra, rel.size()), rel);
      if (p.tail.present) extra = put(putLength(extra, p.tail.len), p.tail.in(scratch));
      if (p.mime.present) extra = put(putLength(extra, p.mime.len), p.mime.in(scratch));
    }
  }
  TrackRecord* sentinel = new (&records[n]) TrackRecord{};
  sentinel->index = static_cast<uint32_t>(n);
  sentinel->form = static_cast<uint32_t>(form - base);
  std::memset(form, kFormEnd, Track::kFormSlack);

  if (split) {
    char* name = base + namesAt;
    char* folder = base + foldersAt;
    auto* starts = reinterpret_cast<uint32_t*>(base + startsAt);
    size_t folders = 0;
    for (size_t i = 0; i < n; ++i) {
      const std::string_view f(base + records[i].form, records[i + 1].form - records[i].form - 1);
      const size_t cut = f.rfind('/') + 1;
      if (i == 0 || f.substr(0, cut) != lastFolder) {
        lastFolder = f.substr(0, cut);
        starts[2 * folders] = static_cast<uint32_t>(i);
        starts[2 * folders + 1] = static_cast<uint32_t>(name - (base + namesAt));
        ++folders;
        folder = put(folder, lastFolder);
        *folder++ = static_cast<char>(kFormEnd);
      }
      name = put(name, f.substr(cut));
      *name++ = static_cast<char>(kFormEnd);
    }
    starts[2 * folders] = static_cast<uint32_t>(n);
    starts[2 * folders + 1] = static_cast<uint32_t>(name - (base + namesAt));
    std::memset(name, kFormEnd, Track::kFormSlack);
    std::memset(folder, kFormEnd, Track::kFormSlack);
    h->names = static_cast<uint32_t>(namesAt);
    h->namesEnd = static_cast<uint32_t>(name - base);
    h->folders = static_cast<uint32_t>(foldersAt);
    h->foldersEnd = static_cast<uint32_t>(folder - base);
    h->folderCount = folderCount;
    h->folderStart = static_cast<uint32_t>(startsAt);
  }
  return records;
}

// The Rel and search form of a file at `nativeRel`, recorded in `p`. `lowered` is
// working space.
void prepareNames(std::string_view nativeRel, char sep, PageVector<char>& scratch, std::string& lowered,
                  Pending& p) {
  const bool backslash = nativeRel.find('\\') != std::string_view::npos;
  if (backslash) {
    p.rel = Text::stored(scratch, nativeRel);
    for (size_t i = p.rel.off; i < p.rel.off + p.rel.len; ++i) {
      if (scratch[i] == '\\') scratch[i] = '/';
    }
    // With "\\" as the separator Path() rebuilds the tail from Rel; with "/", a "\\"
    // inside a name must be kept in a tail of its own.
    if (sep == '/') {
      p.tail = Text::view(nativeRel);
      p.flags |= kTail;
    }
  } else {
    p.rel = Text::view(nativeRel);
  }
  const std::string_view rel = p.rel.in(scratch);
  if (allAscii(rel)) {
    p.form = p.rel;
    p.flags |= kAsciiForm;
  } else {
    lowered.clear();
    appendLowerText(lowered, rel);
    p.form = Text::stored(scratch, lowered);
  }
}

}  // namespace

struct TrackWorkspace::Impl {
  PageVector<char> scratch;
  std::string lowered;
  PageVector<Pending> items;
  Sha1 hasher;
};

TrackWorkspace::TrackWorkspace() : impl_(std::make_unique<Impl>()) {}
TrackWorkspace::~TrackWorkspace() = default;

TrackFolder::TrackFolder(std::string path, char separator)
    : path_(std::move(path)), separator_(separator), prefix_(joinPrefix(path_, separator)) {}

Track::Track() noexcept : rec_(emptyRecord()) {}
Track::Track(const Track& other) noexcept : rec_(other.rec_) { retain(rec_); }
Track::Track(Track&& other) noexcept : rec_(std::exchange(other.rec_, emptyRecord())) {}
Track& Track::operator=(const Track& other) noexcept {
  retain(other.rec_);
  release(rec_);
  rec_ = other.rec_;
  return *this;
}
Track& Track::operator=(Track&& other) noexcept {
  if (this != &other) {
    release(rec_);
    rec_ = std::exchange(other.rec_, emptyRecord());
  }
  return *this;
}
Track::~Track() { release(rec_); }

Track Track::make(std::string_view rel, std::string_view path, std::string_view mime) {
  PageVector<char> scratch;
  PageVector<Pending> items(1);
  Pending& p = items[0];
  p.rel = Text::view(rel);
  if (allAscii(rel)) {
    p.form = p.rel;
    p.flags |= kAsciiForm;
  } else {
    p.form = Text::stored(scratch, lowerText(rel));
  }
  p.tail = Text::view(path);
  p.flags |= kWholePath;
  p.mimeIdx = mimeIndex(mime);
  if (p.mimeIdx == kNoMime) {
    p.mime = Text::view(mime);
    p.flags |= kCustomMime;
  }
  Sha1 hasher;
  const TrackRecord* r = layOut({}, '/', items, scratch, hasher);
  return r != nullptr ? Track(r) : Track();
}

Track Track::makeInFolder(const TrackFolder& folder, std::string_view nativeRel, std::string_view mime) {
  PageVector<char> scratch;
  std::string lowered;
  PageVector<Pending> items(1);
  Pending& p = items[0];
  prepareNames(nativeRel, folder.separator(), scratch, lowered, p);
  p.mimeIdx = mimeIndex(mime);
  if (p.mimeIdx == kNoMime) {
    p.mime = Text::view(mime);
    p.flags |= kCustomMime;
  }
  Sha1 hasher;
  const TrackRecord* r = layOut(folder.prefix(), folder.separator(), items, scratch, hasher);
  return r != nullptr ? Track(r) : Track();
}

Track Track::makeInFolder(const TrackFolder& folder, std::string_view nativeRel, std::string_view mime,
                          std::string&) {
  return makeInFolder(folder, nativeRel, mime);
}

bool Track::makeMany(const TrackFolder& folder, std::span<const TrackSource> sources, Track* out,
                     TrackWorkspace& workspace) {
  if (sources.empty()) return true;
  const char sep = folder.separator();
  // The working memory is in pages: this runs on the scanner's short-lived threads,
  // whose heaps would keep it after they end.
  PageVector<char>& scratch = workspace.impl_->scratch;
  std::string& lowered = workspace.impl_->lowered;
  PageVector<Pending>& items = workspace.impl_->items;
  scratch.clear();
  items.assign(sources.size(), Pending{});
  for (size_t i = 0; i < sources.size(); ++i) {
    const TrackSource& s = sources[i];
    Pending& p = items[i];
    p.mimeIdx = s.mime;
    if (s.copyOf == nullptr) {
      prepareNames(s.nativeRel, sep, scratch, lowered, p);
      continue;
    }
    // The same file: Rel, ID and form are the old track's; only the tail, which
    // depends on the name as on disk, is worked out again.
    const Track& old = *s.copyOf;
    p.rel = Text::view(old.Rel());
    p.form = Text::view(old.searchForm());
    p.id = old.rec_->id;
    p.spansOf = old.rec_;
    if (old.asciiForm()) p.flags |= kAsciiForm;
    if (sep == '/' && s.nativeRel.find('\\') != std::string_view::npos) {
      p.tail = Text::view(s.nativeRel);
      p.flags |= kTail;
    }
  }
  const TrackRecord* records = layOut(folder.prefix(), sep, items, scratch, workspace.impl_->hasher);
  if (records == nullptr) return false;
  for (size_t i = 0; i < sources.size(); ++i) out[i] = Track(&records[i]);
  return true;
}

void Track::copyMany(const Track* const* tracks, size_t count, Track* out) {
  size_t i = 0;
  while (i < count) {
    const StoreHeader* h = headerOf(tracks[i]->rec_);
    size_t j = i;
    while (j < count && headerOf(tracks[j]->rec_) == h) {
      out[j].rec_ = tracks[j]->rec_;
      ++j;
    }
    retain(tracks[i]->rec_, j - i);
    i = j;
  }
}

void Track::copyMany(std::span<const Track> tracks, Track* out) {
  size_t i = 0;
  while (i < tracks.size()) {
    const StoreHeader* h = headerOf(tracks[i].rec_);
    size_t j = i;
    while (j < tracks.size() && headerOf(tracks[j].rec_) == h) {
      out[j].rec_ = tracks[j].rec_;
      ++j;
    }
    retain(tracks[i].rec_, j - i);
    i = j;
  }
}

std::string_view Track::extras(int which) const {
  // In order: Rel (when it is not the form), the tail, the media type.
  const uint8_t flags = rec_->flags;
  const char* p = baseOf(rec_) + rec_->extra;
  size_t n = 0;
  const bool present[3] = {!(flags & kAsciiForm), (flags & (kTail | kWholePath)) != 0,
                           (flags & kCustomMime) != 0};
  for (int k = 0; k < 3; ++k) {
    if (!present[k]) continue;
    p = getLength(p, n);
    if (k == which) return {p, n};
    p += n;
  }
  return {};
}

std::string_view Track::ID() const {
  if (rec_ == emptyRecord()) return {};
  return {rec_->id, 16};
}

std::string_view Track::searchForm() const {
  const uint32_t len = (rec_ + 1)->form - rec_->form - 1;
  return {baseOf(rec_) + rec_->form, len};
}

bool Track::asciiForm() const { return (rec_->flags & kAsciiForm) != 0; }

std::string_view Track::Rel() const { return asciiForm() ? searchForm() : extras(0); }

Track::Names Track::names() const {
  if (rec_ == emptyRecord()) return Names{{}, {}, {}, false};
  const std::string_view rel = Rel();
  const TrackRecord& r = *rec_;
  if (r.flags & kLongNames) {
    const NameSpans s = nameSpans(rel);
    return Names{rel.substr(s.titleOff, s.titleLen),
                 s.defaultArtist ? kDefaultArtist : rel.substr(s.artistOff, s.artistLen),
                 rel.substr(s.albumOff, s.albumLen), s.defaultArtist};
  }
  const char* p = rel.data();
  const bool defaultArtist = r.artistLen == 0;
  const size_t artistOff = r.albumOff > 0 ? 0 : size_t{r.titleOff} - r.artistLen - 3;
  return Names{std::string_view(p + r.titleOff, r.titleLen),
               defaultArtist ? kDefaultArtist : std::string_view(p + artistOff, r.artistLen),
               std::string_view(p + r.albumOff, r.albumLen), defaultArtist};
}

std::string_view Track::Title() const { return names().title; }
std::string_view Track::Artist() const { return names().artist; }
std::string_view Track::Album() const { return names().album; }

std::string Track::Path() const {
  const uint8_t flags = rec_->flags;
  if (flags & kWholePath) return std::string(extras(1));
  const StoreHeader* h = headerOf(rec_);
  const std::string_view prefix(baseOf(rec_) + h->prefix, h->prefixLen);
  std::string out;
  const std::string_view below = flags & kTail ? extras(1) : Rel();
  out.reserve(prefix.size() + below.size());
  out.append(prefix);
  out.append(below);
  if (!(flags & kTail) && h->separator != '/') {
    for (size_t i = prefix.size(); i < out.size(); ++i) {
      if (out[i] == '/') out[i] = h->separator;
    }
  }
  return out;
}

std::string_view Track::Mime() const {
  if (rec_->flags & kCustomMime) return extras(2);
  return mediaTypeName(rec_->mime);
}

std::string Track::SongSearchText() const {
  const Names n = names();
  std::string out;
  out.reserve(n.title.size() + n.artist.size() + n.album.size() + 2);
  appendLowerText(out, n.title);
  out.push_back(' ');
  appendLowerText(out, n.artist);
  out.push_back(' ');
  appendLowerText(out, n.album);
  return out;
}

std::string Track::SearchText() const {
  std::string out = SongSearchText();
  out.push_back(' ');
  if (asciiForm()) {
    appendLowerText(out, searchForm());
  } else {
    out.append(searchForm());
  }
  return out;
}

namespace {

// The value of eight lower-case hex digits, the first the most significant: each
// digit's value is its low four bits, plus 9 for a letter (bit 6 set); then the
// nibbles are gathered pairwise.
uint32_t hexValue(const char* digits) {
  uint64_t v;
  std::memcpy(&v, digits, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  v = (v & 0x0F0F0F0F0F0F0F0FULL) + ((v >> 6) & 0x0101010101010101ULL) * 9;
  v = (v | (v >> 4)) & 0x00FF00FF00FF00FFULL;
  v = (v | (v >> 8)) & 0x0000FFFF0000FFFFULL;
  v = (v | (v >> 16)) & 0xFFFFFFFFULL;
  return static_cast<uint32_t>(v);
}

}  // namespace

uint64_t Track::Key() const {
  if (rec_ == emptyRecord()) return 0;
  return (uint64_t{hexValue(rec_->id)} << 32) | hexValue(rec_->id + 8);
}

const StoreHeader* Track::store() const { return headerOf(rec_); }

std::optional<std::string_view> Track::nativeRel() const {
  const uint8_t flags = rec_->flags;
  if (flags & kWholePath) return std::nullopt;
  return flags & kTail ? extras(1) : Rel();
}

bool Track::storeBelow(const StoreHeader* store, const TrackFolder& folder) {
  const std::string_view prefix(reinterpret_cast<const char*>(store) + store->prefix, store->prefixLen);
  return store->separator == folder.separator() && prefix == folder.prefix();
}
uint32_t Track::indexInStore() const { return rec_->index; }

StoreTexts StoreTexts::of(const StoreHeader* store) {
  StoreTexts t;
  t.base = reinterpret_cast<const char*>(store);
  t.count = store->count;
  t.records = reinterpret_cast<const TrackRecord*>(t.base + sizeof(StoreHeader));
  if (store->names != 0) {
    t.names = {t.base + store->names, store->namesEnd - store->names};
    t.folders = {t.base + store->folders, store->foldersEnd - store->folders};
    t.folderCount = store->folderCount;
    t.folderSpans = reinterpret_cast<const StoreTexts::FolderSpan*>(t.base + store->folderStart);
  }
  return t;
}

uint32_t StoreTexts::formOffset(uint32_t i) const { return records[i].form; }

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

std::optional<uint8_t> mediaTypeIndex(std::string_view ext) {
  const auto mime = mediaType(ext);
  if (!mime) return std::nullopt;
  return mimeIndex(*mime);
}

std::string_view mediaTypeName(uint8_t index) { return index < kMimes.size() ? kMimes[index] : ""; }

std::string trackID(std::string_view rel) {
  std::string id(16, '0');
  writeID(sha1(rel), id.data());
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
