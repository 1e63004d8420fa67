// The Subsonic response envelope and its child records, and writeSS, which writes
// one envelope as XML (the default) or as JSON (f=json). Fields are declared in
// wire order; the comment on each gives its XML attribute or element name, which
// is also its JSON member name. The root element is always "subsonic-response".
//
// Records are plain values owned by one request; writeSS touches no shared state
// and is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pc-library/library/index.h"
#include "pc-library/web/http.h"

namespace lyravale::subsonic {

// One song. Its texts are views: whoever fills a list of songs keeps the viewed
// bytes alive through the record's Owner (see ssSongs), so a list of 100,000
// songs costs no copies of their texts.
struct ssSong {
  std::string_view ID;       // "id"
  std::string_view Title;    // "title"
  std::string_view Artist;   // "artist"
  std::string_view Album;    // "album"
  std::string_view Suffix;   // "suffix"
  std::string_view Content;  // "contentType"
  std::string_view Path;     // "path"
  bool IsDir = false;        // "isDir"
};

// Makes songs from the tracks of one snapshot. Their texts view the tracks; a
// suffix that is not already lower case is lower-cased once per distinct value and
// kept here, so the maker's owner() must outlive the songs.
class SongMaker {
 public:
  explicit SongMaker(std::shared_ptr<const library::Snapshot> snapshot);

  ssSong make(const library::Track& t);

  // What keeps the bytes of the songs made so far alive (the snapshot, and the
  // lowered suffixes when there are any). The maker can go on making songs.
  std::shared_ptr<const void> owner();

 private:
  struct Store;
  std::string_view suffixOf(const library::Track& t);

  std::shared_ptr<const library::Snapshot> snapshot_;
  std::shared_ptr<Store> store_;
};

// Songs made from the tracks of one snapshot only as the reply is written, so that
// a list of the whole library needs no record per song: the tracks at `positions`
// in that order, or every track in list order when it is absent.
struct ssTrackSongs {
  std::shared_ptr<const library::Snapshot> snapshot;
  std::optional<std::vector<uint32_t>> positions;

  std::size_t size() const { return positions ? positions->size() : snapshot->tracks.size(); }
};

// The body of "randomSongs".
struct ssSongs {
  std::vector<ssSong> Song;  // "song", one element per entry
  // Never written: keeps the bytes that Song views alive.
  std::shared_ptr<const void> Owner;
  // When set, the songs of these tracks are written in place of Song.
  std::optional<ssTrackSongs> Tracks;
};

// The body of "searchResult3". An absent Song list is written as null in JSON.
struct ssSearch {
  std::optional<std::vector<ssSong>> Song;  // "song", one element per entry
  // Never written: keeps the bytes that Song views alive.
  std::shared_ptr<const void> Owner;
  // When set, the songs of these tracks are written in place of Song, which
  // counts as present.
  std::optional<ssTrackSongs> Tracks;
};

struct ssArtist {
  std::string ID;    // "id"
  std::string Name;  // "name"
};

struct ssIndex {
  std::string Name;              // "name"
  std::vector<ssArtist> Artist;  // "artist", one element per entry
};

// The body of "indexes".
struct ssIdx {
  std::vector<ssIndex> Index;  // "index", one element per entry
};

struct ssFolder {
  int64_t ID = 0;    // "id", a number in JSON
  std::string Name;  // "name"
};

// The body of "musicFolders".
struct ssFolders {
  std::vector<ssFolder> Folder;  // "musicFolder", one element per entry
};

// The envelope. writeSS fills Status, Version and XMLNS itself; a handler sets at
// most one child, and absent children are left out of both forms.
struct ssResp {
  std::string Status;                // "status"
  std::string Version;               // "version"
  std::string XMLNS;                 // "xmlns", XML only
  std::optional<ssSongs> Random;     // "randomSongs"
  std::optional<ssSearch> Search;    // "searchResult3"
  std::optional<ssIdx> Indexes;      // "indexes"
  std::optional<ssFolders> Folders;  // "musicFolders"
};

inline constexpr std::string_view kSubsonicVersion = "1.16.1";
inline constexpr std::string_view kSubsonicNamespace = "http://subsonic.org/restapi";

// Answers `reply` with `resp` after setting Status "ok", Version and XMLNS. A
// long song list is written while the reply is sent (see web::BodySource). When
// the first "f" parameter of `req` is exactly "json" the body is the JSON form
// (Content-Type "application/json", one final line feed); otherwise it is the XML
// form (Content-Type "text/xml", no declaration, no final line feed). Invalid
// UTF-8 in any text is written as U+FFFD. Never fails.
void writeSS(web::Reply& reply, const web::Request& req, ssResp resp);

// Appends `text` escaped for use between the quotation marks of an XML attribute,
// as writeSS writes every text: the five markup characters and tab, line feed and
// carriage return as character references, invalid UTF-8 and characters outside
// the XML range as U+FFFD.
void appendXmlText(std::string& out, std::string_view text);
// True when appendXmlText() copies `text` unchanged.
bool xmlUnchanged(std::string_view text);

}  // namespace lyravale::subsonic
