/*
 * Turns each request into a response value for writeSS, except streaming, which goes straight to
 * the web layer. The random and search handlers put a snapshot and an optional list of matches
 * into the response, so their songs are made while the reply is written. asSongs instead makes its
 * whole list at once.
 */
#include "pc-library/subsonic/methods.h"

#include <cstdint>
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

ssSongs asSongs(const library::Library& lib) {
  // One snapshot serves the whole call, so the maker and the loop see the same tracks even if
  // another index is installed meanwhile.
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
  resp.Random.emplace();
  // nullopt in place of a match list stands for every track. The value is set even for an empty
  // library, which gives an empty list and not an absent one.
  resp.Random->Tracks = ssTrackSongs{lib.current(), std::nullopt};
  writeSS(reply, req, std::move(resp));
}

void subsonicSearch(const library::Library& lib, web::Reply& reply, const web::Request& req) {
  const std::string query = library::lowerText(req.param("query"));
  std::shared_ptr<const library::Snapshot> snapshot = lib.current();

  // Matching first and making songs only for the matches, as they are written,
  // keeps a narrow search from copying the whole index.
  ssSearch result;
  if (query.empty()) {
    // With no tracks the value stays unset, so the list is absent, just as when a search finds
    // nothing.
    if (!snapshot->tracks.empty()) result.Tracks = ssTrackSongs{std::move(snapshot), std::nullopt};
  } else {
    std::vector<uint32_t> matches = library::searchTracks(*snapshot, query, library::SearchFields::kSong);
    if (!matches.empty()) result.Tracks = ssTrackSongs{std::move(snapshot), std::move(matches)};
  }
  ssResp resp;
  resp.Search = std::move(result);
  writeSS(reply, req, std::move(resp));
}

void subsonicStream(const library::Library& lib, web::Reply& reply, const web::Request& req) {
  web::serveID(lib, reply, req, req.param("id"));
}

}  // namespace lyravale::subsonic
