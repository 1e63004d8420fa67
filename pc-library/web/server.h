// The HTTP/1.1 server: accepts connections on a pool of threads, turns each
// request into a Request, runs the handler and writes the Reply (memory bodies,
// file spans by sendfile, multipart framing). The only file that uses Boost.Asio
// and Boost.Beast. Connections never hold a thread while they wait.
#pragma once

#include <string>
#include <string_view>

#include "pc-library/web/http.h"

namespace lyravale::web {

// Limits that the server applies to every request.
inline constexpr std::size_t kHeaderLimit = 1 << 20;

// Listens on `listenAddr` ("host:port"; empty means port 80 on all interfaces)
// and serves until it fails. Runs the accept loop and its share of connection work
// on the calling thread, with `threads` threads in all. Returns the error text.
std::string serve(const std::string& listenAddr, Handler handler, unsigned threads);

// Runs raw request bytes through the same parsing, checks, handler and framing as
// a connection and returns the bytes it would send (file bodies read from their
// files). Stops at the first reply that closes the connection or at an unfinished
// request. For tests and fuzzing; no socket involved.
std::string respondToBytes(const Handler& handler, std::string_view raw);

// Raises the soft limit on open files to the hard limit; ignores failure.
void raiseOpenFileLimit();

}  // namespace lyravale::web
