/*
 * Turns a snapshot's flat track list into sorted artist and album tables that refer to one another
 * by position. buildBrowse numbers artists and albums as it meets them, sorts lists of those
 * numbers, then inverts the lists so that a first-seen number leads to a final position. Artists
 * are settled before albums and albums before songs, because each step needs the positions of the
 * one before. The ID functions hash the same names as the builder; a lookup parses the ID back to
 * its number and searches sorted key pairs. BrowseCache keeps the latest tables and rebuilds them
 * when the installed snapshot is another one.
 */
#include "pc-library/subsonic/browse.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <numeric>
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
const T* lookup(const std::vector<std::pair<uint64_t, uint32_t>>& keys, const std::vector<T>& items,
                std::optional<uint64_t> key) {
  if (!key) return nullptr;
  // The keys must be sorted. Zero is the smallest position, so the search lands on the first pair
  // with this key, or where it would stand. The returned pointer leads into `items` and is good
  // only while they live.
  auto it = std::lower_bound(keys.begin(), keys.end(), std::make_pair(*key, uint32_t{0}));
  if (it == keys.end() || it->first != *key) return nullptr;
  return &items[it->second];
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

}  // namespace

std::string artistID(std::string_view artist) { return idOf("ar-", digestKey(artist)); }

std::string albumID(std::string_view artist, std::string_view album) {
  return idOf("al-", digestKey(albumText(artist, album)));
}

const BrowseArtist* Browse::artist(std::string_view id) const {
  return lookup(artistKeys, artists, keyOf(id, "ar-"));
}

const BrowseAlbum* Browse::album(std::string_view id) const { return lookup(albumKeys, albums, keyOf(id, "al-")); }

std::shared_ptr<const Browse> buildBrowse(const library::Snapshot& snapshot) {
  const auto& tracks = snapshot.tracks;
  auto browse = std::make_shared<Browse>();
  browse->builtAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

  // Distinct artists and albums in the order the index first shows them. The
  // views point into the snapshot's tracks, which outlive this function.
  std::vector<std::string_view> artistNames;
  // Unlike browse->albumKeys, which pairs digests with final positions, this list is indexed by
  // first-seen number.
  std::vector<AlbumKey> albumKeys;
  std::vector<uint32_t> trackAlbum(tracks.size());
  {
    std::unordered_map<std::string_view, uint32_t> artistAt;
    std::unordered_map<AlbumKey, uint32_t, AlbumKeyHash> albumAt;
    std::string_view lastArtist, lastAlbum;
    uint32_t lastAlbumIndex = 0;
    // The last names start out empty, so a first track with both fields empty would match them and
    // be given album 0 before it exists.
    bool haveLast = false;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      const std::string_view artist = tracks[i].Artist();
      const std::string_view album = tracks[i].Album();
      // Tracks of one album mostly stand together in Rel order.
      if (haveLast && artist == lastArtist && album == lastAlbum) {
        trackAlbum[i] = lastAlbumIndex;
        continue;
      }
      // The current size is the next free number. It is used only if the name is new, and the
      // push_back that follows keeps numbers and list in step.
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
    // "ABBA" and "abba" are equal when lower-cased, so the raw bytes decide and "ABBA" comes
    // first. Names are distinct, so no tie is left for the unstable sort.
    if (artistLower[x] != artistLower[y]) return artistLower[x] < artistLower[y];
    return artistNames[x] < artistNames[y];
  });
  // Inverts artistOrder: an order of {2, 0, 1} gives positions {1, 2, 0}, so artist number 2
  // stands at position 0.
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
    // Compares the raw fields: an empty album and one really named kNoAlbum have the same lower
    // text, and the empty one goes first.
    return albumKeys[x].album < albumKeys[y].album;
  });
  std::vector<uint32_t> albumPos(albumKeys.size());
  for (uint32_t pos = 0; pos < albumOrder.size(); ++pos) albumPos[albumOrder[pos]] = pos;

  browse->artists.resize(artistNames.size());
  for (uint32_t pos = 0; pos < artistOrder.size(); ++pos) {
    BrowseArtist& a = browse->artists[pos];
    const uint32_t from = artistOrder[pos];
    a.Name = std::string(artistNames[from]);
    // Moved out, so artistLower is spent after this loop. artistNames stays whole because the
    // album digests below still need it.
    a.Lower = std::move(artistLower[from]);
    const uint64_t key = digestKey(a.Name);
    a.ID = idOf("ar-", key);
    browse->artistKeys.emplace_back(key, pos);
  }
  browse->albums.resize(albumKeys.size());
  for (uint32_t pos = 0; pos < albumOrder.size(); ++pos) {
    BrowseAlbum& al = browse->albums[pos];
    const uint32_t from = albumOrder[pos];
    al.Name = std::move(albumName[from]);
    al.Lower = std::move(albumLower[from]);
    al.artist = artistPos[albumKeys[from].artist];
    // Hashes the raw album field and not the name shown, as albumID does for its callers.
    const uint64_t key = digestKey(albumText(artistNames[albumKeys[from].artist], albumKeys[from].album));
    al.ID = idOf("al-", key);
    browse->albumKeys.emplace_back(key, pos);
    BrowseArtist& owner = browse->artists[al.artist];
    // Albums are visited in final order, grouped by artist, so the first one met starts the range
    // and the count alone extends it.
    if (owner.albumCount == 0) owner.firstAlbum = pos;
    ++owner.albumCount;
  }
  std::sort(browse->artistKeys.begin(), browse->artistKeys.end());
  std::sort(browse->albumKeys.begin(), browse->albumKeys.end());

  // Songs grouped by album: a counting sort keeps each group in index order.
  browse->albumOfTrack.resize(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const uint32_t pos = albumPos[trackAlbum[i]];
    browse->albumOfTrack[i] = pos;
    ++browse->albums[pos].songCount;
  }
  // Running totals turn counts into starts: song counts 2, 1, 3 give firstSong 0, 2, 3.
  uint32_t next = 0;
  for (BrowseAlbum& al : browse->albums) {
    al.firstSong = next;
    next += al.songCount;
  }
  browse->songs.resize(tracks.size());
  // How many songs each album has received so far. Walking the tracks in index order and filling
  // upwards is what keeps a group in that order.
  std::vector<uint32_t> fill(browse->albums.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const uint32_t pos = browse->albumOfTrack[i];
    browse->songs[browse->albums[pos].firstSong + fill[pos]++] = static_cast<uint32_t>(i);
  }

  browse->albumsByName.resize(browse->albums.size());
  std::iota(browse->albumsByName.begin(), browse->albumsByName.end(), 0);
  // The list starts in position order, which is artist order; the stable sort keeps that among
  // albums of equal name.
  std::stable_sort(browse->albumsByName.begin(), browse->albumsByName.end(), [&](uint32_t x, uint32_t y) {
    return browse->albums[x].Lower < browse->albums[y].Lower;
  });

  // Initials: "#" first, then in byte order of the initial; artists keep their order.
  std::vector<std::pair<std::string, uint32_t>> initials;
  initials.reserve(browse->artists.size());
  for (uint32_t pos = 0; pos < browse->artists.size(); ++pos) {
    initials.emplace_back(initialKey(browse->artists[pos].Name), pos);
  }
  std::stable_sort(initials.begin(), initials.end(), [](const auto& x, const auto& y) {
    const bool xh = x.first == "#", yh = y.first == "#";
    if (xh != yh) return xh;
    return x.first < y.first;
  });
  std::string key;
  for (const auto& [name, pos] : initials) {
    // Compares the sorting key and not the name shown: "Élan" and "élan" share the key "é", while
    // their group is shown as "É".
    if (browse->indexes.empty() || key != name) {
      key = name;
      const std::string& first = browse->artists[pos].Name;
      const bool ascii = static_cast<unsigned char>(first[0]) < 0x80;
      browse->indexes.push_back(BrowseIndex{ascii ? name : std::string(firstCharacter(first)), {}});
    }
    browse->indexes.back().artists.push_back(pos);
  }
  return browse;
}

BrowseView BrowseCache::get(const library::Library& lib) {
  // Taken before mu_ is locked. The shared pointer keeps the snapshot alive through the build and
  // then in the returned view.
  std::shared_ptr<const library::Snapshot> snapshot = lib.current();
  std::lock_guard<std::mutex> hold(mu_);
  // A vanished snapshot locks to null and so never equals the installed one, even if a new
  // snapshot reuses its address.
  if (browse_ == nullptr || snapshot_.lock() != snapshot) {
    browse_ = buildBrowse(*snapshot);
    // Set after the build, so if that throws, the old tables stay paired with the old snapshot.
    snapshot_ = snapshot;
  }
  return BrowseView{std::move(snapshot), browse_};
}

}  // namespace lyravale::subsonic
