#include "pc-library/subsonic/song_identity.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <unordered_set>

#include "pc-library/library/digest.h"
#include "pc-library/library/pages.h"
#include "pc-library/library/track.h"
#include "pc-library/media/files.h"
#include "pc-library/web/file.h"

namespace lyravale::subsonic {

namespace {

std::string lowerExt(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1));
  for (char& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return ext;
}

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t le32(const unsigned char* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// Reads exactly `n` bytes at `offset`, or fails.
bool readExactly(const ReadAt& read, int64_t offset, unsigned char* out, std::size_t n) {
  if (offset < 0) return false;
  const std::optional<std::size_t> got = read(offset, reinterpret_cast<char*>(out), n);
  return got && *got == n;
}

// Skips an ID3v2 tag at `pos`, when there is one.
int64_t pastId3v2(const ReadAt& read, int64_t pos, int64_t size) {
  unsigned char h[10];
  if (pos + 10 > size || !readExactly(read, pos, h, 10)) return pos;
  if (std::memcmp(h, "ID3", 3) != 0 || (h[6] | h[7] | h[8] | h[9]) & 0x80) return pos;
  const int64_t body = (int64_t{h[6]} << 21) | (int64_t{h[7]} << 14) | (int64_t{h[8]} << 7) | h[9];
  const int64_t end = pos + 10 + body + ((h[5] & 0x10) != 0 ? 10 : 0);
  return end <= size ? end : pos;
}

// The end of the audio before ID3v1 and APEv2 tags at the end of the file.
int64_t beforeEndTags(const ReadAt& read, int64_t start, int64_t end) {
  for (int rounds = 0; rounds < 3; ++rounds) {
    unsigned char t[32];
    if (end - 128 >= start && readExactly(read, end - 128, t, 3) && std::memcmp(t, "TAG", 3) == 0) {
      end -= 128;
      continue;
    }
    if (end - 32 >= start && readExactly(read, end - 32, t, 32) && std::memcmp(t, "APETAGEX", 8) == 0) {
      const int64_t tag = le32(t + 12) + ((le32(t + 20) & 0x80000000u) != 0 ? 32 : 0);
      if (tag <= 0 || end - tag < start) break;
      end -= tag;
      continue;
    }
    break;
  }
  return end;
}

std::optional<AudioSpan> flacSpan(const ReadAt& read, int64_t pos, int64_t size) {
  unsigned char h[4];
  if (!readExactly(read, pos, h, 4) || std::memcmp(h, "fLaC", 4) != 0) return std::nullopt;
  pos += 4;
  for (int blocks = 0; blocks < 100000; ++blocks) {
    if (!readExactly(read, pos, h, 4)) return std::nullopt;
    const int64_t len = (int64_t{h[1]} << 16) | (int64_t{h[2]} << 8) | h[3];
    pos += 4 + len;
    if (pos > size) return std::nullopt;
    if ((h[0] & 0x80) != 0) return AudioSpan{pos, beforeEndTags(read, pos, size) - pos};
  }
  return std::nullopt;
}

std::optional<AudioSpan> mp4Span(const ReadAt& read, int64_t size) {
  int64_t pos = 0;
  for (int atoms = 0; atoms < 10000 && pos + 8 <= size; ++atoms) {
    unsigned char h[16];
    if (!readExactly(read, pos, h, 8)) return std::nullopt;
    int64_t len = be32(h), head = 8;
    if (len == 1) {
      if (!readExactly(read, pos + 8, h + 8, 8)) return std::nullopt;
      len = (int64_t{be32(h + 8)} << 32) | be32(h + 12);
      head = 16;
    } else if (len == 0) {
      len = size - pos;
    }
    if (len < head || pos + len > size) return std::nullopt;
    if (std::memcmp(h + 4, "mdat", 4) == 0) return AudioSpan{pos + head, len - head};
    pos += len;
  }
  return std::nullopt;
}

std::optional<AudioSpan> wavSpan(const ReadAt& read, int64_t size) {
  unsigned char h[12];
  if (!readExactly(read, 0, h, 12) || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  int64_t pos = 12;
  for (int chunks = 0; chunks < 10000 && pos + 8 <= size; ++chunks) {
    if (!readExactly(read, pos, h, 8)) return std::nullopt;
    const int64_t len = le32(h + 4);
    if (std::memcmp(h, "data", 4) == 0) return AudioSpan{pos + 8, std::min(len, size - pos - 8)};
    pos += 8 + len + (len & 1);
  }
  return std::nullopt;
}

// One Ogg page's header: where its body starts, how long it is, and the sizes
// of the packet pieces (lacing values) in it.
struct OggPage {
  uint32_t serial = 0;
  int64_t body = 0, bodyBytes = 0;
  std::vector<uint8_t> lacing;
};

std::optional<OggPage> oggPageAt(const ReadAt& read, int64_t pos, int64_t size) {
  unsigned char h[27];
  if (pos + 27 > size || !readExactly(read, pos, h, 27)) return std::nullopt;
  if (std::memcmp(h, "OggS", 4) != 0 || h[4] != 0) return std::nullopt;
  OggPage page;
  page.serial = le32(h + 14);
  page.lacing.resize(h[26]);
  if (!page.lacing.empty() && !readExactly(read, pos + 27, page.lacing.data(), page.lacing.size())) {
    return std::nullopt;
  }
  page.body = pos + 27 + static_cast<int64_t>(page.lacing.size());
  for (uint8_t l : page.lacing) page.bodyBytes += l;
  if (page.body + page.bodyBytes > size) return std::nullopt;
  return page;
}

// How many header packets the stream whose first packet starts with `head` has
// (Vorbis, Opus, FLAC, Speex); 0 for a codec not known here.
int oggHeaderPackets(const unsigned char* head, std::size_t n) {
  auto is = [&](const char* magic, std::size_t len) { return n >= len && std::memcmp(head, magic, len) == 0; };
  if (is("\x01vorbis", 7)) return 3;
  if (is("OpusHead", 8)) return 2;
  // FLAC's mapping counts the metadata packets that follow its first one.
  if (is("\x7f" "FLAC", 5) && n >= 9) {
    const int more = (head[7] << 8) | head[8];
    return more == 0 ? 0 : 1 + more;
  }
  if (is("Speex   ", 8) && n >= 72) return 2 + static_cast<int>(std::min<uint32_t>(le32(head + 68), 64));
  return 0;
}

// The pages of an Ogg file after its header packets: from the page that follows
// the one where the last header packet ends to the end of the file. Nullopt when
// the file is not such a stream (another codec, streams interleaved, a header
// that does not end its page).
std::optional<AudioSpan> oggSpan(const ReadAt& read, int64_t size) {
  int64_t pos = 0;
  uint32_t serial = 0;
  int headers = 0, packets = 0;
  for (int pages = 0; pages < 4096; ++pages) {
    const std::optional<OggPage> page = oggPageAt(read, pos, size);
    if (!page) return std::nullopt;
    if (pages == 0) {
      serial = page->serial;
      unsigned char head[80] = {};
      const std::size_t n = static_cast<std::size_t>(std::min<int64_t>(page->bodyBytes, sizeof head));
      if (!readExactly(read, page->body, head, n)) return std::nullopt;
      headers = oggHeaderPackets(head, n);
      if (headers == 0) return std::nullopt;
    } else if (page->serial != serial) {
      return std::nullopt;
    }
    for (uint8_t l : page->lacing) {
      if (packets == headers) return std::nullopt;  // audio in the last header page
      if (l < 255) ++packets;
    }
    pos = page->body + page->bodyBytes;
    if (packets == headers) return AudioSpan{pos, size - pos, true};
  }
  return std::nullopt;
}

// Up to `want` bytes of the bodies of the Ogg pages from `pos` on, page headers
// left out.
std::optional<std::string> oggBodies(const ReadAt& read, int64_t pos, int64_t size, std::size_t want) {
  std::string out;
  while (out.size() < want && pos < size) {
    const std::optional<OggPage> page = oggPageAt(read, pos, size);
    if (!page) return std::nullopt;
    const std::size_t n = std::min(static_cast<std::size_t>(page->bodyBytes), want - out.size());
    const std::size_t at = out.size();
    out.resize(at + n);
    if (n != 0 && !readExactly(read, page->body, reinterpret_cast<unsigned char*>(out.data() + at), n)) {
      return std::nullopt;
    }
    pos = page->body + page->bodyBytes;
  }
  return out;
}

std::optional<store::SongPrint> printOf(const web::OpenFile& file, std::string_view name, int64_t size,
                                        std::optional<AudioSpan>& span, bool digest) {
  const ReadAt read = [&](int64_t offset, char* out, std::size_t n) { return file.readAt(offset, out, n); };
  if (!span) span = audioSpan(name, size, read);
  if (!span) return std::nullopt;
  store::SongPrint p;
  p.bytes = span->bytes;
  if (!digest) return p;
  std::string data;
  if (span->oggPages) {
    std::optional<std::string> bodies = oggBodies(read, span->offset, span->offset + span->bytes, kPrintBytes);
    if (!bodies) return std::nullopt;
    data = std::move(*bodies);
  } else {
    data.assign(static_cast<std::size_t>(std::min<int64_t>(span->bytes, kPrintBytes)), '\0');
    const std::optional<std::size_t> got = file.readAt(span->offset, data.data(), data.size());
    if (!got || *got != data.size()) return std::nullopt;
  }
  const library::Sha1Digest d = library::sha1(data);
  for (int i = 0; i < 8; ++i) p.digest = (p.digest << 8) | d[static_cast<std::size_t>(i)];
  return p;
}

struct PrintHash {
  std::size_t operator()(const store::SongPrint& p) const {
    return std::hash<uint64_t>()(p.digest ^ (static_cast<uint64_t>(p.bytes) * 0x9E3779B97F4A7C15ULL));
  }
};

}  // namespace

std::optional<AudioSpan> audioSpan(std::string_view name, int64_t size, const ReadAt& read) {
  const std::string ext = lowerExt(name);
  if (ext == "m4a" || ext == "mp4" || ext == "m4b" || ext == "alac") return mp4Span(read, size);
  if (ext == "wav") return wavSpan(read, size);
  if (ext == "ogg" || ext == "oga" || ext == "opus" || ext == "spx") {
    if (std::optional<AudioSpan> pages = oggSpan(read, size)) return pages;
    return AudioSpan{0, size};
  }
  const int64_t start = pastId3v2(read, 0, size);
  if (ext == "flac") return flacSpan(read, start, size);
  if (ext == "mp3" || ext == "aac" || ext == "mp2") return AudioSpan{start, beforeEndTags(read, start, size) - start};
  return AudioSpan{0, size};
}

std::optional<store::SongPrint> songPrint(const std::string& path) {
  const std::optional<web::OpenedFile> opened = web::openForReading(path);
  if (!opened || !opened->size) return std::nullopt;
  std::optional<AudioSpan> span;
  return printOf(*opened->file, path, *opened->size, span, true);
}

std::vector<std::pair<uint64_t, uint64_t>> matchMoved(
    const std::vector<std::pair<uint64_t, store::SongPrint>>& missing,
    const std::vector<std::pair<uint64_t, store::SongPrint>>& candidates) {
  std::unordered_map<store::SongPrint, int, PrintHash> missingCount;
  std::unordered_map<store::SongPrint, std::pair<int, uint64_t>, PrintHash> found;
  for (const auto& [key, p] : missing) ++missingCount[p];
  for (const auto& [key, p] : candidates) {
    auto& f = found[p];
    ++f.first;
    f.second = key;
  }
  std::vector<std::pair<uint64_t, uint64_t>> moves;
  for (const auto& [key, p] : missing) {
    if (missingCount[p] != 1) continue;
    const auto it = found.find(p);
    if (it != found.end() && it->second.first == 1) moves.emplace_back(key, it->second.second);
  }
  return moves;
}

std::vector<std::pair<store::ItemKey, store::ItemKey>> movedItems(
    const BrowseView& v, store::Kind kind, const std::vector<std::pair<uint64_t, store::Store::Anchor>>& missing) {
  std::vector<std::pair<store::ItemKey, store::ItemKey>> moves;
  for (const auto& [key, anchor] : missing) {
    const library::Track* t = v.snapshot->find(store::itemID({store::Kind::kSong, anchor.song}));
    if (t == nullptr) continue;  // the anchor went too: nothing to follow
    const Browse& b = anchor.folders ? *v.browse : *v.tags;
    const auto pos = static_cast<uint32_t>(t - v.snapshot->tracks.data());
    const BrowseAlbum& album = b.albums[b.albumOfTrack[pos]];
    const uint64_t now = kind == store::Kind::kAlbum ? album.key : b.artists[album.artist].key;
    if (now != key) moves.push_back({{kind, key}, {kind, now}});
  }
  return moves;
}

Relinker::Relinker(store::Store& store, const library::Library& lib, std::function<BrowseView()> tables)
    : store_(store), lib_(lib), tables_(std::move(tables)), thread_([this] { loop(); }) {}

void Relinker::followItems() {
  if (!tables_) return;
  const auto albums = store_.markedItems(store::Kind::kAlbum);
  const auto artists = store_.markedItems(store::Kind::kArtist);
  // Without marked albums or artists the tables are not asked for: on this
  // thread's low priority their first build would hold up requests that wait for it.
  if (albums.empty() && artists.empty()) return;
  const BrowseView v = tables_();
  if (!v.browse || !v.tags) return;
  std::vector<std::pair<store::ItemKey, store::Store::Anchor>> anchors;
  std::vector<std::pair<store::ItemKey, store::ItemKey>> moves;
  for (const store::Kind kind : {store::Kind::kAlbum, store::Kind::kArtist}) {
    std::vector<std::pair<uint64_t, store::Store::Anchor>> missing;
    for (const auto& [key, anchor] : kind == store::Kind::kAlbum ? albums : artists) {
      const std::string id = store::itemID({kind, key});
      // Where the ID is now, by tags first (names outlast folders).
      const Browse* in = nullptr;
      uint32_t firstSong = 0;
      for (const Browse* b : {v.tags.get(), v.browse.get()}) {
        if (kind == store::Kind::kAlbum) {
          if (const BrowseAlbum* a = b->album(id); a != nullptr && a->songCount > 0) {
            in = b;
            firstSong = b->songs[a->firstSong];
          }
        } else if (const BrowseArtist* a = b->artist(id); a != nullptr && a->albumCount > 0) {
          const BrowseAlbum& album = b->albums[a->firstAlbum];
          if (album.songCount > 0) {
            in = b;
            firstSong = b->songs[album.firstSong];
          }
        }
        if (in != nullptr) break;
      }
      if (in == nullptr) {
        if (anchor) missing.emplace_back(key, *anchor);
        continue;
      }
      // Kept current: a new anchor when there is none, or when its song went.
      const bool folders = in == v.browse.get() && in != v.tags.get();
      const uint64_t song = v.snapshot->tracks[firstSong].Key();
      const bool stale = anchor && v.snapshot->find(store::itemID({store::Kind::kSong, anchor->song})) == nullptr;
      if (!anchor || stale || anchor->folders != folders) anchors.push_back({{kind, key}, {song, folders}});
    }
    const auto found = movedItems(v, kind, missing);
    moves.insert(moves.end(), found.begin(), found.end());
  }
  // A new anchor song gets its print at once, so that it can be followed.
  std::vector<std::pair<uint64_t, store::SongPrint>> prints;
  for (const auto& [item, anchor] : anchors) {
    if (const library::Track* t = v.snapshot->find(store::itemID({store::Kind::kSong, anchor.song}))) {
      if (const std::optional<store::SongPrint> p = songPrint(t->Path())) prints.emplace_back(anchor.song, *p);
    }
  }
  (void)store_.saveAnchors(anchors);
  (void)store_.savePrints(prints);
  (void)store_.relinkItems(moves);
}

Relinker::~Relinker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Relinker::poke() {
  {
    std::lock_guard lock(mu_);
    poked_ = true;
  }
  wake_.notify_all();
}

void Relinker::loop() {
  library::lowerThreadPriority();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::seconds(2), [&] { return poked_ || stopping_; });
    if (stopping_) break;
    const std::shared_ptr<const library::Snapshot> snapshot = lib_.current();
    const bool fresh = lastSnapshot_.lock() != snapshot;
    if (!poked_ && !fresh) continue;
    poked_ = false;
    lastSnapshot_ = snapshot;
    lock.unlock();
    round();
    lock.lock();
    // At most a round a second, however many writes poke it.
    wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
  }
}

void Relinker::round() {
  std::lock_guard one(roundMu_);
  const std::shared_ptr<const library::Snapshot> snapshot = lib_.current();
  std::unordered_set<uint64_t> named;
  std::vector<std::pair<uint64_t, store::SongPrint>> toSave, missing;
  for (const store::Store::NamedSong& song : store_.songs()) {
    named.insert(song.key);
    const library::Track* t = snapshot->find(store::itemID({store::Kind::kSong, song.key}));
    if (t != nullptr) {
      if (!song.print || song.oldPrint) {
        if (const std::optional<store::SongPrint> p = songPrint(t->Path())) toSave.emplace_back(song.key, *p);
      }
    } else if (song.print) {
      missing.emplace_back(song.key, *song.print);
    }
  }
  // A failed write is tried again in a later round.
  (void)store_.savePrints(toSave);
  if (!missing.empty()) moveSongs(*snapshot, named, missing);
  followItems();
}

void Relinker::moveSongs(const library::Snapshot& snap, const std::unordered_set<uint64_t>& named,
                         const std::vector<std::pair<uint64_t, store::SongPrint>>& missing) {
  const library::Snapshot* snapshot = &snap;

  // Unclaimed songs: first the size of their audio (a few small reads), and the
  // digest only for those whose size matches a missing song's.
  std::unordered_set<int64_t> sizes;
  for (const auto& [key, p] : missing) sizes.insert(p.bytes);
  std::vector<std::pair<uint64_t, store::SongPrint>> candidates;
  std::unordered_map<uint64_t, Seen> seen;
  for (const library::Track& t : snapshot->tracks) {
    const uint64_t key = t.Key();
    if (named.count(key) != 0) continue;
    const std::string path = t.Path();
    const std::optional<media::FileStat> stat = media::statFile(path);
    if (!stat) continue;
    Seen s;
    if (const auto it = seen_.find(key); it != seen_.end() && it->second.size == stat->size &&
                                         it->second.modifiedNs == stat->modifiedNs) {
      s = it->second;
    } else {
      s.size = stat->size;
      s.modifiedNs = stat->modifiedNs;
    }
    const bool wanted = !s.print || sizes.count(s.print->bytes) != 0;
    if (wanted && (!s.print || s.print->digest == 0)) {
      if (const std::optional<web::OpenedFile> opened = web::openForReading(path); opened && opened->size) {
        std::optional<AudioSpan> span;
        // The size alone first; the digest only for a size that some missing song has.
        std::optional<store::SongPrint> p = printOf(*opened->file, path, *opened->size, span, false);
        if (p && sizes.count(p->bytes) != 0) p = printOf(*opened->file, path, *opened->size, span, true);
        s.print = p;
      }
    }
    if (s.print && s.print->digest != 0 && sizes.count(s.print->bytes) != 0) candidates.emplace_back(key, *s.print);
    seen.emplace(key, s);
  }
  seen_ = std::move(seen);
  (void)store_.relink(matchMoved(missing, candidates));
}

}  // namespace lyravale::subsonic
