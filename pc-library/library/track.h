// The track record and the naming rules: everything the server knows about an
// audio file comes from its relative path. The naming functions are pure; a Track
// is immutable once made. All of it is thread-safe.
//
// Tracks live in stores. A store is one block of memory that holds, for many
// tracks, a fixed-size record each (ID, offsets, flags), their texts and the
// library folder they were found in; the scanner makes one store per few
// thousand tracks. A Track is a counted reference to its record, and the store
// goes back to the system when the last Track in it is gone, so snapshots that
// share tracks share their stores and nothing else holds track memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lyravale::library {

namespace detail {
struct StoreHeader;
struct TrackRecord;
}  // namespace detail

// The library folder of a scan in its normal form, and the separator of its
// system's paths ("/", or "\\" on Windows). A plain value: each store copies the
// text before the paths below the folder.
class TrackFolder {
 public:
  explicit TrackFolder(std::string path, char separator = '/');

  std::string_view path() const { return path_; }
  char separator() const { return separator_; }
  // What goes before a path below the folder: nothing for ".", the folder itself
  // when it ends with the separator ("/", "C:\") or is a drive-relative "C:",
  // otherwise the folder and the separator.
  std::string_view prefix() const { return prefix_; }

 private:
  std::string path_;
  char separator_;
  std::string prefix_;
};

// What the scanner knows of a file before its track exists.
struct TrackSource {
  std::string_view nativeRel;  // the path below the folder, names as on disk joined by "/"
  uint8_t mime = 0;            // mediaTypeIndex() of its extension
  // An existing track of the same file below the same folder, whose ID and
  // prepared search text are taken over instead of being computed again; or null.
  const class Track* copyOf = nullptr;
};

// Working memory for Track::makeMany(), kept by one thread from one call to the
// next so that a scan does not ask the system for it per store.
class TrackWorkspace {
 public:
  TrackWorkspace();
  ~TrackWorkspace();
  TrackWorkspace(const TrackWorkspace&) = delete;
  TrackWorkspace& operator=(const TrackWorkspace&) = delete;

 private:
  friend class Track;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One indexed audio file. The texts are views into its store, valid as long as
// some Track of the store exists.
class Track {
 public:
  // An empty track: every field is empty. Moved-from tracks read like this too.
  Track() noexcept;

  // Builds a track in a store of its own. `rel` uses "/" separators; `path` is the
  // full path as the walk produced it; `mime` is normally a value of extTypes.
  // Gives the empty track if no memory can be had for it.
  static Track make(std::string_view rel, std::string_view path, std::string_view mime);

  // Builds a track for a file found at `nativeRel` below `folder` (names as on disk,
  // joined by "/"). Rel is `nativeRel` with every "\" replaced by "/"; Path() is
  // folder.prefix() followed by `nativeRel` with every "/" written as the folder's
  // separator.
  static Track makeInFolder(const TrackFolder& folder, std::string_view nativeRel,
                            std::string_view mime);
  // The same; `scratch` is not needed any more and left alone.
  static Track makeInFolder(const TrackFolder& folder, std::string_view nativeRel,
                            std::string_view mime, std::string& scratch);

  // Makes the tracks of `sources` below `folder`, in that order, in one new store,
  // and assigns them to out[0], out[1], ... Returns false, and assigns nothing, when
  // no memory can be had for the store. Every nativeRel must be shorter than 16 MiB.
  [[nodiscard]] static bool makeMany(const TrackFolder& folder, std::span<const TrackSource> sources,
                                     Track* out, TrackWorkspace& workspace);

  std::string_view ID() const;      // 16 lower-case hex digits of SHA-1(Rel)
  std::string_view Title() const;
  std::string_view Artist() const;  // never empty
  std::string_view Album() const;   // may be empty
  std::string Path() const;         // full path, used only to open the file
  std::string_view Rel() const;     // relative path with "/" separators
  std::string_view Mime() const;

  struct Names {
    std::string_view title, artist, album;
    bool defaultArtist;  // the artist is "My Music", not a piece of Rel
  };
  // Title(), Artist() and Album() at once (each of them parses Rel anew).
  Names names() const;

  // lowerText(Title + " " + Artist + " " + Album + " " + Rel), made anew.
  std::string SearchText() const;
  // lowerText(Title + " " + Artist + " " + Album), made anew.
  std::string SongSearchText() const;

  // The prepared search text: Rel itself when Rel is all ASCII (asciiForm()), else
  // lowerText(Rel). Either way, changing its ASCII capitals to small letters gives
  // lowerText(Rel). It is followed in memory by a 0xFF byte (a byte no UTF-8 text
  // holds) and at least kFormSlack more readable bytes.
  std::string_view searchForm() const;
  bool asciiForm() const;
  static constexpr std::size_t kFormSlack = 64;

  // The first 8 bytes of SHA-1(Rel) as a number (the ID's 16 digits, big-endian).
  uint64_t Key() const;

  // Copies share the same immutable store; a moved-from track reads as empty.
  Track(const Track& other) noexcept;
  Track(Track&& other) noexcept;
  Track& operator=(const Track& other) noexcept;
  Track& operator=(Track&& other) noexcept;
  ~Track();

  // For the index: where the track lives.
  const detail::StoreHeader* store() const;
  uint32_t indexInStore() const;

  // For the scanner: the path below its folder, as on disk and "/"-joined, that the
  // track was made for; nullopt for a track from make(), which has no folder.
  std::optional<std::string_view> nativeRel() const;
  // Whether the tracks of `store` were made below `folder` (same prefix, same
  // separator).
  static bool storeBelow(const detail::StoreHeader* store, const TrackFolder& folder);

  // Copies `count` tracks into out[0..count) with one reference count update per
  // run of tracks from the same store, where a copy each would update the count
  // once per track. `out` must hold empty tracks.
  static void copyMany(const Track* const* tracks, std::size_t count, Track* out);
  static void copyMany(std::span<const Track> tracks, Track* out);

 private:
  explicit Track(const detail::TrackRecord* record) noexcept : rec_(record) {}

  std::string_view extras(int which) const;

  const detail::TrackRecord* rec_;
};

// A store's prepared texts, for the search: the search forms of its records lie back
// to back, each followed by a 0xFF byte, from formOffset(0) to formOffset(count);
// kFormSlack readable bytes follow. Most stores also hold the forms split at their
// last "/", as two more such runs of texts: `names`, the part after it for each
// record in turn, and `folders`, the part up to it (empty without a "/") once for
// each run of records that share it: folder f is that of records
// [folderSpans[f].first, folderSpans[f + 1].first), whose names lie from offset
// folderSpans[f].names of `names` to folderSpans[f + 1].names. A text without "/"
// lies in a form exactly when it lies in its name or its folder.
struct StoreTexts {
  const char* base = nullptr;  // offsets count from here
  uint32_t count = 0;          // records
  const detail::TrackRecord* records = nullptr;
  std::string_view names, folders;  // empty when the store has no split copy
  uint32_t folderCount = 0;
  struct FolderSpan {
    uint32_t first;  // record
    uint32_t names;  // offset in `names`
  };
  const FolderSpan* folderSpans = nullptr;  // folderCount + 1 entries

  static StoreTexts of(const detail::StoreHeader* store);
  // Where record i's form begins; formOffset(count) is the end of the last one's 0xFF.
  uint32_t formOffset(uint32_t i) const;
};

struct NameParts {
  std::string title;
  std::string artist;
  std::string album;
};

// The extension of a path: from the last "." of its last component (components
// split at "/" or "\") to the end, dot included; empty when there is none.
std::string_view extension(std::string_view path);

// The media type of an extension (compared lower-cased), or nullopt when the
// extension is not one of the seven audio extensions.
std::optional<std::string_view> mediaType(std::string_view ext);

// The same as a small number: the index of the media type among the six distinct
// ones; mediaTypeName() turns it back into the text ("" for any other number).
std::optional<uint8_t> mediaTypeIndex(std::string_view ext);
std::string_view mediaTypeName(uint8_t index);

// The 16-digit track ID of a relative path.
std::string trackID(std::string_view rel);

// Title, artist and album named by a relative path.
NameParts parseName(std::string_view rel);

}  // namespace lyravale::library
