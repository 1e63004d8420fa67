#include "pc-library/subsonic/methods.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pc-library/library/search.h"
#include "pc-library/library/text.h"
#include "pc-library/library/track.h"
#include "pc-library/web/delivery.h"

namespace lyravale::subsonic {
namespace {

// What the songs of one list view: the snapshot, and the few suffixes that had to
// be lower-cased (a deque, so earlier entries never move).
struct SongStore {
  std::shared_ptr<const library::Snapshot> snapshot;
  std::deque<std::string> suffixes;
};

// Builds songs from the tracks of one snapshot. Their texts view the tracks; a
// suffix that is not already lower case is lower-cased once per distinct value.
class SongMaker {
 public:
  explicit SongMaker(std::shared_ptr<const library::Snapshot> snapshot) : snapshot_(std::move(snapshot)) {}

  ssSong make(const library::Track& t) {
    const library::Track::Names names = t.names();
    ssSong s;
    s.ID = t.ID();
    s.Title = names.title;
    s.Artist = names.artist;
    s.Album = names.album;
    s.Suffix = suffixOf(t);
    s.Content = t.Mime();
    s.Path = t.Rel();
    s.IsDir = false;
    return s;
  }

  // The owner the songs made so far need.
  std::shared_ptr<const void> owner() {
    if (!store_) return snapshot_;
    store_->snapshot = snapshot_;
    return std::move(store_);
  }

 private:
  std::string_view suffixOf(const library::Track& t) {
    // Rel ends in the same file name as Path, so it has the same extension, and it
    // is a view where Path() would be a fresh string.
    std::string_view ext = library::extension(t.Rel());
    if (!ext.empty()) ext.remove_prefix(1);
    bool lower = true;
    for (unsigned char c : ext) {
      if ((c >= 'A' && c <= 'Z') || c >= 0x80) {
        lower = false;
        break;
      }
    }
    if (lower) return ext;
    std::string lowered = library::lowerText(ext);
    if (!store_) store_ = std::make_shared<SongStore>();
    for (const std::string& known : store_->suffixes) {
      if (known == lowered) return known;
    }
    return store_->suffixes.emplace_back(std::move(lowered));
  }

  std::shared_ptr<const library::Snapshot> snapshot_;
  std::shared_ptr<SongStore> store_;
};

}  // namespace

ssSongs asSongs(const library::Library& lib) {
  std::shared_ptr<const library::Snapshot> snapshot = lib.current();
  SongMaker maker(snapshot);
  ssSongs list;
  list.Song.reserve(snapshot->tracks.size());
  for (const library::Track& t : snapshot->tracks) list.Song.push_back(maker.make(t));
  list.Owner = maker.owner();
  return list;
}

void subsonicPing(web::Reply& reply, const web::Request& req) { writeSS(reply, req, ssResp{}); }

void subsonicFolders(web::Reply& reply, const web::Request& req) {
  ssResp resp;
  resp.Folders = ssFolders{{ssFolder{1, "Lyravale"}}};
  writeSS(reply, req, std::move(resp));
}

void subsonicIndexes(web::Reply& reply, const web::Request& req) {
  ssResp resp;
  resp.Indexes = ssIdx{{ssIndex{"M", {ssArtist{"folder", "Lyravale"}}}}};
  writeSS(reply, req, std::move(resp));
}

void subsonicRandom(const library::Library& lib, web::Reply& reply, const web::Request& req) {
  ssResp resp;
  resp.Random = asSongs(lib);
  writeSS(reply, req, std::move(resp));
}

void subsonicSearch(const library::Library& lib, web::Reply& reply, const web::Request& req) {
  const std::string query = library::lowerText(req.param("query"));
  std::shared_ptr<const library::Snapshot> snapshot = lib.current();
  const auto& tracks = snapshot->tracks;

  // Matching first and building songs only for the matches keeps a narrow search
  // from copying the whole index, and sizes the result exactly.
  std::vector<uint32_t> matches;
  if (!query.empty()) matches = library::searchTracks(*snapshot, query, library::SearchFields::kSong);
  const std::size_t count = query.empty() ? tracks.size() : matches.size();

  ssSearch result;
  if (count > 0) {
    SongMaker maker(snapshot);
    auto& songs = result.Song.emplace();
    songs.reserve(count);
    if (query.empty()) {
      for (const library::Track& t : tracks) songs.push_back(maker.make(t));
    } else {
      for (uint32_t i : matches) songs.push_back(maker.make(tracks[i]));
    }
    result.Owner = maker.owner();
  }
  ssResp resp;
  resp.Search = std::move(result);
  writeSS(reply, req, std::move(resp));
}

void subsonicStream(const library::Library& lib, web::Reply& reply, const web::Request& req) {
  web::serveID(lib, reply, req, req.param("id"));
}

}  // namespace lyravale::subsonic
