#include "pc-library/subsonic/browse.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <unordered_map>
#include <utility>

#include "pc-library/library/digest.h"
#include "pc-library/library/text.h"

namespace lyravale::subsonic {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The first 8 bytes of SHA-1(text) as a number, big-endian, as track keys are.
uint64_t digestKey(std::string_view text) {
  const library::Sha1Digest d = library::sha1(text);
  uint64_t key = 0;
  // The shift binds tighter than the or, so each round moves the earlier bytes up and puts the
  // next one lowest; d[0] ends in the top 8 bits.
  for (int i = 0; i < 8; ++i) key = key << 8 | d[i];
  return key;
}

std::string idOf(std::string_view prefix, uint64_t key) {
  std::string id(prefix);
  // Goes from the top four bits down and keeps leading zeros, because keyOf accepts exactly 16
  // digits: 0x1f becomes fourteen zeros and "1f".
  for (int shift = 60; shift >= 0; shift -= 4) id.push_back(kHex[(key >> shift) & 15]);
  return id;
}

// The text hashed for an album. Joined without a separator, ("ab", "c") and ("a", "bc") would both
// be "abc" and share an ID.
std::string albumText(std::string_view artist, std::string_view album) {
  std::string text(artist);
  text.push_back('\0');  // no name holds a NUL, so the pair reads back one way only
  text.append(album);
  return text;
}

// The number behind an ID "<prefix><16 lower-case hexadecimal digits>".
std::optional<uint64_t> keyOf(std::string_view id, std::string_view prefix) {
  // With the length fixed here, the loop reads exactly 16 digits, which fill 64 bits without
  // overflow. A bare track ID is three characters short and fails.
  if (id.size() != prefix.size() + 16 || !id.starts_with(prefix)) return std::nullopt;
  uint64_t key = 0;
  for (char c : id.substr(prefix.size())) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    key = key << 4 | static_cast<uint64_t>(v);
  }
  return key;
}

template <typename T>
const T* lookup(const std::vector<uint32_t>& byKey, const std::vector<T>& items, std::optional<uint64_t> key) {
  if (!key) return nullptr;
  auto it = std::lower_bound(byKey.begin(), byKey.end(), *key,
                             [&](uint32_t pos, uint64_t k) { return items[pos].key < k; });
  if (it == byKey.end() || items[*it].key != *key) return nullptr;
  return &items[*it];
}

// Positions 0 ... items.size() - 1 ascending by the items' keys.
template <typename T>
std::vector<uint32_t> positionsByKey(const std::vector<T>& items) {
  std::vector<uint32_t> byKey(items.size());
  std::iota(byKey.begin(), byKey.end(), 0);
  std::sort(byKey.begin(), byKey.end(), [&](uint32_t x, uint32_t y) {
    return items[x].key != items[y].key ? items[x].key < items[y].key : x < y;
  });
  return byKey;
}

// The first character of a name that does not begin with ASCII.
std::string_view firstCharacter(std::string_view name) {
  // UTF-8 continuation bytes look like 10xxxxxx, which the mask tests: C3 89 gives two bytes. The
  // limit of 4, the longest sequence, also bounds malformed text.
  std::size_t len = 1;
  while (len < name.size() && len < 4 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) ++len;
  return name.substr(0, len);
}

// The initial under which an artist is indexed: an ASCII letter in upper case,
// "#" for other ASCII, else the first character lower-cased, so that its two
// cases share one initial (shown as the first artist of it writes it).
std::string initialKey(std::string_view name) {
  // The name must not be empty, as its first byte is read unchecked. Unsigned, bytes from 0x80 up
  // fail the "other ASCII" test instead of passing as negative numbers.
  const unsigned char c = static_cast<unsigned char>(name[0]);
  if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
  if (c >= 'A' && c <= 'Z') return std::string(1, static_cast<char>(c));
  if (c < 0x80) return "#";
  return library::lowerText(firstCharacter(name));
}

struct AlbumKey {
  uint32_t artist;
  std::string_view album;
  bool operator==(const AlbumKey&) const = default;
};

struct AlbumKeyHash {
  std::size_t operator()(const AlbumKey& k) const {
    // The artist is mixed in so that equal album names under many artists, the empty one above
    // all, do not pile up on one hash.
    return std::hash<std::string_view>{}(k.album) * 31 + k.artist;
  }
};

std::string_view folderOfRel(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// The picture file for the album of the track at `rel`: its folder's, else, for
// a disc folder, the parent's; `folder` is the folder the file stands for.
struct CoverFile {
  const media::FolderCover* file = nullptr;
  std::string_view folder;
};

CoverFile coverFileOf(std::string_view rel, const media::MediaTable& media) {
  std::string_view folder = folderOfRel(rel);
  const media::FolderCover* file = media.cover(folder);
  if (file == nullptr && !folder.empty()) {
    const std::size_t slash = folder.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
    if (media::isDiscFolder(last)) {
      folder = slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash);
      file = media.cover(folder);
    }
  }
  return {file, folder};
}

// The cover of the album whose first song is track `pos`: a picture file in its
// folder, or in the parent of a disc folder, else the picture embedded in the song.
std::optional<BrowseCover> coverOf(const library::Track& t, uint32_t pos, const media::MediaRef& m,
                                   const media::MediaTable& media) {
  const std::string_view rel = t.Rel();
  const CoverFile found = coverFileOf(rel, media);
  BrowseCover cover;
  cover.track = pos;
  // The parts joined by NUL characters, so that no two lists of parts give the
  // same text (a size of 12 and a time of 345 against 123 and 45).
  std::string source;
  const auto part = [&source](std::string_view text) { source.append(text).push_back('\0'); };
  if (found.file != nullptr) {
    part("file");
    source.append(found.folder).append("/");
    part(found.file->name);
    part(std::to_string(found.file->stat.size));
    part(std::to_string(found.file->stat.modifiedNs));
  } else if (m.read() && m->hasPicture) {
    cover.embedded = true;
    part("embedded");
    part(rel);
    part(std::to_string(m->stat.size));
    part(std::to_string(m->stat.modifiedNs));
    part(std::to_string(m->pictureBytes));
  } else {
    return std::nullopt;
  }
  cover.key = digestKey(source);
  return cover;
}

}  // namespace

BrowseID::BrowseID(std::string_view prefix, uint64_t key) {
  std::copy_n(prefix.data(), 3, text_);
  for (int i = 0; i < 16; ++i) text_[3 + i] = kHex[(key >> (60 - 4 * i)) & 15];
}

std::string coverArtID(uint64_t key) { return idOf("co-", key); }

const BrowseGenre* Browse::genre(std::string_view name) const {
  auto it = std::lower_bound(genres.begin(), genres.end(), name,
                             [](const BrowseGenre& g, std::string_view n) { return g.Name < n; });
  return it != genres.end() && it->Name == name ? &*it : nullptr;
}

const BrowseCover* Browse::cover(uint64_t key) const {
  auto it = std::lower_bound(covers.begin(), covers.end(), key,
                             [](const BrowseCover& c, uint64_t k) { return c.key < k; });
  return it != covers.end() && it->key == key ? &*it : nullptr;
}

const BrowseCover* Browse::cover(std::string_view id) const {
  const std::optional<uint64_t> key = keyOf(id, "co-");
  return key ? cover(*key) : nullptr;
}

std::optional<std::string> coverPath(const BrowseCover& cover, const library::Snapshot& snapshot,
                                     const media::MediaTable& media) {
  if (cover.track >= snapshot.tracks.size()) return std::nullopt;
  const library::Track& t = snapshot.tracks[cover.track];
  std::string path = t.Path();
  if (cover.embedded) return path;
  const std::string_view rel = t.Rel();
  const CoverFile found = coverFileOf(rel, media);
  if (found.file == nullptr) return std::nullopt;
  // The folder's full path with its separator at the end: the track's path, which
  // ends with its Rel, cut after the folder.
  path.resize(path.size() - rel.size() + (found.folder.empty() ? 0 : found.folder.size() + 1));
  return path + found.file->name;
}

std::string artistID(std::string_view artist) { return idOf("ar-", digestKey(artist)); }

std::string albumID(std::string_view artist, std::string_view album) {
  return idOf("al-", digestKey(albumText(artist, album)));
}

const BrowseArtist* Browse::artist(std::string_view id) const {
  return lookup(artistsByKey, artists, keyOf(id, "ar-"));
}

const BrowseAlbum* Browse::album(std::string_view id) const { return lookup(albumsByKey, albums, keyOf(id, "al-")); }

std::shared_ptr<const Browse> buildBrowse(const library::Snapshot& snapshot, const media::MediaTable* media,
                                          bool byTags, const Browse* folders) {
  const auto& tracks = snapshot.tracks;
  auto browse = std::make_shared<Browse>();
  browse->byTags = byTags && media != nullptr;
  std::vector<media::MediaRef> refs;
  if (media != nullptr && media->size() > 0) {
    refs.resize(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) refs[i] = media->find(tracks[i].Key());
  }
  // The names that group track i: by tags its album artist (else artist) and
  // album, where the file was read; the path's otherwise.
  auto artistOf = [&](std::size_t i) -> std::string_view {
    if (browse->byTags && !refs.empty() && refs[i].read()) {
      return refs[i].albumArtist().empty() ? refs[i].artist() : refs[i].albumArtist();
    }
    return tracks[i].Artist();
  };
  auto albumOf = [&](std::size_t i) -> std::string_view {
    if (browse->byTags && !refs.empty() && refs[i].read()) return refs[i].album();
    return tracks[i].Album();
  };
  browse->builtAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

  // Distinct artists and albums in the order the index first shows them. The
  // views point into the snapshot's tracks, which outlive this function.
  std::vector<std::string_view> artistNames;
  std::vector<AlbumKey> albumKeys;
  std::vector<uint32_t> trackAlbum(tracks.size());
  {
    std::unordered_map<std::string_view, uint32_t> artistAt;
    std::unordered_map<AlbumKey, uint32_t, AlbumKeyHash> albumAt;
    std::string_view lastArtist, lastAlbum;
    uint32_t lastAlbumIndex = 0;
    bool haveLast = false;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      std::string_view artist = artistOf(i);
      const std::string_view album = albumOf(i);
      // A tag of blanks names no artist; the browse tables need a name.
      if (artist.empty()) artist = tracks[i].Artist();
      // Tracks of one album mostly stand together in Rel order.
      if (haveLast && artist == lastArtist && album == lastAlbum) {
        trackAlbum[i] = lastAlbumIndex;
        continue;
      }
      auto [a, newArtist] = artistAt.try_emplace(artist, static_cast<uint32_t>(artistNames.size()));
      if (newArtist) artistNames.push_back(artist);
      auto [b, newAlbum] = albumAt.try_emplace(AlbumKey{a->second, album}, static_cast<uint32_t>(albumKeys.size()));
      if (newAlbum) albumKeys.push_back(AlbumKey{a->second, album});
      trackAlbum[i] = b->second;
      lastArtist = artist;
      lastAlbum = album;
      lastAlbumIndex = b->second;
      haveLast = true;
    }
  }

  // Artists in their final order.
  std::vector<std::string> artistLower(artistNames.size());
  for (std::size_t i = 0; i < artistNames.size(); ++i) artistLower[i] = library::lowerText(artistNames[i]);
  std::vector<uint32_t> artistOrder(artistNames.size());
  std::iota(artistOrder.begin(), artistOrder.end(), 0);
  std::sort(artistOrder.begin(), artistOrder.end(), [&](uint32_t x, uint32_t y) {
    if (artistLower[x] != artistLower[y]) return artistLower[x] < artistLower[y];
    return artistNames[x] < artistNames[y];
  });
  std::vector<uint32_t> artistPos(artistNames.size());
  for (uint32_t pos = 0; pos < artistOrder.size(); ++pos) artistPos[artistOrder[pos]] = pos;

  // Albums grouped by artist position, then by name.
  std::vector<std::string> albumName(albumKeys.size());
  std::vector<std::string> albumLower(albumKeys.size());
  for (std::size_t i = 0; i < albumKeys.size(); ++i) {
    albumName[i] = albumKeys[i].album.empty() ? std::string(kNoAlbum) : std::string(albumKeys[i].album);
    albumLower[i] = library::lowerText(albumName[i]);
  }
  std::vector<uint32_t> albumOrder(albumKeys.size());
  std::iota(albumOrder.begin(), albumOrder.end(), 0);
  std::sort(albumOrder.begin(), albumOrder.end(), [&](uint32_t x, uint32_t y) {
    const uint32_t ax = artistPos[albumKeys[x].artist], ay = artistPos[albumKeys[y].artist];
    if (ax != ay) return ax < ay;
    if (albumLower[x] != albumLower[y]) return albumLower[x] < albumLower[y];
    return albumKeys[x].album < albumKeys[y].album;
  });
  std::vector<uint32_t> albumPos(albumKeys.size());
  for (uint32_t pos = 0; pos < albumOrder.size(); ++pos) albumPos[albumOrder[pos]] = pos;

  // The names and their lower-case forms (where they differ) in one block.
  std::size_t textSize = 0;
  for (std::size_t i = 0; i < artistNames.size(); ++i) {
    textSize += artistNames[i].size() + (artistLower[i] != artistNames[i] ? artistLower[i].size() : 0);
  }
  for (std::size_t i = 0; i < albumName.size(); ++i) {
    textSize += albumName[i].size() + (albumLower[i] != albumName[i] ? albumLower[i].size() : 0);
  }
  browse->texts = std::make_unique<char[]>(textSize);
  char* out = browse->texts.get();
  auto place = [&](std::string_view name, std::string_view lower, const char*& text, uint32_t& nameSize,
                   uint32_t& lowerSize) {
    text = out;
    nameSize = static_cast<uint32_t>(name.size());
    out = std::copy(name.begin(), name.end(), out);
    if (lower == name) return;
    lowerSize = static_cast<uint32_t>(lower.size());
    out = std::copy(lower.begin(), lower.end(), out);
  };

  browse->artists.resize(artistNames.size());
  for (uint32_t pos = 0; pos < artistOrder.size(); ++pos) {
    BrowseArtist& a = browse->artists[pos];
    const uint32_t from = artistOrder[pos];
    place(artistNames[from], artistLower[from], a.text, a.nameSize, a.lowerSize);
    a.key = digestKey(artistNames[from]);
  }
  browse->albums.resize(albumKeys.size());
  for (uint32_t pos = 0; pos < albumOrder.size(); ++pos) {
    BrowseAlbum& al = browse->albums[pos];
    const uint32_t from = albumOrder[pos];
    place(albumName[from], albumLower[from], al.text, al.nameSize, al.lowerSize);
    al.artist = artistPos[albumKeys[from].artist];
    al.key = digestKey(albumText(artistNames[albumKeys[from].artist], albumKeys[from].album));
    BrowseArtist& owner = browse->artists[al.artist];
    if (owner.albumCount == 0) owner.firstAlbum = pos;
    ++owner.albumCount;
  }
  browse->artistsByKey = positionsByKey(browse->artists);
  browse->albumsByKey = positionsByKey(browse->albums);

  // Songs grouped by album: a counting sort keeps each group in index order.
  std::vector<uint32_t> albumOfTrack(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const uint32_t pos = albumPos[trackAlbum[i]];
    albumOfTrack[i] = pos;
    ++browse->albums[pos].songCount;
  }
  uint32_t next = 0;
  for (BrowseAlbum& al : browse->albums) {
    al.firstSong = next;
    next += al.songCount;
  }
  std::vector<uint32_t> songs(tracks.size());
  std::vector<uint32_t> fill(browse->albums.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const uint32_t pos = albumOfTrack[i];
    songs[browse->albums[pos].firstSong + fill[pos]++] = static_cast<uint32_t>(i);
  }

  if (!refs.empty()) {
    // By tags an album plays by disc, then track, then path (index order).
    if (browse->byTags) {
      for (BrowseAlbum& al : browse->albums) {
        auto first = songs.begin() + al.firstSong;
        // A song without a disc number is on the first disc.
        auto discOf = [&](uint32_t pos) { return refs[pos].read() ? std::max<int>(refs[pos]->disc, 1) : 1; };
        std::stable_sort(first, first + al.songCount, [&](uint32_t x, uint32_t y) {
          const auto dx = discOf(x), dy = discOf(y);
          if (dx != dy) return dx < dy;
          const auto tx = refs[x].read() ? refs[x]->track : 0, ty = refs[y].read() ? refs[y]->track : 0;
          return tx < ty;
        });
      }
    }
    for (BrowseAlbum& al : browse->albums) {
      for (uint32_t k = 0; k < al.songCount; ++k) {
        const media::MediaRef& m = refs[songs[al.firstSong + k]];
        if (!m) continue;
        al.newestNs = std::max(al.newestNs, m->stat.modifiedNs);
        if (!m.read()) continue;
        al.durationMs += m->durationMs;
        if (al.year == 0) al.year = m->year;
        if (al.genre.empty()) al.genre = m.firstGenre();
      }
      if (al.songCount == 0) continue;
      // The picture file of the first song's folder, else the picture embedded in
      // the first song that has one (an album whose first track carries none may
      // have it in a later one).
      uint32_t first = songs[al.firstSong];
      const std::string_view folder = folderOfRel(tracks[first].Rel());
      for (uint32_t k = 0; k < al.songCount; ++k) {
        const uint32_t pos = songs[al.firstSong + k];
        if (folderOfRel(tracks[pos].Rel()) != folder) continue;
        if (refs[pos].read() && refs[pos]->hasPicture) {
          first = pos;
          break;
        }
      }
      if (std::optional<BrowseCover> cover = coverOf(tracks[first], first, refs[first], *media)) {
        al.coverKey = cover->key;
        al.hasCover = true;
        browse->covers.push_back(*cover);
      }
    }
    for (BrowseArtist& ar : browse->artists) {
      for (uint32_t k = 0; k < ar.albumCount && !ar.hasCover; ++k) {
        const BrowseAlbum& al = browse->albums[ar.firstAlbum + k];
        ar.coverKey = al.coverKey;
        ar.hasCover = al.hasCover;
      }
    }
    std::sort(browse->covers.begin(), browse->covers.end(),
              [](const BrowseCover& a, const BrowseCover& b) { return a.key < b.key; });
    browse->covers.erase(std::unique(browse->covers.begin(), browse->covers.end(),
                                     [](const BrowseCover& a, const BrowseCover& b) { return a.key == b.key; }),
                         browse->covers.end());
    browse->covers.shrink_to_fit();

    if (browse->byTags) {
      std::map<std::string_view, uint32_t> genreAt;
      std::set<std::pair<uint32_t, uint32_t>> genreAlbums;
      for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (!refs[i].read()) continue;
        refs[i].forEachGenre([&](std::string_view name) {
          if (name.empty()) return;
          auto [it, fresh] = genreAt.try_emplace(name, static_cast<uint32_t>(browse->genres.size()));
          if (fresh) browse->genres.push_back(BrowseGenre{std::string(name), 0, {}});
          BrowseGenre& g = browse->genres[it->second];
          if (g.songs.empty() || g.songs.back() != i) g.songs.push_back(static_cast<uint32_t>(i));
          if (genreAlbums.emplace(it->second, albumOfTrack[i]).second) ++g.albumCount;
        });
      }
      std::sort(browse->genres.begin(), browse->genres.end(),
                [](const BrowseGenre& a, const BrowseGenre& b) { return a.Name < b.Name; });
      // The lists grew by doubling; a large genre would keep up to half its size spare.
      for (BrowseGenre& g : browse->genres) g.songs.shrink_to_fit();
    }
  }

  browse->songs = folders != nullptr && folders->songs == songs ? folders->songs : PositionList(std::move(songs));
  browse->albumOfTrack = folders != nullptr && folders->albumOfTrack == albumOfTrack
                             ? folders->albumOfTrack
                             : PositionList(std::move(albumOfTrack));

  browse->albumsByName.resize(browse->albums.size());
  std::iota(browse->albumsByName.begin(), browse->albumsByName.end(), 0);
  std::stable_sort(browse->albumsByName.begin(), browse->albumsByName.end(), [&](uint32_t x, uint32_t y) {
    return browse->albums[x].Lower() < browse->albums[y].Lower();
  });

  // Initials: "#" first, then in byte order of the initial; artists keep their order.
  std::vector<std::pair<std::string, uint32_t>> initials;
  initials.reserve(browse->artists.size());
  for (uint32_t pos = 0; pos < browse->artists.size(); ++pos) {
    initials.emplace_back(initialKey(browse->artists[pos].Name()), pos);
  }
  std::stable_sort(initials.begin(), initials.end(), [](const auto& x, const auto& y) {
    const bool xh = x.first == "#", yh = y.first == "#";
    if (xh != yh) return xh;
    return x.first < y.first;
  });
  std::string key;
  for (const auto& [name, pos] : initials) {
    if (browse->indexes.empty() || key != name) {
      key = name;
      const std::string_view first = browse->artists[pos].Name();
      const bool ascii = static_cast<unsigned char>(first[0]) < 0x80;
      browse->indexes.push_back(BrowseIndex{ascii ? name : std::string(firstCharacter(first)), {}});
    }
    browse->indexes.back().artists.push_back(pos);
  }
  return browse;
}

BrowseView BrowseCache::build(std::shared_ptr<const library::Snapshot> snapshot,
                              std::shared_ptr<const media::MediaTable> media) {
  BrowseView v;
  v.media = media != nullptr ? std::move(media) : std::make_shared<const media::MediaTable>();
  v.browse = buildBrowse(*snapshot, v.media.get(), false);
  v.tags = v.media->readCount() == 0 ? v.browse : buildBrowse(*snapshot, v.media.get(), true, v.browse.get());
  v.snapshot = std::move(snapshot);
  return v;
}

BrowseView BrowseCache::get(const library::Library& lib, const media::MediaPass* pass) {
  std::shared_ptr<const library::Snapshot> snapshot = lib.current();
  std::lock_guard<std::mutex> hold(mu_);
  if (view_.browse == nullptr || snapshot_.lock() != snapshot) {
    view_ = build(snapshot, pass != nullptr ? pass->current() : nullptr);
    view_.snapshot.reset();
    snapshot_ = snapshot;
  }
  BrowseView out = view_;
  out.snapshot = std::move(snapshot);
  return out;
}

void BrowseCache::refresh(const library::Library& lib, const media::MediaPass* pass) {
  std::lock_guard<std::mutex> one(buildMu_);
  std::shared_ptr<const library::Snapshot> snapshot = lib.current();
  BrowseView fresh = build(snapshot, pass != nullptr ? pass->current() : nullptr);
  fresh.snapshot.reset();
  std::lock_guard<std::mutex> hold(mu_);
  // A request may have built tables for a newer index meanwhile; those stay.
  const std::shared_ptr<const library::Snapshot> cached = snapshot_.lock();
  if (cached != nullptr && cached != snapshot && lib.current() != snapshot) return;
  view_ = std::move(fresh);
  snapshot_ = snapshot;
}

}  // namespace lyravale::subsonic
