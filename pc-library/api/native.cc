#include "pc-library/api/native.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    json.beginObject();
    json.key("album");
    json.string(t.Album());
    json.key("artist");
    json.string(t.Artist());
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
    json.string(t.Title());
    json.endObject();
  }

  // A rough size of one object, to reserve the reply's room up front.
  std::size_t estimate(const library::Track& t) const {
    return 80 + streamPrefix_.size() + streamSuffix_.size() + t.Title().size() + t.Artist().size() + t.Album().size();
  }

 private:
  std::string streamPrefix_;
  std::string streamSuffix_;
  std::string scratch_;
};

// Tests whether one fixed needle occurs in each of many short texts. A plain find
// stops at every occurrence of the needle's first byte, and in song names that byte
// is often a common letter. Here a position is a candidate only when both the first
// and the last byte of the needle match there, which sixteen positions at a time
// rule out nearly everywhere; candidates are then compared in full.
class NeedleFinder {
 public:
  // `needle` must not be empty and must outlive the finder.
  explicit NeedleFinder(std::string_view needle) : needle_(needle) {}

  bool in(std::string_view text) const {
    const std::size_t m = needle_.size();
    const std::size_t n = text.size();
    if (m > n) return false;
    if (m == 1) return std::memchr(text.data(), needle_[0], n) != nullptr;
    const char* p = text.data();
    const std::size_t positions = n - m + 1;
    std::size_t i = 0;
#if defined(__SSE2__)
    if (positions >= 16) {
      const __m128i first = _mm_set1_epi8(needle_.front());
      const __m128i last = _mm_set1_epi8(needle_.back());
      for (;;) {
        // Block i covers positions i..i+15; its last-byte load ends at i+15+m-1 <= n-1.
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + m - 1));
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        while (mask != 0) {
          const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
          if (std::memcmp(p + at + 1, needle_.data() + 1, m - 2) == 0) return true;
          mask &= mask - 1;
        }
        if (i + 16 >= positions) return false;
        // The final block may overlap the one before; positions seen twice are harmless.
        i = std::min(i + 16, positions - 16);
      }
    }
#endif
    for (; i < positions; ++i) {
      if (p[i] == needle_.front() && p[i + m - 1] == needle_.back() &&
          std::memcmp(p + i + 1, needle_.data() + 1, m - 2) == 0) {
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view needle_;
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
    const NeedleFinder finder(needle);
    for (const auto& t : snapshot->tracks) {
      if (finder.in(t.SearchText())) matches.push_back(&t);
    }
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
