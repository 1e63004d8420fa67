/*
 * Answers Subsonic API requests from the browse tables and the track index. CompatApi::handle cuts
 * the method name from the path, joins query and form parameters, checks credentials unless the
 * method is open, and calls the function found in kMethods; other names go through the tables of
 * empty replies and refused writes. A method fills a writer begun as "ok", and an error it returns
 * replaces that with a fresh "failed" envelope. Methods that answer with audio or a plain 404
 * write the reply themselves and set `answered`. Call::tables holds one snapshot with its tables
 * for the whole call, so that positions taken from one fit the other.
 */
#include "pc-library/subsonic/compat.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pc-library/library/text.h"
#include "pc-library/library/track.h"
#include "pc-library/subsonic/args.h"
#include "pc-library/subsonic/auth.h"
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

  // The installed index and its tables, fetched once per call.
  const BrowseView& tables() {
    // Fetched on first use, so methods such as ping never ask for the tables. Later uses get the
    // same view even if a new index is installed meanwhile, which keeps positions and pointers
    // valid for the whole call.
    if (!view_.browse) view_ = api.browse();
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

// The fields of a song (a Child of the Subsonic schema), in the schema's order.
void songFields(SSWriter& w, const BrowseView& v, uint32_t pos) {
  // `pos` must come from this same view. albumOfTrack leads from the track to its album, and the
  // album to its artist, without a search by name.
  const Track& t = v.snapshot->tracks[pos];
  const BrowseAlbum& album = v.browse->albums[v.browse->albumOfTrack[pos]];
  const BrowseArtist& artist = v.browse->artists[album.artist];
  w.text("id", t.ID());
  w.text("parent", album.ID);
  w.flag("isDir", false);
  w.text("title", t.Title());
  // The raw field, which is empty for a track without an album, although the album its albumId
  // leads to is named kNoAlbum.
  w.text("album", t.Album());
  w.text("artist", t.Artist());
  // Asked for when the song is written. If no size can be had the field is left out, and the song
  // is still listed.
  if (const std::optional<int64_t> size = fileSize(t.Path())) w.number("size", *size);
  w.text("contentType", t.Mime());
  w.text("suffix", suffixOf(t));
  w.text("path", t.Rel());
  w.text("albumId", album.ID);
  w.text("artistId", artist.ID);
  w.text("type", "music");
}

void songItem(SSWriter& w, const BrowseView& v, uint32_t pos) {
  w.item();
  songFields(w, v, pos);
  w.end();
}

// An album as a folder (a Child with isDir) below its artist's folder.
void albumChildFields(SSWriter& w, const Browse& b, const BrowseAlbum& album) {
  // The parent is the artist's ID, which getMusicDirectory accepts, so a player can climb from an
  // album folder to its artist.
  const BrowseArtist& artist = b.artists[album.artist];
  w.text("id", album.ID);
  w.text("parent", artist.ID);
  w.flag("isDir", true);
  w.text("title", album.Name);
  w.text("album", album.Name);
  w.text("artist", artist.Name);
}

// An album by its tags (AlbumID3).
void albumFields(SSWriter& w, const Browse& b, const BrowseAlbum& album) {
  // Writes fields only and leaves opening and closing to the caller, because getAlbum adds the
  // song list inside the same element.
  const BrowseArtist& artist = b.artists[album.artist];
  w.text("id", album.ID);
  w.text("name", album.Name);
  w.text("artist", artist.Name);
  w.text("artistId", artist.ID);
  w.number("songCount", album.songCount);
}

// `id3` chooses between the tag form and the folder form of the same album, which lets albumList
// and search serve both API families with one body.
void albumItem(SSWriter& w, const Browse& b, uint32_t pos, bool id3) {
  w.item();
  if (id3) {
    albumFields(w, b, b.albums[pos]);
  } else {
    albumChildFields(w, b, b.albums[pos]);
  }
  w.end();
}

// An artist: its ID and name, and for the tag methods (ArtistID3) its album count.
void artistItem(SSWriter& w, const BrowseArtist& artist, bool id3) {
  w.item();
  w.text("id", artist.ID);
  w.text("name", artist.Name);
  if (id3) w.number("albumCount", artist.albumCount);
  w.end();
}

// The artists under their initials, for getIndexes and getArtists.
void artistIndexes(SSWriter& w, const Browse& b, bool id3) {
  w.beginList("index");
  for (const BrowseIndex& index : b.indexes) {
    w.item();
    w.text("name", index.Name);
    w.beginList("artist");
    for (uint32_t pos : index.artists) artistItem(w, b.artists[pos], id3);
    // Closes the artist list; the next call closes the item of this initial. Each begin, beginList
    // and item needs its own end, innermost first.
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

Failure getOpenSubsonicExtensions(Call&, SSWriter& w) {
  w.beginList("openSubsonicExtensions");
  for (std::string_view name : kExtensions) {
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
  // The index is rebuilt in the background without a visible scanning state.
  w.begin("scanStatus");
  w.flag("scanning", false);
  // Reads the installed snapshot directly instead of calling tables(), so a player that polls the
  // status does not set off a build of the browse tables.
  w.number("count", static_cast<int64_t>(c.lib.current()->tracks.size()));
  w.end();
  return std::nullopt;
}

Failure getUser(Call& c, SSWriter& w) {
  std::string_view name;
  if (Failure f = c.args.one("username", name)) return f;
  // Without a name the login name in "u" is used. Only when both are empty is the parameter
  // reported missing. The roles below are the same whatever the name.
  if (name.empty()) name = c.args.first("u");
  if (name.empty()) return ssError{kMissingParameter, "required parameter \"username\" is missing"};
  w.begin("user");
  w.text("username", name);
  w.flag("scrobblingEnabled", false);
  w.flag("adminRole", false);
  w.flag("settingsRole", false);
  // Download and stream are the two roles switched on, in line with the method table; uploads have
  // no entry, and changes to playlists or shares are refused through kNotKept.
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
  // The time the tables were built, not a file date: it moves on when a new index is installed and
  // first browsed.
  w.number("lastModified", b.builtAtMs);
  // No article is skipped in sorting: initialKey takes the very first character, so an artist
  // beginning with "The" stands under T.
  w.text("ignoredArticles", "");
  artistIndexes(w, b, /*id3=*/false);
  w.end();
  return std::nullopt;
}

Failure getMusicDirectory(Call& c, SSWriter& w) {
  std::string_view id;
  if (Failure f = c.args.required("id", id)) return f;
  const BrowseView& v = c.tables();
  const Browse& b = *v.browse;
  // The prefix of the ID decides the kind. artist() refuses "al-" IDs and album() refuses "ar-"
  // IDs, so the order of the two attempts does not matter.
  if (const BrowseArtist* artist = b.artist(id)) {
    w.begin("directory");
    w.text("id", artist->ID);
    w.text("name", artist->Name);
    w.beginList("child");
    // An artist's albums stand side by side in `albums`, so first position and count are enough to
    // walk them.
    for (uint32_t i = 0; i < artist->albumCount; ++i) {
      w.item();
      albumChildFields(w, b, b.albums[artist->firstAlbum + i]);
      w.end();
    }
    w.end();
    w.end();
    return std::nullopt;
  }
  if (const BrowseAlbum* album = b.album(id)) {
    w.begin("directory");
    w.text("id", album->ID);
    w.text("parent", b.artists[album->artist].ID);
    w.text("name", album->Name);
    w.beginList("child");
    for (uint32_t i = 0; i < album->songCount; ++i) songItem(w, v, b.songs[album->firstSong + i]);
    w.end();
    w.end();
    return std::nullopt;
  }
  // Reached for malformed and outdated IDs, and for track IDs, since a song is not a directory.
  return notFound("directory");
}

// ---- By tags ------------------------------------------------------------------

Failure getArtists(Call& c, SSWriter& w) {
  if (Failure f = checkFolder(c.args)) return f;
  const Browse& b = *c.tables().browse;
  w.begin("artists");
  w.text("ignoredArticles", "");
  artistIndexes(w, b, /*id3=*/true);
  w.end();
  return std::nullopt;
}

Failure getArtist(Call& c, SSWriter& w) {
  std::string_view id;
  if (Failure f = c.args.required("id", id)) return f;
  const Browse& b = *c.tables().browse;
  const BrowseArtist* artist = b.artist(id);
  // Tested before anything of the artist is read: an ID kept by a player can name an artist whose
  // tracks have since left the index.
  if (artist == nullptr) return notFound("artist");
  w.begin("artist");
  w.text("id", artist->ID);
  w.text("name", artist->Name);
  w.number("albumCount", artist->albumCount);
  w.beginList("album");
  for (uint32_t i = 0; i < artist->albumCount; ++i) albumItem(w, b, artist->firstAlbum + i, /*id3=*/true);
  w.end();
  w.end();
  return std::nullopt;
}

Failure getAlbum(Call& c, SSWriter& w) {
  std::string_view id;
  if (Failure f = c.args.required("id", id)) return f;
  const BrowseView& v = c.tables();
  const BrowseAlbum* album = v.browse->album(id);
  if (album == nullptr) return notFound("album");
  w.begin("album");
  // The album's own fields come first and the songs follow as a list inside the same element,
  // which the last end() closes.
  albumFields(w, *v.browse, *album);
  w.beginList("song");
  for (uint32_t i = 0; i < album->songCount; ++i) songItem(w, v, v.browse->songs[album->firstSong + i]);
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
enum class ListOrder { ByName, ByArtist, Random, Nothing };

// The list types of the Subsonic API. Nothing is played, rated or starred here,
// and no year, genre or date is known: such lists are empty, and "newest" (every
// album is equally new) is the alphabetical list.
constexpr std::pair<std::string_view, ListOrder> kListTypes[] = {
    {"random", ListOrder::Random},          {"newest", ListOrder::ByName},
    {"alphabeticalByName", ListOrder::ByName}, {"alphabeticalByArtist", ListOrder::ByArtist},
    {"highest", ListOrder::Nothing},        {"frequent", ListOrder::Nothing},
    {"recent", ListOrder::Nothing},         {"starred", ListOrder::Nothing},
    {"byYear", ListOrder::Nothing},         {"byGenre", ListOrder::Nothing},
};

// Serves both album list methods. The parameters are checked before the tables are fetched, so a
// refused request causes no build.
Failure albumList(Call& c, SSWriter& w, bool id3) {
  std::string_view type;
  if (Failure f = c.args.required("type", type)) return f;
  const auto known = std::find_if(std::begin(kListTypes), std::end(kListTypes),
                                  [&](const auto& entry) { return entry.first == type; });
  if (known == std::end(kListTypes)) {
    std::string accepted;
    // Collects the names in table order, so a type added to kListTypes appears in the message by
    // itself.
    for (const auto& [name, order] : kListTypes) accepted += (accepted.empty() ? "" : ", ") + std::string(name);
    // The echoed type is cut to 40 bytes, so a very long parameter does not swell the reply.
    return ssError{kGenericError, "unknown list type \"" + std::string(type.substr(0, 40)) + "\"; accepted: " + accepted};
  }
  int64_t size = 0, offset = 0;
  if (Failure f = c.args.count("size", 10, kListMax, size)) return f;
  if (Failure f = c.args.count("offset", 0, kNoMax, offset)) return f;
  if (Failure f = checkFolder(c.args)) return f;
  // The list will be empty in any case, but both years are still demanded, so a malformed request
  // gets an error and not an empty success.
  if (type == "byYear") {
    std::optional<int64_t> from, to;
    if (Failure f = c.args.integer("fromYear", from)) return f;
    if (Failure f = c.args.integer("toYear", to)) return f;
    if (!from || !to) return ssError{kMissingParameter, "required parameters \"fromYear\" and \"toYear\" are missing"};
  }
  if (type == "byGenre") {
    std::string_view genre;
    if (Failure f = c.args.required("genre", genre)) return f;
  }

  const Browse& b = *c.tables().browse;
  const int64_t total = static_cast<int64_t>(b.albums.size());
  w.begin(id3 ? "albumList2" : "albumList");
  w.beginList("album");
  switch (known->second) {
    case ListOrder::Random:
      // The offset plays no part here: each call draws afresh, so successive pages of a random
      // list may repeat albums.
      for (uint32_t pos : sample(static_cast<uint32_t>(total), static_cast<uint32_t>(size))) albumItem(w, b, pos, id3);
      break;
    case ListOrder::ByName:
    case ListOrder::ByArtist:
      // The order of the tests matters. An offset near INT64_MAX fails i < total at once, so
      // offset + size is not computed and cannot overflow.
      for (int64_t i = offset; i < total && i < offset + size; ++i) {
        // `albums` is itself in artist order, so there the index is the position; by name it has
        // to go through albumsByName.
        const uint32_t pos = known->second == ListOrder::ByName ? b.albumsByName[i] : static_cast<uint32_t>(i);
        albumItem(w, b, pos, id3);
      }
      break;
    // Writes no items, but the list has been opened and is closed below, so the reply carries an
    // empty list and not an error.
    case ListOrder::Nothing:
      break;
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
  // The years are parsed although their values are never compared: only their presence counts, and
  // a bad number can still be reported.
  if (Failure f = c.args.integer("fromYear", from)) return f;
  if (Failure f = c.args.integer("toYear", to)) return f;
  if (Failure f = checkFolder(c.args)) return f;
  const BrowseView& v = c.tables();
  w.begin("randomSongs");
  w.beginList("song");
  // No track has a genre or a year, so a filter on either leaves nothing.
  if (genre.empty() && !from && !to) {
    // The sampled numbers are track positions themselves, so no album grouping affects the choice
    // and each song is equally likely.
    const auto n = static_cast<uint32_t>(v.snapshot->tracks.size());
    for (uint32_t pos : sample(n, static_cast<uint32_t>(size))) songItem(w, v, pos);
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
  // Each row holds a parameter's name, its default and the address of the variable to fill. The
  // first bad value ends the search before any table is fetched.
  for (auto [name, fallback, out] : {std::tuple{"artistCount", 20, &artistCount}, {"artistOffset", 0, &artistOffset},
                                     {"albumCount", 20, &albumCount}, {"albumOffset", 0, &albumOffset},
                                     {"songCount", 20, &songCount}, {"songOffset", 0, &songOffset}}) {
    if (Failure f = c.args.count(name, fallback, kNoMax, *out)) return f;
  }
  if (Failure f = checkFolder(c.args)) return f;
  const bool all = meansEverything(query);
  // Artists and albums are compared by their Lower text, so the query must go through the same
  // lowerText: "BB" then finds both "ABBA" and "abba".
  const std::string lower = all ? std::string() : library::lowerText(query);
  auto has = [&](std::string_view text) { return all || text.find(lower) != std::string_view::npos; };

  const BrowseView& v = c.tables();
  const Browse& b = *v.browse;
  const auto& tracks = v.snapshot->tracks;
  w.begin(id3 ? "searchResult3" : "searchResult2");
  w.beginList("artist");
  page(static_cast<int64_t>(b.artists.size()), artistOffset, artistCount,
       [&](int64_t i) { return has(b.artists[i].Lower); },
       [&](int64_t i) { artistItem(w, b.artists[i], id3); });
  w.end();
  w.beginList("album");
  page(static_cast<int64_t>(b.albums.size()), albumOffset, albumCount,
       [&](int64_t i) { return has(b.albums[i].Lower); },
       [&](int64_t i) { albumItem(w, b, static_cast<uint32_t>(i), id3); });
  w.end();
  // The songs may be the whole library: they are written while the reply is sent.
  if (all) {
    // Everything: the page is a slice of the index, found without a walk.
    const int64_t total = static_cast<int64_t>(tracks.size());
    // The start is cut to the total first, then the count to what remains, so neither can pass the
    // end. With 10 tracks, offset 8 and count 20 give songs 8 and 9; offset 50 gives none.
    const int64_t first = std::min(songOffset, total);
    const int64_t count = std::min(songCount, total - first);
    // Though `v` is a reference here, the lambda captures a copy, whose shared pointers keep
    // snapshot and tables alive after this call ends. Capturing by reference would leave it
    // pointing into a finished Call.
    w.laterList("song", static_cast<std::size_t>(count), [v, first](SSWriter& iw, std::size_t i) {
      songItem(iw, v, static_cast<uint32_t>(first + static_cast<int64_t>(i)));
    });
  } else {
    // The matching is done now, because the list needs its length up front; only positions are
    // kept, and the records are written later.
    std::vector<uint32_t> found;
    page(static_cast<int64_t>(tracks.size()), songOffset, songCount,
         [&](int64_t i) { return has(tracks[i].SongSearchText()); },
         [&](int64_t i) { found.push_back(static_cast<uint32_t>(i)); });
    // Read before the move below. Within one call the order of arguments is unspecified, so size()
    // there could see an emptied vector.
    const std::size_t count = found.size();
    w.laterList("song", count, [v, found = std::move(found)](SSWriter& iw, std::size_t i) {
      songItem(iw, v, found[i]);
    });
  }
  w.end();
  return std::nullopt;
}

Failure search2(Call& c, SSWriter& w) { return search(c, w, false); }
Failure search3(Call& c, SSWriter& w) { return search(c, w, true); }

// ---- Play -------------------------------------------------------------------------

Failure stream(Call& c, SSWriter&) {
  std::string_view id;
  if (Failure f = c.args.required("id", id)) return f;
  // Only this lookup drops the "library:" prefix; serveID below receives the ID as it was given.
  std::string_view bare = id;
  if (bare.starts_with("library:")) bare.remove_prefix(8);
  if (c.lib.current()->find(bare) == nullptr) return notFound("song");
  // serveID answers 404 when the file is gone since the last scan; that becomes
  // the envelope too, on a reply that keeps the headers set so far.
  web::Reply attempt;
  // serveID works on a separate reply that starts with the headers already set. If it fails,
  // c.reply is still untouched and can take the error envelope.
  attempt.headers = c.reply.headers;
  web::serveID(c.lib, attempt, c.req, id);
  // Only a 404 without a file becomes an envelope; other statuses pass through to the player as
  // serveID set them.
  if (attempt.status == 404 && !attempt.file) return ssError{kNotFound, "song not found: its file cannot be read"};
  c.reply = std::move(attempt);
  // Without this, handle would go on to finish the "ok" envelope on the reply that now holds the
  // audio.
  c.answered = true;
  return std::nullopt;
}

Failure getCoverArt(Call& c, SSWriter&) {
  // Nothing but paths is known: there is no cover art to look for.
  web::errorReply(c.reply, 404, "404 page not found");
  // Keeps the plain HTTP 404 as the answer; the envelope begun by handle is dropped unwritten.
  c.answered = true;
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
    {"getGenres", "genres", {"genre"}},
    {"getPlaylists", "playlists", {"playlist"}},
    {"getStarred", "starred", {"artist", "album", "song"}},
    {"getStarred2", "starred2", {"artist", "album", "song"}},
    {"getNowPlaying", "nowPlaying", {"entry"}},
    {"getBookmarks", "bookmarks", {"bookmark"}},
    {"getShares", "shares", {"share"}},
    {"getPodcasts", "podcasts", {"channel"}},
    {"getNewestPodcasts", "newestPodcasts", {"episode"}},
    {"getInternetRadioStations", "internetRadioStations", {"internetRadioStation"}},
    {"getSongsByGenre", "songsByGenre", {"song"}},
    {"getSimilarSongs", "similarSongs", {"song"}},
    {"getSimilarSongs2", "similarSongs2", {"song"}},
    {"getTopSongs", "topSongs", {"song"}},
    {"getArtistInfo", "artistInfo", {}},
    {"getArtistInfo2", "artistInfo2", {}},
    {"getAlbumInfo", "albumInfo", {}},
    {"getAlbumInfo2", "albumInfo", {}},
    {"getLyrics", "lyrics", {}},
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

// Names are matched exactly, including case, and the first match wins. kEmptyReplies and kNotKept
// are consulted only for names not found here, so an entry here takes precedence over one there.
constexpr Entry kMethods[] = {
    {"ping", ping},
    {"getLicense", getLicense},
    {"getOpenSubsonicExtensions", getOpenSubsonicExtensions, true},
    {"getScanStatus", getScanStatus},
    {"startScan", getScanStatus},  // the index rescans by itself every 20 seconds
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
    {"download", stream},
    {"getCoverArt", getCoverArt, true},
    {"getAvatar", getCoverArt, true},
    {"scrobble", scrobble},
    {"getPlaylist", getPlaylist},
    {"getPlayQueue", ping},  // no queue was saved: the envelope without a child
};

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

CompatApi::CompatApi(const library::Library& lib, std::string passcode)
    : lib_(lib), passcode_(std::move(passcode)) {}

void CompatApi::handle(web::Reply& reply, const web::Request& req) {
  std::string_view name = req.path;
  // Cuts six characters, or the whole path if it is shorter, as removing more than there is would
  // be undefined. "/rest/ping.view" becomes "ping.view" here and "ping" on the next line.
  name.remove_prefix(std::min(name.size(), std::string_view("/rest/").size()));
  if (name.ends_with(".view")) name.remove_suffix(5);

  // A POST may carry its parameters in a form body, read after the query's.
  Failure bodyProblem;
  // Declared out here because `args` receives its address and is used until the end of the call.
  web::Params body;
  const bool post = req.method == "POST";
  if (post) {
    const std::string_view length = req.headers.get("Content-Length");
    // A POST with neither a transfer encoding nor a length above zero counts as having no body, so
    // it needs no Content-Type.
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
  // A body problem is held back until here because the error must be written in the form that "f"
  // asks for. The body was not parsed then, so "f" can come only from the query.
  if (bodyProblem) return writeFailure(reply, form, *bodyProblem);

  Method method = nullptr;
  // Stays false for a name not in kMethods, so unknown methods, empty replies and refused writes
  // all pass the credentials check first. The table is searched before the check because it says
  // which methods are open.
  bool open = false;
  for (const Entry& e : kMethods) {
    if (e.name == name) {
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
  if (method == nullptr) {
    for (const EmptyReply& e : kEmptyReplies) {
      if (e.method != name) continue;
      w.begin(e.element);
      for (std::string_view list : e.lists) {
        // An empty name marks an unused place in the array and must not open a list.
        if (list.empty()) continue;
        w.beginList(list);
        w.end();
      }
      w.end();
      return std::move(w).finish(reply);
    }
    for (const auto& [kept, what] : kNotKept) {
      if (kept != name) continue;
      // The name is echoed whole, since it equals an entry of the table; the unknown name below
      // can be any length and is cut to 60 bytes.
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
  // The order matters: an answered reply must not be touched again, an error replaces what was
  // written, and only then is the "ok" envelope finished.
  if (call.answered) return;
  if (failed) return writeFailure(reply, form, *failed);
  std::move(w).finish(reply);
}

web::Handler compatHandler(const library::Library& lib, std::string passcode) {
  // The handler owns the object through a shared pointer, so copies of it use one CompatApi, which
  // lives until the last copy is gone.
  auto api = std::make_shared<CompatApi>(lib, std::move(passcode));
  return [api](web::Reply& reply, const web::Request& req) { api->handle(reply, req); };
}

}  // namespace lyravale::subsonic
