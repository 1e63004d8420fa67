#include "pc-library/subsonic/compat.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pc-library/library/search.h"
#include "pc-library/library/text.h"
#include "pc-library/library/track.h"
#include "pc-library/media/files.h"
#include "pc-library/media/lyrics.h"
#include "pc-library/media/media.h"
#include "pc-library/media/picture.h"
#include "pc-library/media/scaler.h"
#include "pc-library/subsonic/args.h"
#include "pc-library/subsonic/auth.h"
#include "pc-library/subsonic/civil_date.h"
#include "pc-library/subsonic/filesize.h"
#include "pc-library/subsonic/writer.h"
#include "pc-library/web/delivery.h"
#include "pc-library/web/gate.h"
#include "pc-library/web/random.h"

namespace lyravale::subsonic {
namespace {

using library::Track;

constexpr int64_t kListMax = 500;           // getAlbumList, getRandomSongs
constexpr int64_t kNoMax = INT64_MAX;       // counts cut only by what there is

// ---- What one call works with --------------------------------------------

struct Call {
  // Stores references only, so a Call must not outlive the arguments of handle. Whatever is
  // written after the method returns has to be copied out of it.
  Call(CompatApi& api, const Args& args, const web::Request& req, web::Reply& reply, const library::Library& lib)
      : api(api), args(args), req(req), reply(reply), lib(lib) {}

  CompatApi& api;
  const Args& args;
  const web::Request& req;
  web::Reply& reply;
  const library::Library& lib;
  // handle looks at this before the returned Failure, so a method may set it only once the reply
  // is complete.
  bool answered = false;  // the method wrote the reply itself (audio, 404)

  // The installed index and its tables, fetched once per call, with what the
  // request's user marked.
  const BrowseView& tables() {
    if (!view_.browse) {
      view_ = api.browse();
      view_.marks = store::Marks(api.userState().store(), std::string(requestUser(args)));
    }
    return view_;
  }

 private:
  BrowseView view_;
};

using Method = Failure (*)(Call&, SSWriter&);

ssError notFound(std::string what) { return ssError{kNotFound, std::move(what) + " not found"}; }

// Only the one music folder, ID 1, exists.
Failure checkFolder(const Args& args) {
  std::string_view folder;
  if (Failure f = args.one("musicFolderId", folder)) return f;
  // An empty value passes as no restriction. The ID is compared as text, so "01" is not the
  // folder.
  if (!folder.empty() && folder != "1") return notFound("music folder");
  return std::nullopt;
}

// ---- Records --------------------------------------------------------------

std::string suffixOf(const Track& t) {
  std::string_view ext = library::extension(t.Rel());
  // Drops the first character, so ".MP3" ends as "mp3". The test is needed because shortening an
  // empty view is undefined.
  if (!ext.empty()) ext.remove_prefix(1);
  return library::lowerText(ext);
}

// The distance between two pointers is a position only if `t` points into this snapshot's own
// tracks; a track found in another snapshot must not be passed.
uint32_t positionOf(const library::Snapshot& snapshot, const Track* t) {
  return static_cast<uint32_t>(t - snapshot.tracks.data());
}

// A file time (nanoseconds since the epoch, not before it) as ISO 8601 in UTC,
// to the millisecond ("2026-12-31T23:59:59.000Z"), written into `buf`.
std::string_view isoTime(int64_t ns, char (&buf)[25]) { return isoMs(ns / 1000000, buf); }

// Milliseconds as whole seconds, to the nearest.
int64_t seconds(int64_t ms) { return (ms + 500) / 1000; }

// The fields of a song (a Child of the Subsonic schema), in the schema's order,
// then the OpenSubsonic ones. A song whose file the media pass has not read (or
// could not read) has the path's names and no media fields.
// `mark`: the song's mark when the caller looked it up with others, else null.
void songFieldsMarked(SSWriter& w, const BrowseView& v, uint32_t pos, const store::Mark* mark) {
  const Track& t = v.snapshot->tracks[pos];
  const BrowseAlbum& folder = v.browse->albums[v.browse->albumOfTrack[pos]];
  const BrowseAlbum& album = v.tags->albums[v.tags->albumOfTrack[pos]];
  const BrowseArtist& artist = v.tags->artists[album.artist];
  // The mark is written after most fields; its read starts now, beside the
  // media table's, which matters when the songs are spread over the library.
  const uint64_t key = t.Key();
  if (mark == nullptr) v.marks.prefetch(store::Kind::kSong, key);
  const media::MediaRef m = v.media->find(key);
  const bool read = m.read();
  w.text("id", t.ID());
  w.text("parent", folder.ID());
  w.flag("isDir", false);
  w.text("title", read ? m.title() : t.Title());
  w.text("album", read ? m.album() : t.Album());
  w.text("artist", read ? m.artist() : t.Artist());
  if (read && m->track != 0) w.number("track", m->track);
  if (read && m->year != 0) w.number("year", m->year);
  if (read && !m.firstGenre().empty()) w.text("genre", m.firstGenre());
  if (album.hasCover) w.text("coverArt", album.coverArt());
  if (m) {
    w.number("size", m->stat.size);
  } else if (const std::optional<int64_t> size = fileSize(t.Path())) {
    // Not looked at by the media pass yet.
    w.number("size", *size);
  }
  w.text("contentType", t.Mime());
  w.text("suffix", suffixOf(t));
  if (read && m->durationMs != 0) w.number("duration", seconds(m->durationMs));
  if (read && m->bitRate != 0) w.number("bitRate", m->bitRate);
  w.text("path", t.Rel());
  if (read && m->disc != 0) w.number("discNumber", m->disc);
  char time[25];
  if (m && m->stat.modifiedNs >= 0) w.plainText("created", isoTime(m->stat.modifiedNs, time));
  w.text("albumId", album.ID());
  w.text("artistId", artist.ID());
  w.text("type", "music");
  markFields(w, mark != nullptr ? *mark : v.marks.get(store::Kind::kSong, key));
  if (!read) return;
  if (m->bitDepth != 0) w.number("bitDepth", m->bitDepth);
  if (m->sampleRate != 0) w.number("samplingRate", m->sampleRate);
  if (m->channels != 0) w.number("channelCount", m->channels);
  w.text("displayAlbumArtist", m.albumArtist().empty() ? m.artist() : m.albumArtist());
  w.beginList("genres");
  m.forEachGenre([&](std::string_view genre) {
    w.item();
    w.text("name", genre);
    w.end();
  });
  w.end();
  if (const std::optional<media::ReplayGains> gains = m.gains()) {
    static constexpr std::string_view kGains[] = {"trackGain", "albumGain", "trackPeak", "albumPeak"};
    w.begin("replayGain");
    for (int i = 0; i < 4; ++i) {
      if (!std::isnan((*gains)[i])) w.real(kGains[i], (*gains)[i]);
    }
    w.end();
  }
}

void songFields(SSWriter& w, const BrowseView& v, uint32_t pos) { songFieldsMarked(w, v, pos, nullptr); }

void songItem(SSWriter& w, const BrowseView& v, uint32_t pos) {
  w.item();
  songFieldsMarked(w, v, pos, nullptr);
  w.end();
}

// The songs at positions[0, n) as items of the open list, their marks looked up
// together first.
void songItems(SSWriter& w, const BrowseView& v, const uint32_t* positions, std::size_t n) {
  if (!v.marks) {
    for (std::size_t i = 0; i < n; ++i) songItem(w, v, positions[i]);
    return;
  }
  constexpr std::size_t kBatch = 256;
  uint64_t keys[kBatch];
  store::Mark marks[kBatch];
  for (std::size_t from = 0; from < n; from += kBatch) {
    const std::size_t count = std::min(kBatch, n - from);
    for (std::size_t i = 0; i < count; ++i) keys[i] = v.snapshot->tracks[positions[from + i]].Key();
    v.marks.getMany(store::Kind::kSong, keys, count, marks);
    for (std::size_t i = 0; i < count; ++i) {
      w.item();
      songFieldsMarked(w, v, positions[from + i], &marks[i]);
      w.end();
    }
  }
}

// For a list written while the reply is sent, one item at a time: the marks of
// the next items are looked up together when the item asked for is not among
// those looked up last.
class LaterSongs {
 public:
  // Item i of `total`; at(k) is the position of item k.
  template <typename At>
  void write(SSWriter& w, const BrowseView& v, std::size_t i, const At& at, std::size_t total) {
    if (!v.marks) {
      songItem(w, v, at(i));
      return;
    }
    if (i < first_ || i >= first_ + marks_.size()) {
      first_ = i;
      const std::size_t count = std::min<std::size_t>(256, total - i);
      keys_.resize(count);
      for (std::size_t k = 0; k < count; ++k) keys_[k] = v.snapshot->tracks[at(i + k)].Key();
      marks_.resize(count);
      v.marks.getMany(store::Kind::kSong, keys_.data(), count, marks_.data());
    }
    w.item();
    songFieldsMarked(w, v, at(i), &marks_[i - first_]);
    w.end();
  }

 private:
  std::size_t first_ = 0;
  std::vector<uint64_t> keys_;
  std::vector<store::Mark> marks_;
};

// An album as a folder (a Child with isDir) below its artist's folder.
void albumChildFields(SSWriter& w, const Browse& b, const BrowseAlbum& album, const store::Marks& u) {
  const BrowseArtist& artist = b.artists[album.artist];
  w.text("id", album.ID());
  w.text("parent", artist.ID());
  w.flag("isDir", true);
  w.text("title", album.Name());
  w.text("album", album.Name());
  w.text("artist", artist.Name());
  if (album.hasCover) w.text("coverArt", album.coverArt());
  markFields(w, u.get(store::Kind::kAlbum, album.key));
}

// An album by its tags (AlbumID3).
void albumFields(SSWriter& w, const Browse& b, const BrowseAlbum& album, const store::Marks& u) {
  const BrowseArtist& artist = b.artists[album.artist];
  w.text("id", album.ID());
  w.text("name", album.Name());
  w.text("artist", artist.Name());
  w.text("artistId", artist.ID());
  if (album.hasCover) w.text("coverArt", album.coverArt());
  w.number("songCount", album.songCount);
  markFields(w, u.get(store::Kind::kAlbum, album.key));
  if (!b.byTags) return;
  w.number("duration", seconds(album.durationMs));
  char time[25];
  if (album.newestNs > 0) w.plainText("created", isoTime(album.newestNs, time));
  if (album.year != 0) w.number("year", album.year);
  if (!album.genre.empty()) w.text("genre", album.genre);
}

void albumItem(SSWriter& w, const Browse& b, uint32_t pos, bool id3, const store::Marks& u) {
  w.item();
  if (id3) {
    albumFields(w, b, b.albums[pos], u);
  } else {
    albumChildFields(w, b, b.albums[pos], u);
  }
  w.end();
}

// An artist: its ID and name, and for the tag methods (ArtistID3) its album count.
void artistItem(SSWriter& w, const BrowseArtist& artist, bool id3, const store::Marks& u) {
  w.item();
  w.text("id", artist.ID());
  w.text("name", artist.Name());
  if (artist.hasCover) w.text("coverArt", artist.coverArt());
  markFields(w, u.get(store::Kind::kArtist, artist.key));
  if (id3) w.number("albumCount", artist.albumCount);
  w.end();
}

// The artists under their initials, for getIndexes and getArtists.
void artistIndexes(SSWriter& w, const Browse& b, bool id3, const store::Marks& u) {
  w.beginList("index");
  for (const BrowseIndex& index : b.indexes) {
    w.item();
    w.text("name", index.Name);
    w.beginList("artist");
    for (uint32_t pos : index.artists) artistItem(w, b.artists[pos], id3, u);
    w.end();
    w.end();
  }
  w.end();
}

// ---- Random choice ----------------------------------------------------------

std::mt19937_64 seededEngine() {
  std::array<unsigned char, 32> bytes{};
  if (!web::randomBytes(bytes)) {
    // Without the system's source the choice need only differ between calls.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // The clock value overwrites only the start of the array. The seed is built from all 32 bytes
    // either way.
    std::memcpy(bytes.data(), &now, sizeof now);
  }
  // Eight words of four bytes take exactly the 32 bytes. Copying them avoids reading the byte
  // array through a pointer of another type.
  std::array<uint32_t, 8> words{};
  std::memcpy(words.data(), bytes.data(), bytes.size());
  std::seed_seq seq(words.begin(), words.end());
  return std::mt19937_64(seq);
}

// `k` distinct numbers below `n`, each k-subset equally likely, in random order:
// Floyd's sampling, then a shuffle.
std::vector<uint32_t> sample(uint32_t n, uint32_t k) {
  // Cutting `k` first keeps n - k from wrapping below zero: 500 wanted out of 20 gives all 20.
  // With n = 0 the loop does not run and the result is empty.
  k = std::min(k, n);
  std::mt19937_64 engine = seededEngine();
  std::vector<uint32_t> chosen;
  chosen.reserve(k);
  std::unordered_set<uint32_t> taken;
  taken.reserve(k * 2);
  // Each round adds one number from 0 to j. With n = 5 and k = 3, j runs 2, 3, 4; picks of 1, 1, 0
  // give 1, then 3 because 1 is taken, then 0.
  for (uint32_t j = n - k; j < n; ++j) {
    const uint32_t pick = std::uniform_int_distribution<uint32_t>(0, j)(engine);
    // j itself is always free as a substitute, since earlier rounds chose only smaller numbers.
    // This is why exactly `k` numbers come out without retries.
    const uint32_t got = taken.insert(pick).second ? pick : j;
    if (got == j) taken.insert(j);
    chosen.push_back(got);
  }
  // The rounds alone give a skewed order: n - 1 can be chosen only in the last round and would
  // otherwise always stand last.
  std::shuffle(chosen.begin(), chosen.end(), engine);
  return chosen;
}

// ---- System and user --------------------------------------------------------

Failure ping(Call&, SSWriter&) { return std::nullopt; }

Failure getLicense(Call&, SSWriter& w) {
  w.begin("license");
  w.flag("valid", true);
  w.end();
  return std::nullopt;
}

Failure getOpenSubsonicExtensions(Call& c, SSWriter& w) {
  std::vector<std::string_view> names(std::begin(kExtensions), std::end(kExtensions));
  if (c.api.transcoder().available()) names.push_back(kTranscodeExtension);
  if (c.api.userState().store() != nullptr) names.insert(names.end(), std::begin(kStateExtensions), std::end(kStateExtensions));
  w.beginList("openSubsonicExtensions");
  for (std::string_view name : names) {
    w.item();
    w.text("name", name);
    w.beginList("versions");
    w.value(1);
    w.end();
    w.end();
  }
  w.end();
  return std::nullopt;
}

Failure getScanStatus(Call& c, SSWriter& w) {
  // The periodic rescan has no visible state; the media pass that follows it
  // shows as scanning, with the files it has looked at, and so does a rescan
  // asked for by startScan from the request on.
  const media::MediaPass* pass = c.api.pass();
  const bool scanning = pass != nullptr && pass->scanning();
  w.begin("scanStatus");
  w.flag("scanning", scanning);
  w.number("count", static_cast<int64_t>(scanning ? pass->passCount() : c.lib.current()->tracks.size()));
  // The end-to-end tests count the rescans the index has run; no client sees
  // this unless the environment of the process asks for it.
  static const bool showRescans = std::getenv("LYRAVALE_TEST_RESCANS") != nullptr;
  if (showRescans) w.number("rescans", static_cast<int64_t>(c.lib.scanCount()));
  w.end();
  return std::nullopt;
}

Failure startScan(Call& c, SSWriter& w) {
  // A rescan of the folder at once, then a pass over what changed. Calls before
  // that rescan starts are joined to it; see Library::requestScan().
  if (media::MediaPass* pass = c.api.scanner()) pass->requestScan();
  return getScanStatus(c, w);
}

Failure getUser(Call& c, SSWriter& w) {
  std::string_view name;
  if (Failure f = c.args.one("username", name)) return f;
  if (name.empty()) name = c.args.first("u");
  // With a store, a request without a name acts for the default one.
  if (name.empty() && c.api.userState().store() != nullptr) name = kDefaultUser;
  if (name.empty()) return ssError{kMissingParameter, "required parameter \"username\" is missing"};
  w.begin("user");
  w.text("username", name);
  w.flag("scrobblingEnabled", c.api.userState().store() != nullptr);
  w.flag("adminRole", false);
  w.flag("settingsRole", false);
  w.flag("downloadRole", true);
  w.flag("uploadRole", false);
  w.flag("playlistRole", false);
  w.flag("coverArtRole", false);
  w.flag("commentRole", false);
  w.flag("podcastRole", false);
  w.flag("streamRole", true);
  w.flag("jukeboxRole", false);
  w.flag("shareRole", false);
  w.flag("videoConversionRole", false);
  w.beginList("folder");
  w.value(1);
  w.end();
  w.end();
  return std::nullopt;
}

Failure getMusicFolders(Call&, SSWriter& w) {
  w.begin("musicFolders");
  w.beginList("musicFolder");
  w.item();
  // This ID is also the one checkFolder accepts and getUser lists, so the three must change
  // together.
  w.number("id", 1);
  w.text("name", "Lyravale");
  w.end();
  w.end();
  w.end();
  return std::nullopt;
}

// ---- By folders -------------------------------------------------------------

Failure getIndexes(Call& c, SSWriter& w) {
  if (Failure f = checkFolder(c.args)) return f;
  const Browse& b = *c.tables().browse;
  w.begin("indexes");
  w.number("lastModified", b.builtAtMs);
  w.text("ignoredArticles", "");
  artistIndexes(w, b, /*id3=*/false, c.tables().marks);
  w.end();
  return std::nullopt;
}

Failure getMusicDirectory(Call& c, SSWriter& w) {
  std::string_view id;
  if (Failure f = c.args.required("id", id)) return f;
  const BrowseView& v = c.tables();
  const Browse& b = *v.browse;
  // The artists and albums of the tag lists (search2, getAlbumList, an album's
  // parent) open as folders too, when no folder has their ID.
  for (const Browse* in : {&b, v.tags.get()}) {
    const BrowseArtist* artist = in->artist(id);
    if (artist == nullptr) continue;
    w.begin("directory");
    w.text("id", artist->ID());
    w.text("name", artist->Name());
    w.beginList("child");
    for (uint32_t i = 0; i < artist->albumCount; ++i) {
      w.item();
      albumChildFields(w, *in, in->albums[artist->firstAlbum + i], v.marks);
      w.end();
    }
    w.end();
    w.end();
    return std::nullopt;
  }
  for (const Browse* in : {&b, v.tags.get()}) {
    const BrowseAlbum* album = in->album(id);
    if (album == nullptr) continue;
    w.begin("directory");
    w.text("id", album->ID());
    w.text("parent", in->artists[album->artist].ID());
    w.text("name", album->Name());
    w.beginList("child");
    songItems(w, v, in->songs.data() + album->firstSong, album->songCount);
    w.end();
    w.end();
    return std::nullopt;
  }
  return notFound("directory");
}

// ---- By tags ------------------------------------------------------------------

Failure getArtists(Call& c, SSWriter& w) {
  if (Failure f = checkFolder(c.args)) return f;
  const Browse& b = *c.tables().tags;
  w.begin("artists");
  w.text("ignoredArticles", "");
  artistIndexes(w, b, /*id3=*/true, c.tables().marks);
  w.end();
  return std::nullopt;
}

Failure getArtist(Call& c, SSWriter& w) {
  std::string_view id;
  if (Failure f = c.args.required("id", id)) return f;
  const Browse& b = *c.tables().tags;
  const BrowseArtist* artist = b.artist(id);
  if (artist == nullptr) return notFound("artist");
  w.begin("artist");
  w.text("id", artist->ID());
  w.text("name", artist->Name());
  if (artist->hasCover) w.text("coverArt", artist->coverArt());
  w.number("albumCount", artist->albumCount);
  markFields(w, c.tables().marks.get(store::Kind::kArtist, artist->key));
  w.beginList("album");
  for (uint32_t i = 0; i < artist->albumCount; ++i) {
    albumItem(w, b, artist->firstAlbum + i, /*id3=*/true, c.tables().marks);
  }
  w.end();
  w.end();
  return std::nullopt;
}

Failure getAlbum(Call& c, SSWriter& w) {
  std::string_view id;
  if (Failure f = c.args.required("id", id)) return f;
  const BrowseView& v = c.tables();
  const BrowseAlbum* album = v.tags->album(id);
  if (album == nullptr) return notFound("album");
  w.begin("album");
  albumFields(w, *v.tags, *album, v.marks);
  w.beginList("song");
  songItems(w, v, v.tags->songs.data() + album->firstSong, album->songCount);
  w.end();
  w.end();
  return std::nullopt;
}

Failure getSong(Call& c, SSWriter& w) {
  std::string_view id;
  if (Failure f = c.args.required("id", id)) return f;
  const BrowseView& v = c.tables();
  // Searches the view's snapshot and not the library's current one. After an install between the
  // two, positionOf would subtract pointers into different arrays.
  const Track* t = v.snapshot->find(id);
  if (t == nullptr) return notFound("song");
  w.begin("song");
  songFields(w, v, positionOf(*v.snapshot, t));
  w.end();
  return std::nullopt;
}

// The orders in which getAlbumList answers.
enum class ListOrder { ByName, ByArtist, Random, Newest, ByYear, ByGenre, Marked };

// The list types of the Subsonic API. "newest" goes by the files' modification
// times, latest first; years and genres come from the tags; the marked lists come
// from what the user starred, rated and played (markedAlbums).
constexpr std::pair<std::string_view, ListOrder> kListTypes[] = {
    {"random", ListOrder::Random},          {"newest", ListOrder::Newest},
    {"alphabeticalByName", ListOrder::ByName}, {"alphabeticalByArtist", ListOrder::ByArtist},
    {"highest", ListOrder::Marked},         {"frequent", ListOrder::Marked},
    {"recent", ListOrder::Marked},          {"starred", ListOrder::Marked},
    {"byYear", ListOrder::ByYear},          {"byGenre", ListOrder::ByGenre},
};

// The albums of `genre`: those with a song of it, in album order.
std::vector<uint32_t> albumsOfGenre(const Browse& b, std::string_view genre) {
  std::vector<uint32_t> out;
  if (const BrowseGenre* g = b.genre(genre)) {
    for (uint32_t pos : g->songs) out.push_back(b.albumOfTrack[pos]);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Failure albumList(Call& c, SSWriter& w, bool id3) {
  std::string_view type;
  if (Failure f = c.args.required("type", type)) return f;
  const auto known = std::find_if(std::begin(kListTypes), std::end(kListTypes),
                                  [&](const auto& entry) { return entry.first == type; });
  if (known == std::end(kListTypes)) {
    std::string accepted;
    for (const auto& [name, order] : kListTypes) accepted += (accepted.empty() ? "" : ", ") + std::string(name);
    return ssError{kGenericError, "unknown list type \"" + std::string(type.substr(0, 40)) + "\"; accepted: " + accepted};
  }
  int64_t size = 0, offset = 0;
  if (Failure f = c.args.count("size", 10, kListMax, size)) return f;
  if (Failure f = c.args.count("offset", 0, kNoMax, offset)) return f;
  if (Failure f = checkFolder(c.args)) return f;
  std::optional<int64_t> from, to;
  if (type == "byYear") {
    if (Failure f = c.args.integer("fromYear", from)) return f;
    if (Failure f = c.args.integer("toYear", to)) return f;
    if (!from || !to) return ssError{kMissingParameter, "required parameters \"fromYear\" and \"toYear\" are missing"};
  }
  std::string_view genre;
  if (type == "byGenre") {
    if (Failure f = c.args.required("genre", genre)) return f;
  }

  const Browse& b = *c.tables().tags;
  const int64_t total = static_cast<int64_t>(b.albums.size());
  w.begin(id3 ? "albumList2" : "albumList");
  w.beginList("album");
  switch (known->second) {
    case ListOrder::Random:
      for (uint32_t pos : sample(static_cast<uint32_t>(total), static_cast<uint32_t>(size))) albumItem(w, b, pos, id3, c.tables().marks);
      break;
    case ListOrder::ByName:
    case ListOrder::ByArtist:
      for (int64_t i = offset; i < total && i < offset + size; ++i) {
        const uint32_t pos = known->second == ListOrder::ByName ? b.albumsByName[i] : static_cast<uint32_t>(i);
        albumItem(w, b, pos, id3, c.tables().marks);
      }
      break;
    case ListOrder::Newest:
    case ListOrder::ByYear:
    case ListOrder::ByGenre: {
      std::vector<uint32_t> chosen;
      if (known->second == ListOrder::ByGenre) {
        chosen = albumsOfGenre(b, genre);
      } else {
        // Albums of equal time (all of them, before the media pass has looked at
        // the files) stay in alphabetical order.
        for (uint32_t pos : b.albumsByName) {
          const int year = b.albums[pos].year;
          if (known->second == ListOrder::Newest ||
              (year != 0 && year >= std::min(*from, *to) && year <= std::max(*from, *to))) {
            chosen.push_back(pos);
          }
        }
      }
      if (known->second == ListOrder::Newest) {
        std::stable_sort(chosen.begin(), chosen.end(),
                         [&](uint32_t x, uint32_t y) { return b.albums[x].newestNs > b.albums[y].newestNs; });
      } else if (known->second == ListOrder::ByYear) {
        // From fromYear towards toYear: a range given backwards lists the latest first.
        const bool down = *from > *to;
        std::stable_sort(chosen.begin(), chosen.end(), [&](uint32_t x, uint32_t y) {
          return down ? b.albums[x].year > b.albums[y].year : b.albums[x].year < b.albums[y].year;
        });
      }
      for (int64_t i = offset; i < static_cast<int64_t>(chosen.size()) && i < offset + size; ++i) {
        albumItem(w, b, chosen[static_cast<std::size_t>(i)], id3, c.tables().marks);
      }
      break;
    }
    case ListOrder::Marked: {
      const std::vector<uint32_t> chosen = markedAlbums(c.tables(), type);
      for (int64_t i = offset; i < static_cast<int64_t>(chosen.size()) && i < offset + size; ++i) {
        albumItem(w, b, chosen[static_cast<std::size_t>(i)], id3, c.tables().marks);
      }
      break;
    }
  }
  w.end();
  w.end();
  return std::nullopt;
}

Failure getAlbumList(Call& c, SSWriter& w) { return albumList(c, w, false); }
Failure getAlbumList2(Call& c, SSWriter& w) { return albumList(c, w, true); }

// ---- Songs ----------------------------------------------------------------------

Failure getRandomSongs(Call& c, SSWriter& w) {
  int64_t size = 0;
  if (Failure f = c.args.count("size", 10, kListMax, size)) return f;
  std::string_view genre;
  if (Failure f = c.args.one("genre", genre)) return f;
  std::optional<int64_t> from, to;
  if (Failure f = c.args.integer("fromYear", from)) return f;
  if (Failure f = c.args.integer("toYear", to)) return f;
  if (Failure f = checkFolder(c.args)) return f;
  const BrowseView& v = c.tables();
  w.begin("randomSongs");
  w.beginList("song");
  const auto n = static_cast<uint32_t>(v.snapshot->tracks.size());
  if (genre.empty() && !from && !to) {
    const std::vector<uint32_t> picked = sample(n, static_cast<uint32_t>(size));
    songItems(w, v, picked.data(), picked.size());
  } else {
    // Only songs whose tags were read can match a genre or a year.
    std::vector<uint32_t> candidates;
    for (uint32_t pos = 0; pos < n; ++pos) {
      const media::MediaRef m = v.media->find(v.snapshot->tracks[pos].Key());
      if (!m.read()) continue;
      if (from && m->year < *from) continue;
      if (to && m->year > *to) continue;
      if (!genre.empty() && !m.hasGenre(genre)) continue;
      candidates.push_back(pos);
    }
    std::vector<uint32_t> picked = sample(static_cast<uint32_t>(candidates.size()), static_cast<uint32_t>(size));
    for (uint32_t& i : picked) i = candidates[i];
    songItems(w, v, picked.data(), picked.size());
  }
  w.end();
  w.end();
  return std::nullopt;
}

Failure getGenres(Call& c, SSWriter& w) {
  const Browse& b = *c.tables().tags;
  w.begin("genres");
  w.beginList("genre");
  for (const BrowseGenre& g : b.genres) {
    w.item();
    w.number("songCount", static_cast<int64_t>(g.songs.size()));
    w.number("albumCount", g.albumCount);
    w.content(g.Name);
    w.end();
  }
  w.end();
  w.end();
  return std::nullopt;
}

Failure getSongsByGenre(Call& c, SSWriter& w) {
  std::string_view genre;
  if (Failure f = c.args.required("genre", genre)) return f;
  int64_t count = 0, offset = 0;
  if (Failure f = c.args.count("count", 10, kListMax, count)) return f;
  if (Failure f = c.args.count("offset", 0, kNoMax, offset)) return f;
  if (Failure f = checkFolder(c.args)) return f;
  const BrowseView& v = c.tables();
  w.begin("songsByGenre");
  w.beginList("song");
  if (const BrowseGenre* g = v.tags->genre(genre)) {
    const int64_t total = static_cast<int64_t>(g->songs.size());
    if (offset < total) {
      songItems(w, v, g->songs.data() + offset, static_cast<std::size_t>(std::min(count, total - offset)));
    }
  }
  w.end();
  w.end();
  return std::nullopt;
}

// True for the queries with which players ask for everything.
bool meansEverything(std::string_view query) { return query.empty() || query == "\"\"" || query == "''"; }

// Writes the items from `offset` on, at most `count`, among those that `matches`
// accepts out of `total`, in position order.
template <typename Matches, typename Write>
void page(int64_t total, int64_t offset, int64_t count, Matches matches, Write write) {
  // The offset counts matches, not positions. With matches at 1, 3 and 4, offset 1 and count 1,
  // position 1 is skipped, 3 is written and the walk ends. A count of 0 tests nothing.
  int64_t skipped = 0, written = 0;
  for (int64_t i = 0; i < total && written < count; ++i) {
    if (!matches(i)) continue;
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    write(i);
    ++written;
  }
}

Failure search(Call& c, SSWriter& w, bool id3) {
  std::string_view query;
  if (Failure f = c.args.one("query", query)) return f;
  int64_t artistCount = 0, artistOffset = 0, albumCount = 0, albumOffset = 0, songCount = 0, songOffset = 0;
  for (auto [name, fallback, out] : {std::tuple{"artistCount", 20, &artistCount}, {"artistOffset", 0, &artistOffset},
                                     {"albumCount", 20, &albumCount}, {"albumOffset", 0, &albumOffset},
                                     {"songCount", 20, &songCount}, {"songOffset", 0, &songOffset}}) {
    if (Failure f = c.args.count(name, fallback, kNoMax, *out)) return f;
  }
  if (Failure f = checkFolder(c.args)) return f;
  const bool all = meansEverything(query);
  const std::string lower = all ? std::string() : library::lowerText(query);
  auto has = [&](std::string_view text) { return all || text.find(lower) != std::string_view::npos; };

  const BrowseView& v = c.tables();
  const Browse& b = *v.tags;
  const auto& tracks = v.snapshot->tracks;
  w.begin(id3 ? "searchResult3" : "searchResult2");
  w.beginList("artist");
  page(static_cast<int64_t>(b.artists.size()), artistOffset, artistCount,
       [&](int64_t i) { return has(b.artists[i].Lower()); },
       [&](int64_t i) { artistItem(w, b.artists[i], id3, v.marks); });
  w.end();
  w.beginList("album");
  page(static_cast<int64_t>(b.albums.size()), albumOffset, albumCount,
       [&](int64_t i) { return has(b.albums[i].Lower()); },
       [&](int64_t i) { albumItem(w, b, static_cast<uint32_t>(i), id3, v.marks); });
  w.end();
  // The songs may be the whole library: they are written while the reply is sent.
  if (all) {
    // Everything: the page is a slice of the index, found without a walk.
    const int64_t total = static_cast<int64_t>(tracks.size());
    const int64_t first = std::min(songOffset, total);
    const int64_t count = std::min(songCount, total - first);
    w.laterList("song", static_cast<std::size_t>(count),
                [v, first, count, later = LaterSongs()](SSWriter& iw, std::size_t i) mutable {
                  later.write(
                      iw, v, i, [&](std::size_t k) { return static_cast<uint32_t>(first + static_cast<int64_t>(k)); },
                      static_cast<std::size_t>(count));
                });
  } else {
    // A song whose tags were read is searched in its tag names; the others in
    // the path's names, by the index's own search over its prepared texts.
    const std::vector<uint32_t> byPath = library::searchTracks(*v.snapshot, lower, library::SearchFields::kSong);
    auto pathMatch = byPath.begin();
    std::vector<uint32_t> found;
    page(static_cast<int64_t>(tracks.size()), songOffset, songCount,
         [&](int64_t i) {
           const auto pos = static_cast<uint32_t>(i);
           while (pathMatch != byPath.end() && *pathMatch < pos) ++pathMatch;
           const media::MediaRef m = v.media->find(tracks[i].Key());
           if (!m.read()) return pathMatch != byPath.end() && *pathMatch == pos;
           const std::string_view text = m.searchText();
           return library::findFolded(text.data(), text.size(), lower) != std::string_view::npos;
         },
         [&](int64_t i) { found.push_back(static_cast<uint32_t>(i)); });
    const std::size_t count = found.size();
    w.laterList("song", count,
                [v, found = std::move(found), later = LaterSongs()](SSWriter& iw, std::size_t i) mutable {
                  later.write(iw, v, i, [&](std::size_t k) { return found[k]; }, found.size());
                });
  }
  w.end();
  return std::nullopt;
}

Failure search2(Call& c, SSWriter& w) { return search(c, w, false); }
Failure search3(Call& c, SSWriter& w) { return search(c, w, true); }

// ---- Play -------------------------------------------------------------------------

// The file's path made absolute (the library folder may be given relative), as
// UTF-8 on every system.
std::string absolutePath(const Track& t) {
  const std::string path = t.Path();
  std::error_code ec;
  const std::filesystem::path abs =
      std::filesystem::absolute(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (ec) return path;
  const std::u8string text = abs.u8string();
  return std::string(text.begin(), text.end());
}

// The reply of a transcode: the target's type, no ranges, chunked or of the
// plan's exact length. A HEAD request gets the same headers and starts nothing.
Failure transcode(Call& c, const Track& t, const TranscodePlan& plan) {
  std::unique_ptr<web::BodySource> source;
  if (c.req.method == "HEAD") {
    source = headOnlySource();
  } else {
    Transcoder::Started started = c.api.transcoder().start(plan, absolutePath(t));
    if (!started.source) return *started.error;
    source = std::move(started.source);
  }
  web::Reply reply;
  reply.headers = c.reply.headers;
  reply.headers.set("Content-Type", mimeOf(plan.codec));
  reply.headers.set("Accept-Ranges", "none");
  if (plan.length) reply.headers.set("Content-Length", std::to_string(*plan.length));
  reply.source = std::move(source);
  c.reply = std::move(reply);
  c.answered = true;
  return std::nullopt;
}

Failure sendAudio(Call& c, bool mayTranscode) {
  std::string_view id;
  if (Failure f = c.args.required("id", id)) return f;
  std::string_view bare = id;
  if (bare.starts_with("library:")) bare.remove_prefix(8);
  const std::shared_ptr<const library::Snapshot> snapshot = c.lib.current();
  const Track* track = snapshot->find(bare);
  if (track == nullptr) return notFound("song");
  if (mayTranscode && c.api.transcoder().available()) {
    TranscodeAsk ask;
    std::string_view estimate;
    const std::pair<std::string_view, std::string_view*> asked[] = {
        {"format", &ask.format},
        {"maxBitRate", &ask.maxBitRate},
        {"timeOffset", &ask.timeOffset},
        {"estimateContentLength", &estimate}};
    for (const auto& [name, out] : asked) {
      if (Failure f = c.args.one(name, *out)) return f;
    }
    ask.estimateLength = estimate == "true";
    FileAudio audio;
    if (const media::MediaPass* pass = c.api.pass()) {
      const std::shared_ptr<const media::MediaTable> table = pass->current();
      if (const media::MediaRef m = table ? table->find(track->Key()) : media::MediaRef(); m.read()) {
        audio.bitRateKbps = m->bitRate;
        audio.durationMs = m->durationMs;
      }
    }
    auto planned = planTranscode(ask, audio, true);
    if (auto* error = std::get_if<ssError>(&planned)) return std::move(*error);
    const TranscodePlan& plan = std::get<TranscodePlan>(planned);
    if (plan.codec != Codec::Raw) return transcode(c, *track, plan);
  }
  // serveID answers 404 when the file is gone since the last scan; that becomes
  // the envelope too, on a reply that keeps the headers set so far.
  web::Reply attempt;
  attempt.headers = c.reply.headers;
  web::serveID(c.lib, attempt, c.req, id);
  if (attempt.status == 404 && !attempt.file) return ssError{kNotFound, "song not found: its file cannot be read"};
  c.reply = std::move(attempt);
  c.answered = true;
  return std::nullopt;
}

Failure stream(Call& c, SSWriter&) { return sendAudio(c, true); }
// A download is the file as stored, whatever is asked.
Failure download(Call& c, SSWriter&) { return sendAudio(c, false); }

Failure getAvatar(Call& c, SSWriter&) {
  // No user has a picture.
  web::errorReply(c.reply, 404, "404 page not found");
  c.answered = true;
  return std::nullopt;
}

// The cover behind an ID: a "co-" ID from a coverArt attribute, or the ID of an
// album, an artist or a song, which stands for its cover.
const BrowseCover* coverFor(const BrowseView& v, std::string_view id) {
  for (const Browse* b : {v.tags.get(), v.browse.get()}) {
    if (const BrowseCover* cover = b->cover(id)) return cover;
    if (const BrowseAlbum* album = b->album(id); album != nullptr && album->hasCover) return b->cover(album->coverKey);
    if (const BrowseArtist* artist = b->artist(id); artist != nullptr && artist->hasCover) {
      return b->cover(artist->coverKey);
    }
  }
  std::string_view bare = id;
  if (bare.starts_with("library:")) bare.remove_prefix(8);
  if (const Track* t = v.snapshot->find(bare)) {
    const uint32_t pos = positionOf(*v.snapshot, t);
    const BrowseAlbum& album = v.tags->albums[v.tags->albumOfTrack[pos]];
    return album.hasCover ? v.tags->cover(album.coverKey) : nullptr;
  }
  return nullptr;
}

}  // namespace

// Scaled pictures by cover ID and step (media/scaler.h).
struct CompatApi::PictureCache : media::PictureScaler {
  using media::PictureScaler::PictureScaler;
};

namespace {

// What reads files for requests: the pass's helper, else (a table without a
// pass, in tests) one that reads in this process.
media::MediaHelper& helperOf(const media::MediaPass* pass) {
  if (pass != nullptr) return pass->helper();
  static const std::unique_ptr<media::MediaHelper> inProcess = media::inProcessHelper();
  return *inProcess;
}

// The bytes of a cover's picture, with the file they come from; no bytes when
// they cannot be had or are larger than the bound. An embedded picture is read
// by the media helper, which hands over the front cover's bytes alone.
media::PictureSource pictureSource(const BrowseView& v, const BrowseCover& cover, media::MediaHelper& helper) {
  media::PictureSource source;
  const std::optional<std::string> path = coverPath(cover, *v.snapshot, *v.media);
  if (!path) return source;
  source.path = *path;
  source.stat = media::statFile(*path);
  if (!cover.embedded) {
    source.bytes = media::readSmallFile(*path, media::kMaxPictureBytes);
    return source;
  }
  media::ReadOptions options;
  options.pictureData = true;
  options.maxPictureBytes = media::kMaxPictureBytes;
  std::optional<media::MediaInfo> info = helper.read(*path, options, media::Lane::kRequest);
  if (info && !info->pictures.empty() && !info->pictures.front().data.empty()) {
    source.bytes = std::move(info->pictures.front().data);
  }
  return source;
}

// True when the request's If-None-Match names `etag` (or is "*").
bool notModified(const web::Request& req, std::string_view etag) {
  const std::string_view header = req.headers.get("If-None-Match");
  if (header.empty()) return false;
  if (library::trimSpace(header) == "*") return true;
  for (std::string_view rest = header; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    std::string_view tag = library::trimSpace(rest.substr(0, comma));
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

Failure getCoverArt(Call& c, SSWriter&) {
  std::string_view id;
  if (Failure f = c.args.required("id", id)) return f;
  std::optional<int64_t> size;
  if (Failure f = c.args.integer("size", size)) return f;
  const BrowseView& v = c.tables();
  const BrowseCover* cover = coverFor(v, id);
  if (cover == nullptr) return notFound("cover art");
  // A size is served at the step at or above it; beyond the largest step, and
  // without a size, the picture is served as it is.
  const int step = size && *size > 0 ? media::pictureStep(*size) : 0;
  const bool scaled = step != 0;
  const std::string coverID = coverArtID(cover->key);
  const std::string etag = "\"" + coverID + (scaled ? "-" + std::to_string(step) : std::string()) + "\"";
  auto answer = [&](std::string_view type, std::string_view bytes) {
    c.reply.status = 200;
    c.reply.headers.set("Content-Type", type);
    c.reply.headers.set("ETag", etag);
    c.reply.headers.set("Cache-Control", "public, max-age=31536000, immutable");
    c.reply.write(bytes);
    c.answered = true;
  };
  if (notModified(c.req, etag)) {
    c.reply.status = 304;
    c.reply.headers.set("ETag", etag);
    c.reply.headers.set("Cache-Control", "public, max-age=31536000, immutable");
    c.answered = true;
    return std::nullopt;
  }
  media::MediaHelper& helper = helperOf(c.api.pass());
  if (!scaled) {
    media::PictureSource source = pictureSource(v, *cover, helper);
    if (!source.bytes) return ssError{kGenericError, "the picture cannot be read or is larger than 16 MiB"};
    // Only bytes of a type the server decodes go out as they are: whatever else
    // sits under a picture's name is no business of the app's.
    const std::optional<std::string_view> type = media::pictureType(*source.bytes);
    if (!type || *type == "image/webp") return ssError{kGenericError, "the cover art is not a picture"};
    answer(*type, *source.bytes);
    return std::nullopt;
  }
  const media::PictureScaler::Result result =
      c.api.pictureCache().get(coverID, step, [&] { return pictureSource(v, *cover, helper); });
  if (result.busy) return ssError{kGenericError, "the server is busy scaling other pictures; try again"};
  if (result.unreadable) return ssError{kGenericError, "the picture cannot be read or is larger than 16 MiB"};
  if (result.error) {
    return ssError{kGenericError, *result.error == media::ScaleError::kTooLarge
                                      ? "the picture has more pixels than this server decodes"
                                      : "the picture cannot be decoded"};
  }
  answer("image/jpeg", *result.jpeg);
  return std::nullopt;
}

// ---- Lyrics -------------------------------------------------------------------------

// The lyrics of a track: a .lrc file beside it, else a .txt of the same name,
// else those embedded in the file, read by the media helper, and only when the
// pass found some there or has not read the file yet; nullopt when there are none.
// With `readsLeft`, the file is read only while it is above 0, and counts.
std::optional<media::Lyrics> lyricsOf(const Track& t, const media::MediaRef& m, media::MediaHelper& helper,
                                      int* readsLeft = nullptr) {
  const std::string path = t.Path();
  const std::string_view ext = library::extension(path);
  const std::string stem = path.substr(0, path.size() - ext.size());
  for (const char* beside : {".lrc", ".LRC", ".txt", ".TXT"}) {
    if (std::optional<std::string> text = media::readSmallFile(stem + beside, media::kMaxLyricsBytes)) {
      media::Lyrics lyrics = media::parseLyrics(*text);
      if (!lyrics.lines.empty()) return lyrics;
    }
  }
  if (m && !m->hasLyrics) return std::nullopt;
  if (readsLeft != nullptr) {
    if (*readsLeft <= 0) return std::nullopt;
    --*readsLeft;
  }
  media::ReadOptions options;
  options.lyrics = true;
  std::optional<media::MediaInfo> info = helper.read(path, options, media::Lane::kRequest);
  if (!info || info->lyrics.empty()) return std::nullopt;
  media::Lyrics lyrics = media::parseLyrics(info->lyrics);
  if (lyrics.lines.empty()) return std::nullopt;
  return lyrics;
}

Failure getLyricsBySongId(Call& c, SSWriter& w) {
  std::string_view id;
  if (Failure f = c.args.required("id", id)) return f;
  std::string_view bare = id;
  if (bare.starts_with("library:")) bare.remove_prefix(8);
  const BrowseView& v = c.tables();
  const Track* t = v.snapshot->find(bare);
  if (t == nullptr) return notFound("song");
  const media::MediaRef m = v.media->find(t->Key());
  const std::optional<media::Lyrics> lyrics = lyricsOf(*t, m, helperOf(c.api.pass()));
  w.begin("lyricsList");
  w.beginList("structuredLyrics");
  if (lyrics) {
    w.item();
    w.text("displayArtist", !lyrics->artist.empty() ? std::string_view(lyrics->artist)
                                                    : (m.read() ? m.artist() : t->Artist()));
    w.text("displayTitle", !lyrics->title.empty() ? std::string_view(lyrics->title) : (m.read() ? m.title() : t->Title()));
    w.text("lang", lyrics->lang.empty() ? std::string_view("xxx") : std::string_view(lyrics->lang));
    w.number("offset", 0);
    w.flag("synced", lyrics->synced);
    w.beginList("line");
    for (const media::LyricLine& line : lyrics->lines) {
      w.item();
      if (lyrics->synced) w.number("start", line.startMs);
      w.content(line.text);
      w.end();
    }
    w.end();
    w.end();
  }
  w.end();
  w.end();
  return std::nullopt;
}

// The most tracks whose lyrics one getLyrics looks for, and the most files it
// reads for embedded lyrics.
constexpr int kMaxLyricsLooks = 64;
constexpr int kMaxLyricsReads = 8;

Failure getLyrics(Call& c, SSWriter& w) {
  std::string_view artist, title;
  if (Failure f = c.args.one("artist", artist)) return f;
  if (Failure f = c.args.one("title", title)) return f;
  const BrowseView& v = c.tables();
  const std::string wantArtist = library::lowerText(artist);
  const std::string wantTitle = library::lowerText(title);
  std::optional<media::Lyrics> lyrics;
  std::string foundArtist, foundTitle;
  if (!wantTitle.empty()) {
    // The files looked at are bounded: a title that many tracks share costs a
    // few looks and fewer reads, not one of each per track.
    int looked = 0, readsLeft = kMaxLyricsReads;
    for (const Track& t : v.snapshot->tracks) {
      if (looked >= kMaxLyricsLooks) break;
      const media::MediaRef m = v.media->find(t.Key());
      const std::string_view a = m.read() ? m.artist() : t.Artist();
      const std::string_view ti = m.read() ? m.title() : t.Title();
      if (library::lowerText(ti) != wantTitle) continue;
      if (!wantArtist.empty() && library::lowerText(a) != wantArtist) continue;
      ++looked;
      lyrics = lyricsOf(t, m, helperOf(c.api.pass()), &readsLeft);
      if (!lyrics) continue;
      foundArtist = std::string(a);
      foundTitle = std::string(ti);
      break;
    }
  }
  w.begin("lyrics");
  if (lyrics) {
    w.text("artist", foundArtist);
    w.text("title", foundTitle);
    std::string text;
    for (const media::LyricLine& line : lyrics->lines) {
      if (!text.empty()) text.push_back('\n');
      text.append(line.text);
    }
    w.content(text);
  }
  w.end();
  return std::nullopt;
}

// Reports success and stores nothing, unlike the methods in kNotKept, which answer with an error.
Failure scrobble(Call&, SSWriter&) { return std::nullopt; }

// ---- What the library cannot know or keep ------------------------------------

// Methods answered with an empty element, which holds empty lists of the given names.
struct EmptyReply {
  std::string_view method;
  std::string_view element;
  // Places not filled are empty views, which handle skips: {"genre"} leaves two of them. An
  // element with a fourth list needs a larger array.
  std::array<std::string_view, 3> lists;
};
constexpr EmptyReply kEmptyReplies[] = {
    {"getPlaylists", "playlists", {"playlist"}},
    {"getStarred", "starred", {"artist", "album", "song"}},
    {"getStarred2", "starred2", {"artist", "album", "song"}},
    {"getNowPlaying", "nowPlaying", {"entry"}},
    {"getBookmarks", "bookmarks", {"bookmark"}},
    {"getShares", "shares", {"share"}},
    {"getPodcasts", "podcasts", {"channel"}},
    {"getNewestPodcasts", "newestPodcasts", {"episode"}},
    {"getInternetRadioStations", "internetRadioStations", {"internetRadioStation"}},
    {"getSimilarSongs", "similarSongs", {"song"}},
    {"getSimilarSongs2", "similarSongs2", {"song"}},
    {"getTopSongs", "topSongs", {"song"}},
    {"getArtistInfo", "artistInfo", {}},
    {"getArtistInfo2", "artistInfo2", {}},
    {"getAlbumInfo", "albumInfo", {}},
    {"getAlbumInfo2", "albumInfo", {}},
};

// Methods that would store something, with what it is that is not kept.
constexpr std::pair<std::string_view, std::string_view> kNotKept[] = {
    {"star", "stars"},
    {"unstar", "stars"},
    {"setRating", "ratings"},
    {"createPlaylist", "playlists"},
    {"updatePlaylist", "playlists"},
    {"deletePlaylist", "playlists"},
    {"savePlayQueue", "play queues"},
    {"savePlayQueueByIndex", "play queues"},
    {"createBookmark", "bookmarks"},
    {"deleteBookmark", "bookmarks"},
    {"createShare", "shares"},
    {"updateShare", "shares"},
    {"deleteShare", "shares"},
    {"createInternetRadioStation", "radio stations"},
    {"updateInternetRadioStation", "radio stations"},
    {"deleteInternetRadioStation", "radio stations"},
    {"createPodcastChannel", "podcasts"},
    {"deletePodcastChannel", "podcasts"},
    {"deletePodcastEpisode", "podcasts"},
    {"downloadPodcastEpisode", "podcasts"},
    {"refreshPodcasts", "podcasts"},
    {"addChatMessage", "chat messages"},
    {"createUser", "users"},
    {"updateUser", "users"},
    {"deleteUser", "users"},
    {"changePassword", "users"},
};

Failure getPlaylist(Call& c, SSWriter&) {
  std::string_view id;
  // A missing ID is reported as such; any ID given is unknown, since playlists are not kept.
  if (Failure f = c.args.required("id", id)) return f;
  return notFound("playlist");
}

// ---- The method table ----------------------------------------------------------

struct Entry {
  std::string_view name;
  // Names may share a function: "download" runs stream, and "startScan" only reports the scan
  // status.
  Method method;
  // False by default, so a new entry demands credentials unless it says otherwise.
  bool open = false;  // answers without credentials
};

constexpr Entry kMethods[] = {
    {"ping", ping},
    {"getLicense", getLicense},
    {"getOpenSubsonicExtensions", getOpenSubsonicExtensions, true},
    {"getScanStatus", getScanStatus},
    {"startScan", startScan},
    {"getUser", getUser},
    {"getMusicFolders", getMusicFolders},
    {"getIndexes", getIndexes},
    {"getMusicDirectory", getMusicDirectory},
    {"getArtists", getArtists},
    {"getArtist", getArtist},
    {"getAlbum", getAlbum},
    {"getSong", getSong},
    {"getAlbumList", getAlbumList},
    {"getAlbumList2", getAlbumList2},
    {"getRandomSongs", getRandomSongs},
    {"search2", search2},
    {"search3", search3},
    {"stream", stream},
    {"download", download},
    {"getCoverArt", getCoverArt},
    {"getAvatar", getAvatar, true},
    {"getGenres", getGenres},
    {"getSongsByGenre", getSongsByGenre},
    {"getLyrics", getLyrics},
    {"getLyricsBySongId", getLyricsBySongId},
    {"scrobble", scrobble},
    {"getPlaylist", getPlaylist},
    {"getPlayQueue", ping},  // no queue was saved: the envelope without a child
};

// The record writers that the state methods write with.
void albumRecord(SSWriter& w, const BrowseView& v, const Browse& b, uint32_t pos, bool id3) {
  albumItem(w, b, pos, id3, v.marks);
}
void artistRecord(SSWriter& w, const BrowseView& v, const BrowseArtist& artist, bool id3) {
  artistItem(w, artist, id3, v.marks);
}
constexpr RecordWriters kRecordWriters{songFields, songItems, albumRecord, artistRecord};

// Begins its own writer instead of using the method's, so elements left half-written by a failed
// method do not reach the reply.
void writeFailure(web::Reply& reply, Form form, const ssError& error) {
  SSWriter w(form, "failed");
  w.begin("error");
  w.number("code", error.Code);
  w.text("message", error.Message);
  w.end();
  std::move(w).finish(reply);
}

// True for the media type application/x-www-form-urlencoded, whatever its case
// and parameters.
bool isFormType(std::string_view value) {
  // Without a semicolon find gives npos, and substr then takes the whole value. With ";
  // charset=UTF-8" after it, only the type before the semicolon is compared.
  value = library::trimSpace(value.substr(0, value.find(';')));
  return web::equalsIgnoreCase(value, "application/x-www-form-urlencoded");
}

}  // namespace

CompatApi::CompatApi(const library::Library& lib, std::string passcode, media::MediaPass* pass, std::string ffmpeg,
                     store::Store* store)
    : lib_(lib),
      passcode_(std::move(passcode)),
      pass_(pass),
      pictures_(std::make_shared<PictureCache>(helperOf(pass))),
      transcoder_(std::move(ffmpeg)),
      state_(store, lib, [this] { return browse(); }) {
  // The tables are built again, on the pass's thread, for every table it
  // publishes, so that requests find them ready.
  if (pass_ != nullptr) pass_->onPublish([this] { cache_.refresh(lib_, pass_); });
}

void CompatApi::handle(web::Reply& reply, const web::Request& req) {
  std::string_view name = req.path;
  name.remove_prefix(std::min(name.size(), std::string_view("/rest/").size()));
  if (name.ends_with(".view")) name.remove_suffix(5);

  // A POST may carry its parameters in a form body, read after the query's.
  Failure bodyProblem;
  web::Params body;
  const bool post = req.method == "POST";
  if (post) {
    const std::string_view length = req.headers.get("Content-Length");
    const bool hasBody = req.headers.has("Transfer-Encoding") || (!length.empty() && length != "0");
    if (req.formBodyTooLarge) {
      bodyProblem = ssError{kGenericError, "the form body is larger than 1 MiB"};
    } else if (hasBody && !isFormType(req.headers.get("Content-Type"))) {
      bodyProblem = ssError{kGenericError, "a POST body must be of type application/x-www-form-urlencoded"};
    } else {
      body = web::parseQuery(req.formBody);
    }
  }
  const Args args(req.params, post ? &body : nullptr);
  const Form form = args.first("f") == "json" ? Form::Json : Form::Xml;
  if (bodyProblem) return writeFailure(reply, form, *bodyProblem);

  // With a store, what users do is kept by the state methods.
  const StateMethod stateMethod = state_.store() != nullptr ? findStateMethod(name) : nullptr;
  Method method = nullptr;
  bool open = false;
  for (const Entry& e : kMethods) {
    if (stateMethod == nullptr && e.name == name) {
      method = e.method;
      open = e.open;
      break;
    }
  }
  if (!open) {
    if (Failure f = checkCredentials(args, req.headers.get("X-Lyravale-Token"), passcode_)) {
      return writeFailure(reply, form, *f);
    }
  }

  SSWriter w(form, "ok");
  if (stateMethod != nullptr) {
    Call call{*this, args, req, reply, lib_};
    StateCall state{state_, args, call.tables(), requestUser(args), kRecordWriters};
    if (const Failure failed = stateMethod(state, w)) return writeFailure(reply, form, *failed);
    state_.changed();
    return std::move(w).finish(reply);
  }
  if (method == nullptr) {
    for (const EmptyReply& e : kEmptyReplies) {
      if (e.method != name) continue;
      w.begin(e.element);
      for (std::string_view list : e.lists) {
        if (list.empty()) continue;
        w.beginList(list);
        w.end();
      }
      w.end();
      return std::move(w).finish(reply);
    }
    for (const auto& [kept, what] : kNotKept) {
      if (kept != name) continue;
      return writeFailure(reply, form,
                          ssError{kGenericError, "this server keeps no " + std::string(what) + ": " +
                                                     std::string(name) + " stored nothing"});
    }
    return writeFailure(reply, form,
                        ssError{kNotFound, "method \"" + std::string(name.substr(0, 60)) +
                                               "\" is not supported by this server"});
  }

  Call call{*this, args, req, reply, lib_};
  const Failure failed = method(call, w);
  if (call.answered) return;
  if (failed) return writeFailure(reply, form, *failed);
  std::move(w).finish(reply);
}

std::vector<std::string_view> compatMethodNames() {
  std::vector<std::string_view> names;
  for (const Entry& e : kMethods) names.push_back(e.name);
  for (const EmptyReply& e : kEmptyReplies) names.push_back(e.method);
  for (const auto& [kept, what] : kNotKept) names.push_back(kept);
  for (std::string_view state : stateMethodNames()) names.push_back(state);
  return names;
}

web::Handler compatHandler(const library::Library& lib, std::string passcode, media::MediaPass* pass,
                           std::string ffmpeg, store::Store* store) {
  auto api = std::make_shared<CompatApi>(lib, std::move(passcode), pass, std::move(ffmpeg), store);
  return [api](web::Reply& reply, const web::Request& req) { api->handle(reply, req); };
}

}  // namespace lyravale::subsonic
