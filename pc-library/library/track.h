// The track record and the naming rules: everything the server knows about an
// audio file comes from its relative path. All functions are pure and thread-safe;
// a Track is immutable once made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lyravale::library {

namespace detail {
struct TrackBlock;
}  // namespace detail

// The normalised library folder of one scan and the separator of its system's
// paths ("/", or "\\" on Windows). Its tracks store a small number that names it
// instead of the text, so each track stores only its path below the folder.
// Folders are registered process-wide and never forgotten; past a few thousand
// distinct folders, tracks store their whole path instead. Thread-safe.
class TrackFolder {
 public:
  explicit TrackFolder(std::string path, char separator = '/');

  std::string_view path() const { return path_; }
  char separator() const { return separator_; }

 private:
  friend class Track;
  uint16_t index_;  // 0: not registered
  char separator_;
  std::string path_;
};

// One indexed audio file. Fields are views into storage owned by the track itself,
// kept compact because a library may hold a million of them.
class Track {
 public:
  // Builds a track. `rel` uses "/" separators; `path` is the full path as the walk
  // produced it; `mime` must be a value of extTypes.
  static Track make(std::string_view rel, std::string_view path, std::string_view mime);

  std::string_view ID() const;      // 16 lower-case hex digits of SHA-1(Rel)
  std::string_view Title() const;
  std::string_view Artist() const;  // never empty
  std::string_view Album() const;   // may be empty
  std::string Path() const;         // full path, used only to open the file
  std::string_view Rel() const;     // relative path with "/" separators
  std::string_view Mime() const;
  // lowerText(Title + " " + Artist + " " + Album + " " + Rel), prepared once.
  std::string_view SearchText() const;
  // The prefix of SearchText() that is lowerText(Title + " " + Artist + " " + Album).
  std::string_view SongSearchText() const;
  // The first 8 bytes of SHA-1(Rel) as a number (the ID's 16 digits, big-endian).
  uint64_t Key() const;

  // Builds a track for a file found by the scanner at `nativeRel` below `folder`
  // (names as on disk, joined by "/"). Rel is `nativeRel` with every "\" replaced
  // by "/"; Path() is the folder joined with `nativeRel` by the folder's separator,
  // every "/" of `nativeRel` written as that separator. No separator is added after
  // a folder that ends with one ("/", "C:\") or after a drive-relative "C:", and
  // the folder "." adds nothing at all.
  static Track makeInFolder(const TrackFolder& folder, std::string_view nativeRel,
                            std::string_view mime);
  // The same, with `scratch` as working space (its content is overwritten): one
  // string reused for many tracks spares an allocation per track.
  static Track makeInFolder(const TrackFolder& folder, std::string_view nativeRel,
                            std::string_view mime, std::string& scratch);

  // Copies share the same immutable storage; a moved-from track reads as empty.
  Track(const Track& other) noexcept;
  Track(Track&& other) noexcept;
  Track& operator=(const Track& other) noexcept;
  Track& operator=(Track&& other) noexcept;
  ~Track();

 private:
  // One reference-counted heap block per track: a small header (ID digits, folder
  // number, media type index, flags) followed by the field lengths and the texts.
  // Title, Artist and Album are views into Rel; Rel is the tail of SearchText when
  // lower-casing leaves it unchanged.
  using Block = detail::TrackBlock;
  explicit Track(Block* block) noexcept : block_(block) {}
  static Track build(uint16_t folder, std::string_view rel, std::string_view tail,
                     std::string_view mime, std::string& search);
  uint32_t number(int which) const;
  const char* text() const;
  const char* afterRel() const;  // the texts stored after Rel

  Block* block_;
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

// The 16-digit track ID of a relative path.
std::string trackID(std::string_view rel);

// Title, artist and album named by a relative path.
NameParts parseName(std::string_view rel);

}  // namespace lyravale::library
