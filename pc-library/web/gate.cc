/*
 * Wraps request handlers with a cross-origin step and a passcode check, and builds the plain-text
 * replies for refused requests. cors sets its headers before it calls the handler it wraps, so
 * with auth inside it a 401 carries them too, because errorReply leaves unrelated headers alone.
 * Each wrapper owns its inner handler and its settings and keeps no changing state.
 */
#include "pc-library/web/gate.h"

#include <utility>

#include "pc-library/library/text.h"

namespace lyravale::web {
namespace {

constexpr std::string_view kAllowHeaders = "x-lyravale-token, content-type, accept";
constexpr std::string_view kAllowMethods = "GET, OPTIONS";
constexpr std::string_view kRootText = "Lyravale library server. Connect this URL in the Lyravale My Music tab.";

// Compares without an early exit, so the time taken does not tell where a guess
// first differs from the passcode.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into one that stops at the first difference.
  volatile unsigned char diff = 0;
  // XOR gives zero only for equal bytes, and OR keeps any set bit to the end: 'w' against 'x'
  // leaves 0x0F.
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string_view hostOf(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view host = origin.substr(scheme + 3);
  return host.substr(0, host.find(':'));
}

}  // namespace

void errorReply(Reply& reply, int status, std::string_view message) {
  reply.headers.remove("Content-Length");
  reply.headers.set("Content-Type", "text/plain; charset=utf-8");
  reply.headers.set("X-Content-Type-Options", "nosniff");
  reply.status = status;
  // A file or source left in place would still supply body bytes, so both go before the message is
  // stored.
  reply.file.reset();
  reply.source.reset();
  reply.body.assign(message);
  reply.body.push_back('\n');
}

bool allowedOrigin(std::string_view origin, std::string_view companionOrigin) {
  std::string_view value = library::trimSpace(origin);
  if (value.empty() || value == "null" || value == companionOrigin) return true;
  if (value.find("://") == std::string_view::npos) return false;
  std::string_view host = hostOf(value);
  std::string_view companionHost = hostOf(companionOrigin);
  // Every text ends with the empty text, so an empty companion host must not reach the suffix
  // test.
  if (companionHost.empty()) return false;
  if (host == companionHost) return true;
  // Accepts subdomains only. The size test comes first so that the index cannot wrap. For
  // "evilplayer.lyravale.app" (23 characters against 19) index 3 holds 'l', not a full stop, so it
  // is refused.
  return host.size() > companionHost.size() && host.ends_with(companionHost) &&
         host[host.size() - companionHost.size() - 1] == '.';
}

Handler cors(Handler inner, std::string companionOrigin) {
  return [inner = std::move(inner), companionOrigin = std::move(companionOrigin)](Reply& reply,
                                                                                  const Request& req) {
    std::string_view origin = req.headers.get("Origin");
    if (allowedOrigin(origin, companionOrigin)) {
      reply.headers.set("Access-Control-Allow-Origin", origin.empty() ? std::string_view(companionOrigin) : origin);
    }
    reply.headers.set("Access-Control-Allow-Headers", kAllowHeaders);
    reply.headers.set("Access-Control-Allow-Methods", kAllowMethods);
    // Set for refused origins too, since the reply differs by Origin and a cache must keep the
    // variants apart.
    reply.headers.set("Vary", "Origin");
    // Browsers send a preflight without the custom token header, so it has to be answered before
    // `inner` can ask for a passcode.
    if (req.method == "OPTIONS") {
      reply.status = 204;
      return;
    }
    inner(reply, req);
  };
}

// The first non-empty source is the candidate, in the order header, "token", "p", "t". "p" gets a
// second chance of its own: a wrong header with the right "p" passes, while a wrong "token" hides
// a right "t".
bool authOK(const Request& req, std::string_view passcode) {
  std::string_view candidate = req.headers.get("X-Lyravale-Token");
  if (candidate.empty()) candidate = req.param("token");
  if (candidate.empty()) candidate = req.param("p");
  if (candidate.empty()) candidate = req.param("t");
  if (candidate.empty()) return false;
  if (constantTimeEquals(candidate, passcode)) return true;
  return constantTimeEquals(req.param("p"), passcode);
}

Handler auth(Handler inner, std::string passcode) {
  return [inner = std::move(inner), passcode = std::move(passcode)](Reply& reply, const Request& req) {
    if (!authOK(req, passcode)) {
      errorReply(reply, 401, R"({"error":"unauthorized"})");
      return;
    }
    inner(reply, req);
  };
}

void rootPage(Reply& reply, const Request& req) {
  if (req.path != "/") {
    errorReply(reply, 404, "404 page not found");
    return;
  }
  reply.status = 200;
  reply.write(kRootText);
}

}  // namespace lyravale::web
