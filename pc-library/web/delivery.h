// Audio delivery: the stream handler, serveID and the file-serving step with
// byte ranges and conditional requests. The file is never read here: the reply
// carries the open file and the spans, and the server sends them.
// Safe from any thread; the index is read under libraryLock only for the lookup.
#pragma once

#include <string_view>

#include "pc-library/library/index.h"
#include "pc-library/web/http.h"

namespace lyravale::web {

// Looks `id` (bare or with the "library:" prefix) up in the index and answers with
// the track's audio, or 404 "404 page not found" when it is unknown or unreadable.
void serveID(const library::Library& lib, Reply& reply, const Request& req, std::string_view id);

// The handler of "/api/stream/": the ID is the decoded path after that prefix,
// with one trailing "/" dropped.
void stream(const library::Library& lib, Reply& reply, const Request& req);

}  // namespace lyravale::web
