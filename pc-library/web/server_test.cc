#include "pc-library/web/server.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pc-library/web/router.h"

namespace lyravale::web {
namespace {

// The replies in respondToBytes output, each as its status and body, read by the
// Content-Length of each head.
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
    std::size_t length = 0;
    if (const std::size_t cl = head.find("\r\nContent-Length: "); cl != std::string_view::npos) {
      length = std::stoul(std::string(head.substr(cl + 18, head.find("\r\n", cl + 2) - cl - 18)));
    }
    const std::string_view body = out.substr(0, length);
    out.remove_prefix(body.size());
    seen.push_back(std::string(head.substr(9, 3)) + " " + std::string(body));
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
      // buffer limit; below it, the request is merely unfinished.
      {"endless chunk extension", chunkedHead + "1;" + std::string(kHeaderLimit + (64 << 10), 'a'),
       {"400 400 Bad Request\n"}},
      {"endless trailer field", chunkedHead + "0\r\nX-T: " + std::string(kHeaderLimit + (64 << 10), 'a'),
       {"400 400 Bad Request\n"}},
      {"long chunk extension not yet ended", chunkedHead + "1;" + std::string(512 << 10, 'a'), {}},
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
