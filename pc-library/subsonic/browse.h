// The artists and albums of one installed index, for the browsing methods of the
// compatible mode. They come from the tracks' Artist and Album fields alone: an
// artist per distinct Artist, an album per distinct pair of Artist and Album.
// Their IDs are made from those names, as track IDs are made from Rel, so they
// stay the same across rescans and restarts; the prefixes "ar-" and "al-" keep
// them apart from each other and from track IDs (16 bare hexadecimal digits).
//
// A Browse is built once per installed snapshot and never changed; any thread
// may read it. BrowseCache hands out the tables of the installed snapshot,
// building them at the first request after an install, under its own mutex and
// never under libraryLock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pc-library/library/index.h"

namespace lyravale::subsonic {

// The name under which the tracks without an album are listed as one album.
inline constexpr std::string_view kNoAlbum = "[no album]";

struct BrowseArtist {
  std::string ID;             // "ar-" and 16 hexadecimal digits of SHA-1(Artist)
  std::string Name;           // the tracks' Artist
  std::string Lower;          // lowerText(Name), for sorting and search
  uint32_t firstAlbum = 0;    // its albums are albums[firstAlbum, firstAlbum + albumCount)
  uint32_t albumCount = 0;
};

struct BrowseAlbum {
  std::string ID;             // "al-" and 16 hexadecimal digits of SHA-1(Artist NUL Album)
  std::string Name;           // the tracks' Album, or kNoAlbum when that is empty
  std::string Lower;          // lowerText(Name)
  uint32_t artist = 0;        // position in artists
  uint32_t firstSong = 0;     // its tracks are songs[firstSong, firstSong + songCount)
  uint32_t songCount = 0;
};

// The artists whose names begin with one initial: an ASCII letter in upper case,
// "#" for other ASCII characters, else the first character (its upper and lower
// case together, shown as the group's first artist writes it).
struct BrowseIndex {
  std::string Name;
  std::vector<uint32_t> artists;  // positions in artists, in artist order
};

struct Browse {
  std::vector<BrowseArtist> artists;  // ascending by Lower, then by Name's bytes
  // Grouped by artist in artist order; each artist's ascending by Lower, then Name.
  // This is also the order of the list sorted by artist.
  std::vector<BrowseAlbum> albums;
  std::vector<uint32_t> albumsByName;  // album positions ascending by Lower, then artist
  std::vector<uint32_t> songs;         // track positions grouped by album, each group in index order
  std::vector<uint32_t> albumOfTrack;  // the album position of each track position
  std::vector<BrowseIndex> indexes;    // "#" first, then by initial
  int64_t builtAtMs = 0;               // when the tables were built, milliseconds since the epoch

  // The artist or album with this ID, or nullptr (also for an ID of another kind).
  const BrowseArtist* artist(std::string_view id) const;
  const BrowseAlbum* album(std::string_view id) const;

  // Sorted (digest, position) pairs behind the lookups.
  std::vector<std::pair<uint64_t, uint32_t>> artistKeys;
  std::vector<std::pair<uint64_t, uint32_t>> albumKeys;
};

// Builds the tables for the tracks of `snapshot`.
std::shared_ptr<const Browse> buildBrowse(const library::Snapshot& snapshot);

// The IDs, as buildBrowse gives them.
std::string artistID(std::string_view artist);
std::string albumID(std::string_view artist, std::string_view album);

// The installed snapshot together with its tables.
struct BrowseView {
  std::shared_ptr<const library::Snapshot> snapshot;
  std::shared_ptr<const Browse> browse;
};

class BrowseCache {
 public:
  // The installed snapshot and its tables, built now if this is the first call
  // since that snapshot was installed. Callers for the same snapshot wait for one
  // build rather than building twice.
  BrowseView get(const library::Library& lib);

 private:
  std::mutex mu_;
  // The snapshot the tables belong to; weak, so that the cache never keeps a
  // replaced index alive. Guarded by mu_.
  std::weak_ptr<const library::Snapshot> snapshot_;
  std::shared_ptr<const Browse> browse_;  // Guarded by mu_.
};

}  // namespace lyravale::subsonic
