// The HTTP/1.1 server: accepts connections on a pool of threads, turns each
// request into a Request, runs the handler and writes the Reply (memory bodies,
// file spans by sendfile, multipart framing). The only file that uses Boost.Asio
// and Boost.Beast. Connections never hold a thread while they wait.
#pragma once

#include <string>

#include "pc-library/web/http.h"

namespace lyravale::web {

// Limits that the server applies to every request.
inline constexpr std::size_t kHeaderLimit = 1 << 20;

// Listens on `listenAddr` ("host:port"; empty means port 80 on all interfaces)
// and serves until it fails. Runs the accept loop and its share of connection work
// on the calling thread, with `threads` threads in all. Returns the error text.
std::string serve(const std::string& listenAddr, Handler handler, unsigned threads);

// Raises the soft limit on open files to the hard limit; ignores failure.
void raiseOpenFileLimit();

}  // namespace lyravale::web
