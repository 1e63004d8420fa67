// The native JSON API of the companion web player: ping, the track list with
// text search, and the moving selection of up to 30 tracks. Handlers only read
// the index (under libraryLock, briefly) and fixed settings; safe from any thread.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>

#include "pc-library/library/index.h"
#include "pc-library/web/http.h"

namespace lyravale::api {

// What the handlers read besides the request: the index and the passcode.
struct NativeContext {
  const library::Library& library;
  std::string passcode;
};

// {"app":"lyravale-library","ok":true,"tracks":N}
void ping(const NativeContext& ctx, web::Reply& reply, const web::Request& req);

// Every track whose lower-cased "title artist album rel" holds the lower-cased,
// trimmed text of "q" and "mood" joined by a blank; every track when that is empty.
void listTracks(const NativeContext& ctx, web::Reply& reply, const web::Request& req);

// Up to 30 tracks of the list rotated to start at (seconds since 1970) mod N.
void randomTracks(const NativeContext& ctx, web::Reply& reply, const web::Request& req);

// The same, with the clock reading passed in.
void randomTracksAt(const NativeContext& ctx, web::Reply& reply, const web::Request& req, int64_t unixSeconds);

// The index at which the rotated list starts for n tracks at the given second;
// always in [0, n) for n > 0, also for seconds before 1970.
std::size_t rotationStart(int64_t unixSeconds, std::size_t n);

// The scheme and host a client used to reach the server, e.g. "http://127.0.0.1:4535".
std::string publicBase(const web::Request& req);

}  // namespace lyravale::api
