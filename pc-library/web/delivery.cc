/*
 * Answers a request for a track with headers and an open file, leaving the sending of its bytes to
 * others. An ID, taken from the path or given directly, leads to a track in the current snapshot;
 * the file is opened, and then conditions, ranges and body spans are settled in that order. An
 * earlier step can end the reply before a later one runs. Headers are set along the way, so later
 * failures take some of them off again, and the file is attached last.
 */
#include "pc-library/web/delivery.h"

#include <array>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "pc-library/web/file.h"
#include "pc-library/web/gate.h"
#include "pc-library/web/random.h"
#include "pc-library/web/ranges.h"

namespace lyravale::web {
namespace {

constexpr std::string_view kStreamPrefix = "/api/stream/";
constexpr std::string_view kLibraryPrefix = "library:";
constexpr std::string_view kNotFound = "404 page not found";
constexpr std::size_t kBoundaryBytes = 30;

// 60 lower-case hexadecimal digits from the system's random source, or nullopt
// when the source fails.
std::optional<std::string> randomBoundary() {
  std::array<unsigned char, kBoundaryBytes> bytes{};
  if (!randomBytes(bytes)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble first: 0xA7 becomes "a7", so 30 bytes give 60 characters.
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// The reply to a failure after the file was opened: caching and validator
// headers describe a body that is not sent, so they go first.
void failServing(Reply& reply, int status, std::string_view message) {
  reply.headers.remove("Cache-Control");
  reply.headers.remove("Content-Encoding");
  reply.headers.remove("ETag");
  reply.headers.remove("Last-Modified");
  errorReply(reply, status, message);
}

// Drops the headers about a body that is not sent but keeps Last-Modified, which serveFile() set
// before.
void notModified(Reply& reply) {
  reply.headers.remove("Content-Type");
  reply.headers.remove("Content-Length");
  reply.headers.remove("Content-Encoding");
  reply.status = 304;
  reply.body.clear();
  reply.file.reset();
}

// Answers from the open file: conditional headers, Range, then the body spans.
void serveFile(Reply& reply, const Request& req, OpenedFile opened, std::string_view mime) {
  // Set before the conditions are evaluated, so that 304 and 412 replies carry the date too.
  if (const auto dated = opened.modified.dated()) reply.headers.set("Last-Modified", formatHTTPDate(*dated));

  ConditionInput in;
  in.method = req.method;
  in.ifMatch = req.headers.find("If-Match");
  in.ifUnmodifiedSince = req.headers.find("If-Unmodified-Since");
  in.ifNoneMatch = req.headers.find("If-None-Match");
  in.ifModifiedSince = req.headers.find("If-Modified-Since");
  in.ifRange = req.headers.find("If-Range");
  in.range = req.headers.find("Range");
  in.modified = opened.modified;
  in.now = static_cast<int64_t>(std::time(nullptr));
  const ConditionResult cond = evaluateConditions(in);
  switch (cond.outcome) {
    case ConditionResult::Outcome::NotModified:
      notModified(reply);
      return;
    case ConditionResult::Outcome::PreconditionFailed:
      reply.status = 412;
      reply.body.clear();
      reply.file.reset();
      return;
    case ConditionResult::Outcome::Proceed:
      break;
  }

  // The size matters only from here on; 304 and 412 are answered without it.
  if (!opened.size) {
    failServing(reply, 500, "seeker can't seek");
    return;
  }
  const int64_t size = *opened.size;

  RangeResult ranges;
  if (cond.useRange) ranges = parseRange(*in.range, size);
  if (ranges.kind == RangeResult::Kind::Invalid) {
    // Present for a range that misses the file, such as `bytes=1000-` on 1000 bytes, and absent
    // for a malformed one such as `bytes=5-1`. failServing() does not remove this header.
    if (ranges.unsatisfiableSize) {
      reply.headers.set("Content-Range", "bytes */" + std::to_string(*ranges.unsatisfiableSize));
    }
    failServing(reply, 416, ranges.message);
    return;
  }

  // Stays local until nothing can fail any more: if the boundary fails below, the file goes away
  // with this object and never reaches the reply.
  FileBody body;
  body.file = std::move(opened.file);
  body.fileSize = size;
  reply.status = 200;
  if (ranges.kind == RangeResult::Kind::Whole) {
    body.spans = {{0, size}};
  } else {
    reply.status = 206;
    body.spans = std::move(ranges.spans);
    if (body.spans.size() == 1) {
      reply.headers.set("Content-Range", contentRange(body.spans[0], size));
    } else {
      // With several spans each part states its own range, so the reply itself gets no
      // Content-Range.
      auto boundary = randomBoundary();
      if (!boundary) {
        failServing(reply, 500, "no random source for the multipart boundary");
        return;
      }
      body.boundary = std::move(*boundary);
      body.partType = std::string(mime);
      reply.headers.set("Content-Type", "multipart/byteranges; boundary=" + body.boundary);
    }
  }
  reply.headers.set("Accept-Ranges", "bytes");
  reply.headers.set("Content-Length", std::to_string(body.length()));
  reply.body.clear();
  reply.file = std::move(body);
}

}  // namespace

void serveID(const library::Library& lib, Reply& reply, const Request& req, std::string_view id) {
  // One prefix is removed, so `library:library:x` is looked up as `library:x`.
  if (id.starts_with(kLibraryPrefix)) id.remove_prefix(kLibraryPrefix.size());

  std::string path;
  std::string mime;
  {
    // The snapshot is held just for the lookup. Path and type are copied out because the track
    // belongs to it, and the file is opened after it is released.
    const std::shared_ptr<const library::Snapshot> snapshot = lib.current();
    const library::Track* track = snapshot->find(id);
    if (track == nullptr) {
      errorReply(reply, 404, kNotFound);
      return;
    }
    path = track->Path();
    mime = std::string(track->Mime());
  }

  auto opened = openForReading(path);
  if (!opened) {
    errorReply(reply, 404, kNotFound);
    return;
  }
  reply.headers.set("Content-Type", mime);
  serveFile(reply, req, std::move(*opened), mime);
}

void stream(const library::Library& lib, Reply& reply, const Request& req) {
  std::string_view id = req.path;
  if (!id.starts_with(kStreamPrefix)) {
    errorReply(reply, 404, kNotFound);
    return;
  }
  id.remove_prefix(kStreamPrefix.size());
  if (id.ends_with('/')) id.remove_suffix(1);
  serveID(lib, reply, req, id);
}

}  // namespace lyravale::web
