#include "pc-library/web/server.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pc-library/web/router.h"

namespace lyravale::web {
namespace {

// The body of a chunked reply at the start of `out`, which is advanced past it.
// Strict: hexadecimal sizes, CR LF after each chunk, no trailer; "bad chunking"
// for anything else.
std::string dechunk(std::string_view& out) {
  std::string body;
  for (;;) {
    const std::size_t eol = out.find("\r\n");
    if (eol == 0 || eol == std::string_view::npos || eol > 16) return "bad chunking";
    std::size_t size = 0;
    for (char c : out.substr(0, eol)) {
      const auto digit = std::string_view("0123456789abcdef").find(c);
      if (digit == std::string_view::npos) return "bad chunking";
      size = size * 16 + digit;
    }
    out.remove_prefix(eol + 2);
    if (size == 0) {
      if (!out.starts_with("\r\n")) return "bad chunking";
      out.remove_prefix(2);
      return body;
    }
    if (out.size() < size + 2 || out.substr(size, 2) != "\r\n") return "bad chunking";
    body.append(out.substr(0, size));
    out.remove_prefix(size + 2);
  }
}

// The replies in respondToBytes output, each as its status and body, read by the
// framing of each head: its Content-Length, chunks, or the rest of the output.
std::vector<std::string> replies(std::string_view out) {
  std::vector<std::string> seen;
  while (!out.empty()) {
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      seen.push_back("unterminated head");
      break;
    }
    const std::string_view head = out.substr(0, end);
    out.remove_prefix(end + 4);
    std::string body;
    if (const std::size_t cl = head.find("\r\nContent-Length: "); cl != std::string_view::npos) {
      const std::size_t length = std::stoul(std::string(head.substr(cl + 18, head.find("\r\n", cl + 2) - cl - 18)));
      body = out.substr(0, length);
      out.remove_prefix(body.size());
    } else if (head.find("\r\nTransfer-Encoding: chunked") != std::string_view::npos) {
      body = dechunk(out);
    } else if (head.find("\r\nConnection: close") != std::string_view::npos) {
      body = out;  // until the connection closes
      out = {};
    }
    seen.push_back(std::string(head.substr(9, 3)) + " " + body);
  }
  return seen;
}

// Cases found by the request-pipeline fuzzer are kept here with the others.
TEST(RespondToBytesTest, RepliesOncePerCompleteRequest) {
  const Handler echo = [](Reply& reply, const Request& req) { reply.write(req.method + " " + req.rawPath); };
  const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string chunkedHead = "PUT /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string raw;
    std::vector<std::string> expected;
  } cases[] = {
      {"two requests", get + get, {"200 GET /a", "200 GET /a"}},
      {"head cut short", get + "GET /b HTTP/1.1\r\nHost:", {"200 GET /a"}},
      {"body shorter than its length", get + "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc",
       {"200 GET /a"}},
      {"chunked body", chunkedHead + "3\r\nabc\r\n0\r\n\r\n" + get, {"200 PUT /b", "200 GET /a"}},
      // The last chunk's line ends in a bare line feed, so its end is still to come:
      // no reply, and the parser is not handed the same bytes again.
      {"final chunk cut short", get + chunkedHead + "0\n\r\n", {"200 GET /a"}},
      {"chunk header cut short", chunkedHead + "3\r\nab", {}},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", {"400 400 Bad Request\n"}},
      // A later HTTP/1.x is read as HTTP/1.1; other major versions are refused.
      {"HTTP/1.2", "GET /a HTTP/1.2\r\nHost: h\r\n\r\n" + get, {"200 GET /a", "200 GET /a"}},
      {"HTTP/1.9 needs a Host as 1.1 does", "GET /a HTTP/1.9\r\n\r\n",
       {"400 400 Bad Request: missing required Host header\n"}},
      {"HTTP/1.2 line cut short", get + "GET /a HTTP/1.2", {"200 GET /a"}},
      {"HTTP/2.0", "GET /a HTTP/2.0\r\nHost: h\r\n\r\n" + get, {"505 505 HTTP Version Not Supported\n"}},
      {"HTTP/0.9 with a version", "GET /a HTTP/0.9\r\nHost: h\r\n\r\n", {"505 505 HTTP Version Not Supported\n"}},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {"505 505 HTTP Version Not Supported\n"}},
      {"two-digit minor version", "GET /a HTTP/1.10\r\nHost: h\r\n\r\n", {"400 400 Bad Request\n"}},
      {"version after a bare line feed", "GET /a HTTP/1.2\nHost: h\r\n\r\n", {"400 400 Bad Request\n"}},
      {"blank in the target of a 1.2 line", "GET /a b HTTP/1.2\r\nHost: h\r\n\r\n", {"400 400 Bad Request\n"}},
      // What the parser must see whole before it can go on is refused past the
      // buffer limit (the header limit and 16 KiB of room); below it, the request
      // is merely unfinished, even a little over the header limit.
      {"endless chunk extension", chunkedHead + "1;" + std::string(kHeaderLimit + (64 << 10), 'a'),
       {"400 400 Bad Request\n"}},
      {"endless trailer field", chunkedHead + "0\r\nX-T: " + std::string(kHeaderLimit + (64 << 10), 'a'),
       {"400 400 Bad Request\n"}},
      {"chunk extension just past the buffer limit",
       chunkedHead + "1;" + std::string(kHeaderLimit + (17 << 10), 'a'), {"400 400 Bad Request\n"}},
      {"trailer field just past the buffer limit",
       chunkedHead + "0\r\nX-T: " + std::string(kHeaderLimit + (17 << 10), 'a'), {"400 400 Bad Request\n"}},
      {"long chunk extension not yet ended", chunkedHead + "1;" + std::string(512 << 10, 'a'), {}},
      {"chunk extension over the header limit not yet ended",
       chunkedHead + "1;" + std::string(kHeaderLimit + (4 << 10), 'a'), {}},
      {"trailer field over the header limit not yet ended",
       chunkedHead + "0\r\nX-T: " + std::string(kHeaderLimit + (4 << 10), 'a'), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replies(respondToBytes(echo, c.raw)), c.expected);
  }
}

TEST(RespondToBytesTest, TrailersAreReadAndDropped) {
  // The handler reports the header fields it sees. Each case is followed by a GET
  // on the same connection, which must get its own reply.
  const Handler fields = [](Reply& reply, const Request& req) {
    for (const Headers::Field f : req.headers) reply.write(std::string(f.name) + ";");
  };
  const std::string head = "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  const std::string next = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string post = "200 Host;Transfer-Encoding;";
  const struct {
    const char* name;
    std::string trailer;
    std::vector<std::string> expected;
  } cases[] = {
      {"no trailer", "", {post, "200 Host;"}},
      {"Range", "Range: bytes=0-0\r\n", {post, "200 Host;"}},
      {"passcode", "X-Lyravale-Token: s3cret\r\n", {post, "200 Host;"}},
      {"a second Host", "Host: other\r\n", {post, "200 Host;"}},
      // The header decided to keep the connection open.
      {"Connection: close", "Connection: close\r\n", {post, "200 Host;"}},
      {"several", "A: 1\r\nB: 2\r\n", {post, "200 Host;"}},
      // Framing fields in a trailer are refused by the parser itself.
      {"Content-Length", "Content-Length: 5\r\n", {"400 400 Bad Request\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replies(respondToBytes(fields, head + c.trailer + "\r\n" + next)), c.expected);
  }
}

TEST(RespondToBytesTest, HeadReplyCarriesGetLengthWithoutBody) {
  Router router;
  router.catchAll([](Reply& reply, const Request&) { reply.write("root"); });
  const Handler dispatch = [&router](Reply& reply, const Request& req) { router.dispatch(reply, req); };
  const std::string get = respondToBytes(dispatch, "GET //api//ping HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string head = respondToBytes(dispatch, "HEAD //api//ping HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_NE(get.find("\r\nContent-Length: 45\r\n"), std::string::npos) << get;
  // The same head, and nothing after it.
  EXPECT_EQ(head, get.substr(0, get.find("\r\n\r\n") + 4));
}

// A body source of `size` bytes of a fixed pattern, given in pieces of the size
// asked for (and a few bytes more, as a writer of whole items would).
class PatternSource : public BodySource {
 public:
  explicit PatternSource(std::size_t size, bool failFirst = false) : size_(size), failFirst_(failFirst) {}
  static char byteAt(std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 26) % 26); }
  static std::string whole(std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) out.push_back(byteAt(i));
    return out;
  }
  bool next(std::string& out, std::size_t want) override {
    if (failFirst_) throw std::bad_alloc();
    for (std::size_t n = 0; at_ < size_ && n < want + 3; ++n) out.push_back(byteAt(at_++));
    return at_ == size_;
  }

 private:
  std::size_t size_;
  std::size_t at_ = 0;
  bool failFirst_;
};

TEST(BodySourceTest, ShortBodiesHaveALengthLongOnesGoInChunksOrUntilClose) {
  // The handler's body is a source of the size in the path; each case is followed
  // by a request for a short body on the same connection.
  const Handler handler = [](Reply& reply, const Request& req) {
    reply.headers.set("Content-Type", "text/plain");
    const std::size_t size = std::stoul(req.path.substr(1));
    reply.source = std::make_unique<PatternSource>(size, size == 13);
  };
  const std::string next = "GET /5 HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string five = "200 " + PatternSource::whole(5);
  const std::size_t piece = kBodyPiece;
  const struct {
    const char* name;
    std::string request;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty", "GET /0 HTTP/1.1\r\nHost: h\r\n\r\n", {"200 ", five}},
      {"short", "GET /100 HTTP/1.1\r\nHost: h\r\n\r\n", {"200 " + PatternSource::whole(100), five}},
      {"just under a piece", "GET /" + std::to_string(piece - 4) + " HTTP/1.1\r\nHost: h\r\n\r\n",
       {"200 " + PatternSource::whole(piece - 4), five}},
      {"several pieces", "GET /" + std::to_string(piece * 7 / 2) + " HTTP/1.1\r\nHost: h\r\n\r\n",
       {"200 " + PatternSource::whole(piece * 7 / 2), five}},
      // HTTP/1.0 has no chunks: the body ends with the connection, and the next
      // request is not read.
      {"several pieces for HTTP/1.0", "GET /" + std::to_string(piece * 3) + " HTTP/1.0\r\n\r\n",
       {"200 " + PatternSource::whole(piece * 3)}},
      {"short for HTTP/1.0", "GET /100 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {"200 " + PatternSource::whole(100), five}},
      {"source fails at once", "GET /13 HTTP/1.1\r\nHost: h\r\n\r\n", {"500 500 Internal Server Error\n", five}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = respondToBytes(handler, c.request + next);
    EXPECT_EQ(replies(out), c.expected);
    const bool chunked = out.find("\r\nTransfer-Encoding: chunked\r\n") < out.find("\r\n\r\n");
    EXPECT_EQ(chunked, c.request.find("HTTP/1.1") != std::string::npos && c.expected[0].size() > 4 + piece);
  }
}

TEST(BodySourceTest, HeadOfALongBodyIsChunkedWithoutBytes) {
  const Handler handler = [](Reply& reply, const Request& req) {
    reply.source = std::make_unique<PatternSource>(req.path == "/long" ? 5 * kBodyPiece : 10);
  };
  const std::string out = respondToBytes(handler, "HEAD /long HTTP/1.1\r\nHost: h\r\n\r\n"
                                                  "GET /short HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::size_t end = out.find("\r\n\r\n") + 4;
  const std::string head = out.substr(0, end);
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // The text of the body decides its type, as for a body built in memory.
  EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_EQ(replies(std::string_view(out).substr(end)), std::vector<std::string>{"200 " + PatternSource::whole(10)});
}

TEST(ListenAddressTest, PortIsDecimalUpTo65535) {
  const struct {
    const char* addr;
    const char* host;
    int port;  // -1: malformed
  } cases[] = {
      {"127.0.0.1:4535", "127.0.0.1", 4535},
      {"", "", 80},  // the default: port 80 on every interface
      {":4535", "", 4535},
      {"[::1]:0", "::1", 0},
      {"localhost:65535", "localhost", 65535},
      {"127.0.0.1:", "127.0.0.1", 80},
      {"127.0.0.1:00080", "127.0.0.1", 80},  // leading zeros are still decimal
      {"127.0.0.1:65536", "", -1},
      {"127.0.0.1:70000", "", -1},  // the system would wrap it to 4464
      {"127.0.0.1:+80", "", -1},
      {"127.0.0.1:-1", "", -1},
      {"127.0.0.1: 80", "", -1},
      {"127.0.0.1:0x50", "", -1},
      {"127.0.0.1:http", "", -1},
      {"127.0.0.1:99999999999999999999", "", -1},
      {"127.0.0.1", "", -1},
      {"::1:80", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const ListenAddress a = parseListenAddress(c.addr);
    if (c.port < 0) {
      EXPECT_FALSE(a.error.empty());
      continue;
    }
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
  }
  // serve() refuses a malformed address before listening, with the reason.
  EXPECT_EQ(serve("127.0.0.1:70000", {}, 1), "listen tcp: address 127.0.0.1:70000: invalid port");
}

}  // namespace
}  // namespace lyravale::web
