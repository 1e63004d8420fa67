#include "pc-library/api/native.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "pc-library/library/search.h"
#include "pc-library/library/text.h"
#include "pc-library/web/json.h"
#include "pc-library/web/query.h"

namespace lyravale::api {
namespace {

constexpr std::size_t kRandomLimit = 30;

// Writes track objects with a stream URL prefix and suffix shared by the whole reply.
class TrackWriter {
 public:
  TrackWriter(const NativeContext& ctx, const web::Request& req)
      : streamPrefix_(publicBase(req) + "/api/stream/"), streamSuffix_("?token=" + web::queryEscape(ctx.passcode)) {}

  void write(web::JsonWriter& json, const library::Track& t) {
    const library::Track::Names names = t.names();
    json.beginObject();
    json.key("album");
    json.string(names.album);
    json.key("artist");
    json.string(names.artist);
    json.key("id");
    scratch_.assign("library:");
    scratch_.append(t.ID());
    json.string(scratch_);
    json.key("stream");
    scratch_.assign(streamPrefix_);
    scratch_.append(t.ID());
    scratch_.append(streamSuffix_);
    json.string(scratch_);
    json.key("title");
    json.string(names.title);
    json.endObject();
  }

  // A rough size of one object, to reserve the reply's room up front: title, artist
  // and album are pieces of Rel or the default artist.
  std::size_t estimate(const library::Track& t) const {
    return 88 + streamPrefix_.size() + streamSuffix_.size() + t.Rel().size();
  }

 private:
  std::string streamPrefix_;
  std::string streamSuffix_;
  std::string scratch_;
};

template <typename Tracks>
void writeTrackList(const NativeContext& ctx, web::Reply& reply, const web::Request& req, const Tracks& tracks) {
  TrackWriter writer(ctx, req);
  web::JsonWriter json;
  std::size_t room = 16;
  for (const library::Track* t : tracks) room += writer.estimate(*t);
  json.reserve(room);
  json.beginObject();
  json.key("tracks");
  json.beginArray();
  for (const library::Track* t : tracks) writer.write(json, *t);
  json.endArray();
  json.endObject();
  reply.status = 200;
  web::jsonReply(reply, std::move(json));
}

}  // namespace

void ping(const NativeContext& ctx, web::Reply& reply, const web::Request&) {
  std::size_t count = ctx.library.current()->tracks.size();
  web::JsonWriter json;
  json.beginObject();
  json.key("app");
  json.string("lyravale-library");
  json.key("ok");
  json.boolean(true);
  json.key("tracks");
  json.integer(static_cast<int64_t>(count));
  json.endObject();
  reply.status = 200;
  web::jsonReply(reply, std::move(json));
}

void listTracks(const NativeContext& ctx, web::Reply& reply, const web::Request& req) {
  std::string joined(req.param("q"));
  joined.push_back(' ');
  joined.append(req.param("mood"));
  const std::string needle = library::lowerText(library::trimSpace(joined));

  // The snapshot stays alive through the shared pointer; the lock was held only to take it.
  auto snapshot = ctx.library.current();
  std::vector<const library::Track*> matches;
  if (needle.empty()) {
    matches.reserve(snapshot->tracks.size());
    for (const auto& t : snapshot->tracks) matches.push_back(&t);
  } else {
    const std::vector<uint32_t> found = library::searchTracks(*snapshot, needle, library::SearchFields::kTrack);
    matches.reserve(found.size());
    for (uint32_t i : found) matches.push_back(&snapshot->tracks[i]);
  }
  writeTrackList(ctx, reply, req, matches);
}

std::size_t rotationStart(int64_t unixSeconds, std::size_t n) {
  if (n == 0) return 0;
  const auto m = static_cast<int64_t>(n);
  int64_t k = unixSeconds % m;
  if (k < 0) k += m;
  return static_cast<std::size_t>(k);
}

void randomTracksAt(const NativeContext& ctx, web::Reply& reply, const web::Request& req, int64_t unixSeconds) {
  auto snapshot = ctx.library.current();
  const auto& all = snapshot->tracks;
  const std::size_t n = all.size();
  const std::size_t start = n > 1 ? rotationStart(unixSeconds, n) : 0;
  std::vector<const library::Track*> chosen;
  const std::size_t count = std::min(n, kRandomLimit);
  chosen.reserve(count);
  for (std::size_t i = 0; i < count; ++i) chosen.push_back(&all[(start + i) % n]);
  writeTrackList(ctx, reply, req, chosen);
}

void randomTracks(const NativeContext& ctx, web::Reply& reply, const web::Request& req) {
  using namespace std::chrono;
  const int64_t seconds = floor<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  randomTracksAt(ctx, reply, req, seconds);
}

std::string publicBase(const web::Request& req) {
  std::string_view scheme = req.headers.get("X-Forwarded-Proto");
  if (scheme.empty()) scheme = req.tls ? "https" : "http";
  std::string_view host = req.headers.get("X-Forwarded-Host");
  if (host.empty()) host = req.targetHost;
  if (host.empty()) host = req.headers.get("Host");
  std::string base(scheme);
  base.append("://");
  base.append(host);
  return base;
}

}  // namespace lyravale::api
