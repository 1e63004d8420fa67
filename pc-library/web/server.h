// The HTTP/1.1 server: accepts connections on a pool of threads, turns each
// request into a Request, runs the handler and writes the Reply (memory bodies,
// file spans through the system's sender in transmit.h, multipart framing).
// Connections never hold a thread while they wait.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pc-library/web/http.h"

namespace lyravale::web {

// Limits that the server applies to every request.
inline constexpr std::size_t kHeaderLimit = 1 << 20;

// A listening address taken apart.
struct [[nodiscard]] ListenAddress {
  std::string host;   // without brackets; empty for every interface
  uint16_t port = 0;
  std::string error;  // why the address is malformed; empty when it is sound
};

// Splits "host:port" ("[v6]:port" included). The empty text means ":80", and an
// empty port means 80; otherwise the port must be decimal digits naming 0 to 65535.
ListenAddress parseListenAddress(std::string_view addr);

// Listens on `listenAddr` ("host:port"; empty means port 80 on all interfaces)
// and serves until it fails. An empty host listens on IPv6 and IPv4 alike, or on
// IPv4 alone where the system has no IPv6. Runs the accept loop and its share of
// connection work on the calling thread, with `threads` threads in all. Returns
// the error text.
std::string serve(const std::string& listenAddr, Handler handler, unsigned threads);

// Runs raw request bytes through the same parsing, checks, handler and framing as
// a connection and returns the bytes it would send (file bodies read from their
// files). Stops at the first reply that closes the connection or at an unfinished
// request. For tests and fuzzing; no socket involved.
std::string respondToBytes(const Handler& handler, std::string_view raw);

// Raises the soft limit on open files to the hard limit; ignores failure. (Windows
// has no such limit; there it does nothing.)
void raiseOpenFileLimit();

}  // namespace lyravale::web
