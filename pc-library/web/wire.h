// The byte form of a finished reply, kept apart from the socket code so it can be
// tested directly: content sniffing, the framing headers and the status line.
// Pure functions; safe from any thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "pc-library/web/http.h"

namespace lyravale::web {

// The media type of a body judged by its first bytes: HTML, XML, a few binary
// signatures, "application/octet-stream" for other binary data and
// "text/plain; charset=utf-8" for text.
std::string_view sniffContentType(std::string_view body);

// The current time (or `when`) as an IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t when);

// True when a reply with this status never has a body (1xx, 204, 304).
bool bodylessStatus(int status);

// Completes the headers of a reply before it is sent: "Date", a sniffed
// "Content-Type" when none is set, the framing, and the "Connection" header for
// the keep-alive decision. The framing is "Content-Length" (dropped for bodyless
// statuses), except for a body source that has more than one piece to give: its
// first piece is taken into the body here, and the rest goes with chunked
// transfer coding ("Transfer-Encoding") or, for HTTP/1.0, until the connection
// closes. May throw std::bad_alloc, from a source.
void finishReply(Reply& reply, const Request& req, bool keepAlive, std::time_t now);

// True when the reply's body goes in chunks (finishReply decided so).
bool chunkedReply(const Reply& reply);

// The framing of one chunk of `size` bytes (not 0) before its bytes: the size in
// hexadecimal and CR LF. The bytes are followed by CR LF.
std::string chunkStart(std::size_t size);
// What ends a chunked body: the last chunk, without trailer fields.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The status line and header block, ending with the empty line.
std::string serializeHead(const Reply& reply);

// The reason phrase of a status code ("OK", "Partial Content", ...).
std::string_view reasonPhrase(int status);

}  // namespace lyravale::web
