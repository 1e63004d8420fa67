#include "pc-library/web/wire.h"

#include "pc-library/web/ranges.h"

#include <charconv>
#include <cstdio>

namespace lyravale::web {
namespace {

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool isBinaryByte(unsigned char c) {
  // Tab, LF, FF, CR and ESC (0x1B) are left out because they occur in text. Bytes from 0x80 up
  // pass as well, so accented text in any encoding is not taken for binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, 512);
  // Leading blanks are skipped for the markup tests only; the other signatures must stand at the
  // very first byte.
  std::string_view rest = data;
  while (!rest.empty() && (rest[0] == '\t' || rest[0] == '\n' || rest[0] == '\f' || rest[0] == '\r' || rest[0] == ' '))
    rest.remove_prefix(1);
  // An HTML tag name must be followed by a blank or ">" to count.
  static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                               "<BODY", "<BR", "<P", "<!--"};
  for (auto sig : kHtml) {
    // The strict size test keeps the index in range: a body that ends right after "<html" is not
    // HTML. "<body>" fails against "<B" because an "o" follows, and matches "<BODY" later, so the
    // order of the table does not matter.
    if (startsWithIgnoreCase(rest, sig) && rest.size() > sig.size() &&
        (rest[sig.size()] == ' ' || rest[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // These signatures come before the byte scan because gzip and zip data, and most UTF-16 text,
  // hold control bytes that would make them "application/octet-stream".
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\xFE\xFF") || data.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16";
  if (data.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (data.starts_with("\x1F\x8B\x08")) return "application/x-gzip";
  if (data.starts_with("PK\x03\x04")) return "application/zip";
  if (data.starts_with("ID3")) return "audio/mpeg";
  if (data.starts_with("OggS")) return "application/ogg";
  for (unsigned char c : data) {
    if (isBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string httpDate(std::time_t when) {
  // Every reply carries the date, and formatting it costs more than a small reply
  // itself: each thread keeps the text of the last second it formatted.
  thread_local std::time_t cachedWhen = 0;
  thread_local std::string cached;
  // The emptiness test matters for time 0, which equals the initial cachedWhen: without it a fresh
  // thread would return an empty date.
  if (!cached.empty() && cachedWhen == when) return cached;
  cached = formatHTTPDate(when);
  cachedWhen = when;
  return cached;
}

bool bodylessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

void finishReply(Reply& reply, const Request& req, bool keepAlive, std::time_t now) {
  if (!reply.headers.has("Date")) reply.headers.set("Date", httpDate(now));
  if (bodylessStatus(reply.status)) {
    reply.headers.remove("Content-Length");
    reply.body.clear();
    reply.file.reset();
    reply.source.reset();
  } else if (reply.source && reply.source->waits()) {
    // Its bytes come later: no piece is taken now. A length the handler set stays,
    // and the source meets it; otherwise the length is not known before the end.
    if (!reply.headers.has("Content-Length")) {
      if (req.version >= 11) {
        reply.headers.set("Transfer-Encoding", "chunked");
      } else {
        reply.close = true;
      }
    }
  } else if (reply.source && (reply.body.size() >= kBodyPiece ||
                              !reply.source->next(reply.body, kBodyPiece - reply.body.size()))) {
    // Longer than a piece: the length is not known before the end.
    if (!reply.headers.has("Content-Type") && !reply.body.empty()) {
      reply.headers.set("Content-Type", sniffContentType(reply.body));
    }
    reply.headers.remove("Content-Length");
    if (req.version >= 11) {
      reply.headers.set("Transfer-Encoding", "chunked");
    } else {
      reply.close = true;
    }
  } else if (reply.file) {
    reply.headers.set("Content-Length", std::to_string(reply.file->length()));
  } else {
    reply.source.reset();  // complete in the body
    if (!reply.headers.has("Content-Type") && !reply.body.empty()) {
      reply.headers.set("Content-Type", sniffContentType(reply.body));
    }
    reply.headers.set("Content-Length", std::to_string(reply.body.size()));
  }
  if (!keepAlive) reply.close = true;
  if (reply.close) {
    reply.headers.set("Connection", "close");
  } else if (req.version < 11) {
    reply.headers.set("Connection", "keep-alive");
  }
}

// The source alone is not enough: a long HTTP/1.0 reply keeps its source too, but goes out without
// chunk framing.
bool chunkedReply(const Reply& reply) { return reply.source && reply.headers.has("Transfer-Encoding"); }

std::string chunkStart(std::size_t size) {
  char buf[24];
  // A 64-bit size needs at most 16 hex digits, so the conversion cannot fail, and two bytes stay
  // free for CR LF. 65536 gives "10000" and CR LF.
  const auto res = std::to_chars(buf, buf + sizeof buf - 2, size, 16);
  char* end = res.ptr;
  *end++ = '\r';
  *end++ = '\n';
  return std::string(buf, end);
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

std::string serializeHead(const Reply& reply) {
  std::string head;
  head.reserve(256);
  // The version is the same for HTTP/1.0 requests; only the headers differ for them.
  head.append("HTTP/1.1 ");
  head.append(std::to_string(reply.status));
  head.push_back(' ');
  head.append(reasonPhrase(reply.status));
  head.append("\r\n");
  for (const Headers::Field f : reply.headers) {
    head.append(f.name);
    head.append(": ");
    head.append(f.value);
    head.append("\r\n");
  }
  head.append("\r\n");
  return head;
}

}  // namespace lyravale::web
