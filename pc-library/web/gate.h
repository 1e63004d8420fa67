// The request gate: the cross-origin wrapper, the passcode wrapper, the root page
// and the plain-text error reply. Wrappers keep nothing between requests and read
// only the request and fixed settings, so they are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pc-library/web/http.h"

namespace lyravale::web {

// The origin of the companion web player unless LYRAVALE_COMPANION_ORIGIN says otherwise.
inline constexpr std::string_view kCompanionOrigin = "https://player.lyravale.app";

// Writes a plain-text error: drops any Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff", the status,
// and the body `message` followed by one line feed. Other headers stay.
void errorReply(Reply& reply, int status, std::string_view message);

// True when a request with this Origin value may read the reply.
bool allowedOrigin(std::string_view origin, std::string_view companionOrigin);

// Wraps `inner` with the cross-origin step; OPTIONS requests get 204 here.
Handler cors(Handler inner, std::string companionOrigin);

// True when the request carries `passcode` in one of its accepted places.
bool authOK(const Request& req, std::string_view passcode);

// Wraps `inner` so that it runs only for requests that authOK accepts; others get 401.
Handler auth(Handler inner, std::string passcode);

// The catch-all handler: the greeting at "/", 404 elsewhere.
void rootPage(Reply& reply, const Request& req);

}  // namespace lyravale::web
