// The artists and albums of one installed index, for the browsing methods of the
// compatible mode. By folders they come from the tracks' Artist and Album fields
// (the path's names): an artist per distinct Artist, an album per distinct pair
// of Artist and Album. By tags they come from what the media pass read: an album
// per album artist (else artist) and album name, the path's names standing in
// for tags a file lacks or that were not read yet. Their IDs are made from those
// names, as track IDs are made from Rel, so they stay the same across rescans,
// restarts and passes; the prefixes "ar-" and "al-" keep them apart from each
// other and from track IDs (16 bare hexadecimal digits), "co-" marks cover art.
//
// A Browse is built once per installed snapshot and media table and never
// changed; any thread may read it. BrowseCache hands out the tables of the
// installed snapshot, building them at the first request after an install (and
// again in the background whenever the media pass publishes), under its own
// mutex and never under libraryLock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pc-library/library/index.h"
#include "pc-library/media/pass.h"
#include "pc-library/store/store.h"

namespace lyravale::subsonic {

// The name under which the tracks without an album are listed as one album.
inline constexpr std::string_view kNoAlbum = "[no album]";

// An ID as written: a prefix of three characters and 16 lower-case hexadecimal
// digits, in a buffer of its own, so that the tables keep only the number.
class BrowseID {
 public:
  BrowseID(std::string_view prefix, uint64_t key);
  operator std::string_view() const { return {text_, sizeof text_}; }
  std::string str() const { return std::string(text_, sizeof text_); }

 private:
  char text_[19];
};

struct BrowseArtist {
  uint64_t key = 0;           // the first 8 bytes of SHA-1(Name), big-endian
  uint64_t coverKey = 0;      // the cover of its first album that has one, when hasCover
  // In the tables' texts: Name, then Lower unless that is the same (lowerSize 0).
  const char* text = nullptr;
  uint32_t nameSize = 0, lowerSize = 0;
  uint32_t firstAlbum = 0;    // its albums are albums[firstAlbum, firstAlbum + albumCount)
  uint32_t albumCount = 0;
  bool hasCover = false;

  BrowseID ID() const { return {"ar-", key}; }
  // The tracks' Artist.
  std::string_view Name() const { return {text, nameSize}; }
  // lowerText(Name), for sorting and search.
  std::string_view Lower() const { return lowerSize == 0 ? Name() : std::string_view(text + nameSize, lowerSize); }
  // The "co-" ID of its cover; requires hasCover.
  BrowseID coverArt() const { return {"co-", coverKey}; }
};

struct BrowseAlbum {
  uint64_t key = 0;           // the first 8 bytes of SHA-1(Artist NUL Album), big-endian
  // In the tables' texts: Name, then Lower unless that is the same (lowerSize 0).
  const char* text = nullptr;
  uint32_t nameSize = 0, lowerSize = 0;
  // From the media of its songs (0 or empty where none is known).
  std::string_view genre;     // the first song's first genre that is set, in the media table's texts
  int64_t durationMs = 0;     // the sum of its songs' durations
  int64_t newestNs = 0;       // the latest modification time of its files
  uint64_t coverKey = 0;      // the key of its picture in covers, when hasCover
  uint32_t artist = 0;        // position in artists
  uint32_t firstSong = 0;     // its tracks are songs[firstSong, firstSong + songCount)
  uint32_t songCount = 0;
  int year = 0;               // the first song's year that is set
  bool hasCover = false;

  BrowseID ID() const { return {"al-", key}; }
  // The tracks' Album, or kNoAlbum when that is empty.
  std::string_view Name() const { return {text, nameSize}; }
  // lowerText(Name), for sorting and search.
  std::string_view Lower() const { return lowerSize == 0 ? Name() : std::string_view(text + nameSize, lowerSize); }
  // The "co-" ID of its picture; requires hasCover.
  BrowseID coverArt() const { return {"co-", coverKey}; }
};

// Where a cover-art ID's picture comes from: the picture file that stands for
// the folder of the track at `track` (or for the folder above a disc folder), or,
// when `embedded`, the picture embedded in that track. coverPath names the file.
struct BrowseCover {
  uint64_t key = 0;
  uint32_t track = 0;  // a position in the snapshot's tracks
  bool embedded = false;
};

struct BrowseGenre {
  std::string Name;
  uint32_t albumCount = 0;
  std::vector<uint32_t> songs;  // track positions, in index order
};

// The artists whose names begin with one initial: an ASCII letter in upper case,
// "#" for other ASCII characters, else the first character (its upper and lower
// case together, shown as the group's first artist writes it).
struct BrowseIndex {
  std::string Name;
  std::vector<uint32_t> artists;  // positions in artists, in artist order
};

// A list of positions, which tables built from the same snapshot may share.
class PositionList {
 public:
  PositionList() : list_(std::make_shared<const std::vector<uint32_t>>()) {}
  explicit PositionList(std::vector<uint32_t> list)
      : list_(std::make_shared<const std::vector<uint32_t>>(std::move(list))) {}

  uint32_t operator[](std::size_t i) const { return (*list_)[i]; }
  std::size_t size() const { return list_->size(); }
  const uint32_t* data() const { return list_->data(); }
  std::vector<uint32_t>::const_iterator begin() const { return list_->begin(); }
  std::vector<uint32_t>::const_iterator end() const { return list_->end(); }
  bool operator==(const std::vector<uint32_t>& other) const { return *list_ == other; }
  // True when both are one list in memory.
  bool sharedWith(const PositionList& other) const { return list_ == other.list_; }

 private:
  std::shared_ptr<const std::vector<uint32_t>> list_;  // never null
};

struct Browse {
  std::vector<BrowseArtist> artists;  // ascending by Lower, then by Name's bytes
  // Grouped by artist in artist order; each artist's ascending by Lower, then Name.
  // This is also the order of the list sorted by artist.
  std::vector<BrowseAlbum> albums;
  std::vector<uint32_t> albumsByName;  // album positions ascending by Lower, then artist
  PositionList songs;         // track positions grouped by album, each group in index order
  PositionList albumOfTrack;  // the album position of each track position
  std::vector<BrowseIndex> indexes;    // "#" first, then by initial
  int64_t builtAtMs = 0;               // when the tables were built, milliseconds since the epoch
  bool byTags = false;
  std::vector<BrowseCover> covers;     // ascending by key
  std::vector<BrowseGenre> genres;     // by tags only: ascending by name
  std::unique_ptr<char[]> texts;       // the names of the artists and albums, which point into it

  // The genre of this exact name, or nullptr.
  const BrowseGenre* genre(std::string_view name) const;
  // The picture behind a "co-" ID or its key, or nullptr.
  const BrowseCover* cover(std::string_view id) const;
  const BrowseCover* cover(uint64_t key) const;

  // The artist or album with this ID, or nullptr (also for an ID of another kind).
  const BrowseArtist* artist(std::string_view id) const;
  const BrowseAlbum* album(std::string_view id) const;

  // The positions of the artists and albums ascending by key, behind the lookups.
  std::vector<uint32_t> artistsByKey;
  std::vector<uint32_t> albumsByKey;
};

// Builds the tables for the tracks of `snapshot`: by folders, or, when `byTags`,
// by the tags that `media` holds. Covers come from `media` either way; without
// it there are none. The albums' genres are views into the texts of `media`, so
// the table must outlive them (BrowseView keeps both). Lists equal to those of
// `folders` (tables of the same snapshot) are shared with them rather than kept twice.
std::shared_ptr<const Browse> buildBrowse(const library::Snapshot& snapshot, const media::MediaTable* media = nullptr,
                                          bool byTags = false, const Browse* folders = nullptr);

// The IDs, as buildBrowse gives them.
std::string artistID(std::string_view artist);
std::string albumID(std::string_view artist, std::string_view album);
std::string coverArtID(uint64_t key);

// The file that holds a cover's picture: the picture file, or the track whose
// embedded picture it is. `snapshot` and `media` must be those the cover's tables
// were built from; nullopt when `media` names no picture file for it.
std::optional<std::string> coverPath(const BrowseCover& cover, const library::Snapshot& snapshot,
                                     const media::MediaTable& media);

// The installed snapshot together with its tables and the media they were
// built from.
struct BrowseView {
  std::shared_ptr<const library::Snapshot> snapshot;
  std::shared_ptr<const Browse> browse;  // by folders
  std::shared_ptr<const Browse> tags;    // by tags (the same tables while no file is read)
  std::shared_ptr<const media::MediaTable> media;
  // What the user of the request marked (stars, ratings, plays); empty without a
  // store. Set per request, never by the cache.
  store::Marks marks;
};

class BrowseCache {
 public:
  // The installed snapshot and its tables, built now if this is the first call
  // since that snapshot was installed. Callers for the same snapshot wait for one
  // build rather than building twice. `pass` may be null (no media).
  BrowseView get(const library::Library& lib, const media::MediaPass* pass = nullptr);
  // Builds the tables anew for the installed snapshot and the latest media, and
  // keeps them for later calls of get(); for the media pass to call after it
  // publishes, so that requests find them ready.
  void refresh(const library::Library& lib, const media::MediaPass* pass);

 private:
  static BrowseView build(std::shared_ptr<const library::Snapshot> snapshot,
                          std::shared_ptr<const media::MediaTable> media);

  std::mutex mu_;
  // The snapshot the tables belong to; weak, so that the cache never keeps a
  // replaced index alive. Guarded by mu_.
  std::weak_ptr<const library::Snapshot> snapshot_;
  BrowseView view_;  // without its snapshot; guarded by mu_
  std::mutex buildMu_;  // one refresh at a time
};

}  // namespace lyravale::subsonic
