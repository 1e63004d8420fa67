#include "pc-library/api/native.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pc-library/library/search.h"
#include "pc-library/library/text.h"
#include "pc-library/web/json.h"
#include "pc-library/web/query.h"

namespace lyravale::api {
namespace {

constexpr std::size_t kRandomLimit = 30;

// Writes track objects with a stream URL prefix and suffix shared by the whole reply.
// The bytes around the ID in "id" and "stream" are the same for every track, so
// they are escaped once; the ID is hex digits, which JSON keeps as they are.
class TrackWriter {
 public:
  TrackWriter(const NativeContext& ctx, const web::Request& req)
      : streamPrefix_(publicBase(req) + "/api/stream/"), streamSuffix_("?token=" + web::queryEscape(ctx.passcode)) {
    afterID_.assign(R"(","stream":")");
    web::appendJsonText(afterID_, streamPrefix_);
    web::appendJsonText(afterStream_, streamSuffix_);
    afterStream_.append(R"(","title":)");
    // Escaping goes character by character, so the pieces escaped apart give the
    // whole text escaped; checked with an ID in case the URL has a broken character.
    std::string whole, pieces;
    const std::string_view sampleID = "0123456789abcdef";
    web::appendJsonString(whole, streamPrefix_ + std::string(sampleID) + streamSuffix_);
    web::appendJsonText(pieces, streamPrefix_);
    pieces.append(sampleID);
    web::appendJsonText(pieces, streamSuffix_);
    apart_ = whole == "\"" + pieces + "\"";
  }

  // {"album":…,"artist":…,"id":"library:…","stream":…,"title":…}
  void write(std::string& out, const library::Track& t) {
    const library::Track::Names names = t.names();
    out.append(R"({"album":)");
    web::appendJsonString(out, names.album);
    out.append(R"(,"artist":)");
    web::appendJsonString(out, names.artist);
    const std::string_view id = t.ID();
    if (apart_) {
      out.append(R"(,"id":"library:)");
      out.append(id);
      out.append(afterID_);
      out.append(id);
      out.append(afterStream_);
    } else {
      out.append(R"(,"id":)");
      scratch_.assign("library:");
      scratch_.append(id);
      web::appendJsonString(out, scratch_);
      out.append(R"(,"stream":)");
      scratch_.assign(streamPrefix_);
      scratch_.append(id);
      scratch_.append(streamSuffix_);
      web::appendJsonString(out, scratch_);
      out.append(R"(,"title":)");
    }
    web::appendJsonString(out, names.title);
    out.push_back('}');
  }

 private:
  std::string streamPrefix_;
  std::string streamSuffix_;
  std::string afterID_;      // the ID's closing quote, "stream" and the escaped prefix
  std::string afterStream_;  // the escaped suffix, its closing quote and "title"
  bool apart_ = false;       // whether the pieces above may be used
  // Reused from track to track to save allocations; write therefore changes the object, and the
  // lambda holding it must be mutable.
  std::string scratch_;
};

// Answers {"tracks":[…]} and a line feed with the tracks of `snapshot` at
// `positions`, or all of them in list order when `positions` is absent. A long
// list is written while it is sent; the snapshot stays alive until then.
void writeTrackList(const NativeContext& ctx, web::Reply& reply, const web::Request& req,
                    std::shared_ptr<const library::Snapshot> snapshot,
                    std::optional<std::vector<uint32_t>> positions) {
  // Read before snapshot and positions are moved into the lambda below. Positions that are present
  // but empty give a count of 0 and thus an empty array, not the whole list.
  const std::size_t count = positions ? positions->size() : snapshot->tracks.size();
  auto item = [writer = TrackWriter(ctx, req), snapshot = std::move(snapshot),
               positions = std::move(positions)](std::string& out, std::size_t i) mutable {
    if (i > 0) out.push_back(',');
    writer.write(out, snapshot->tracks[positions ? (*positions)[i] : i]);
  };
  reply.status = 200;
  reply.setSource(std::make_unique<web::ListSource>(R"({"tracks":[)", count, std::move(item), "]}\n"));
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
  // The two texts form one search string, not separate words: q=blue and mood=monday look for
  // "blue monday". Trimming after joining removes the blank left over when either is empty.
  std::string joined(req.param("q"));
  joined.push_back(' ');
  joined.append(req.param("mood"));
  const std::string needle = library::lowerText(library::trimSpace(joined));

  // The snapshot stays alive through the shared pointer; the lock was held only to take it.
  auto snapshot = ctx.library.current();
  std::optional<std::vector<uint32_t>> matches;
  if (!needle.empty()) matches = library::searchTracks(*snapshot, needle, library::SearchFields::kTrack);
  writeTrackList(ctx, reply, req, std::move(snapshot), std::move(matches));
}

// The remainder takes the sign of the dividend, so negative seconds need the correction: -1 % 5 is
// -1, plus 5 gives 4.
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
  std::vector<uint32_t> chosen;
  const std::size_t count = std::min(n, kRandomLimit);
  chosen.reserve(count);
  // Since count is at most n, no track appears twice. With 45 tracks and start 40, this picks 40
  // to 44, then 0 to 24.
  for (std::size_t i = 0; i < count; ++i) chosen.push_back(static_cast<uint32_t>((start + i) % n));
  writeTrackList(ctx, reply, req, std::move(snapshot), std::move(chosen));
}

void randomTracks(const NativeContext& ctx, web::Reply& reply, const web::Request& req) {
  using namespace std::chrono;
  const int64_t seconds = floor<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  randomTracksAt(ctx, reply, req, seconds);
}

// An empty header counts as absent. The host comes from X-Forwarded-Host, then the request target,
// then Host; with none of them the result is just the scheme and "://".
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
