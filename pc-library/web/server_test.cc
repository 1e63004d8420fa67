#include "pc-library/web/server.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replies(respondToBytes(echo, c.raw)), c.expected);
  }
}

}  // namespace
}  // namespace lyravale::web
