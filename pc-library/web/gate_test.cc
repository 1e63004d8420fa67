/*
 * Tests the gate without a server: requests come from makeRequest and the replies are inspected
 * directly. Two tables cover the origin rule and the passcode sources, one row for each case.
 * CorsTest stacks cors around auth around a counting handler, so its tests see both the reply and
 * whether the innermost handler ran. The remaining tests call errorReply and rootPage on their
 * own.
 */
#include "pc-library/web/gate.h"

#include <gtest/gtest.h>

namespace lyravale::web {
namespace {

constexpr const char* kOrigin = "https://player.lyravale.app";

TEST(AllowedOriginTest, Table) {
  const struct {
    const char* origin;
    bool ok;
  } cases[] = {
      {"", true},
      {"null", true},
      {"  https://player.lyravale.app\t", true},
      {"https://player.lyravale.app", true},
      {"https://player.lyravale.app:8443", true},
      {"http://player.lyravale.app", true},  // the scheme is not compared for the host rule
      {"https://beta.player.lyravale.app", true},
      {"https://a.b.player.lyravale.app:1", true},
      {"https://evilplayer.lyravale.app", false},  // no full stop before the companion host
      {"https://player.lyravale.app.evil.com", false},
      {"https://lyravale.app", false},
      {"player.lyravale.app", false},  // no "://"
      {"NULL", false},
      {"https://", false},
      {"\xC2\xA0null\xC2\xA0", true},  // Unicode white space is trimmed too
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share one EXPECT line.
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(allowedOrigin(c.origin, kOrigin), c.ok);
  }
}

// The rows pin the order of the sources and the separate check of "p". With the header "bad",
// "token=pw" fails but "p=pw" passes; an empty header or an empty "token" counts as absent, so the
// next source is tried.
TEST(AuthOKTest, PasscodeSources) {
  const struct {
    const char* header;  // nullptr: no header
    const char* query;
    bool ok;
  } cases[] = {
      {"pw", "", true},
      {"pw", "token=bad", true},
      {"bad", "token=pw", false},  // a wrong earlier source hides a right "token"
      {"bad", "p=pw", true},       // but never a right "p"
      {"", "token=&p=bad&t=pw", false},
      {nullptr, "t=pw", true},
      {nullptr, "token=pw", true},
      {nullptr, "p=pw", true},
      {nullptr, "token=bad&t=pw", false},
      {nullptr, "token=bad&p=pw", true},
      {nullptr, "", false},
      {nullptr, "token=pw2", false},
      {nullptr, "token=p", false},
      {"PW", "", false},  // compared byte for byte
      {nullptr, "token=pw&token=bad", true},  // first value counts
      {nullptr, "token=bad&token=pw", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header ? c.header : "(none)") + " " + c.query);
    std::vector<std::pair<std::string, std::string>> headers;
    // The lower-case name also shows that the lookup ignores case, as authOK asks for
    // "X-Lyravale-Token".
    if (c.header) headers.emplace_back("x-lyravale-token", c.header);
    EXPECT_EQ(authOK(makeRequest("GET", std::string("/api/ping?") + c.query, headers), "pw"), c.ok);
  }
}

// Starts from a reply already prepared for audio. The old length and type describe a body that is
// no longer sent, while Content-Range has to survive because in a 416 it tells the client the full
// size, here 10 bytes.
TEST(ErrorReplyTest, ReplacesTypeAndLengthKeepsOtherHeaders) {
  Reply r;
  r.headers.set("Content-Length", "99");
  r.headers.set("Content-Type", "audio/mpeg");
  r.headers.set("Content-Range", "bytes */10");
  r.headers.set("Access-Control-Allow-Origin", kOrigin);
  errorReply(r, 416, "invalid range");
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.body, "invalid range\n");
  EXPECT_FALSE(r.headers.has("Content-Length"));
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.get("Content-Range"), "bytes */10");
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), kOrigin);
}

// Runs requests through the whole wrapper stack. GoogleTest builds a new fixture for each test, so
// calls_ starts at 0 every time, but it adds up over several run() calls within one test.
class CorsTest : public ::testing::Test {
 protected:
  Reply run(const char* method, std::vector<std::pair<std::string, std::string>> headers, const char* query = "") {
    Reply r;
    // cors must be the outer wrapper: it answers a preflight before auth sees it and puts its
    // headers on the 401 that auth writes. The handler captures `this`, which is fine as it does
    // not outlive the call.
    Handler h = cors(auth([this](Reply& rr, const Request&) { ++calls_; rr.write("inner"); }, "pw"), kOrigin);
    h(r, makeRequest(method, std::string("/api/tracks") + query, std::move(headers)));
    return r;
  }
  int calls_ = 0;
};

TEST_F(CorsTest, PreflightAnswers204WithoutPasscode) {
  Reply r = run("OPTIONS", {{"Origin", kOrigin}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Headers"), "x-lyravale-token, content-type, accept");
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Methods"), "GET, OPTIONS");
  EXPECT_EQ(r.headers.get("Vary"), "Origin");
  // The exact count makes the test fail when any further header is added to the preflight reply.
  EXPECT_EQ(r.headers.fields().size(), 4u);  // nothing else: no credentials, no max age
}

// Without an Origin the companion origin is sent; an accepted one, "null" included, is echoed as
// it came. A refused origin gets no allow header, and it is then the browser that withholds the
// reply from the page.
TEST_F(CorsTest, AllowOriginFollowsTheRequest) {
  EXPECT_EQ(run("GET", {}, "?token=pw").headers.get("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(run("GET", {{"Origin", "null"}}, "?token=pw").headers.get("Access-Control-Allow-Origin"), "null");
  EXPECT_EQ(run("GET", {{"Origin", "https://x.player.lyravale.app"}}, "?token=pw")
                .headers.get("Access-Control-Allow-Origin"),
            "https://x.player.lyravale.app");
  Reply refused = run("GET", {{"Origin", "https://evil.example"}}, "?token=pw");
  EXPECT_FALSE(refused.headers.has("Access-Control-Allow-Origin"));
  EXPECT_EQ(refused.headers.get("Vary"), "Origin");
  EXPECT_EQ(refused.body, "inner");  // served all the same
  // The method is compared with case, so this request goes on to auth and fails there for want of
  // a passcode.
  EXPECT_EQ(run("options", {}).status, 401);  // only "OPTIONS" exactly is a preflight
}

// The allow header on the 401 is what lets the page in the browser read the status and the error
// text.
TEST_F(CorsTest, WrongPasscodeIs401WithCorsHeaders) {
  Reply r = run("GET", {{"Origin", kOrigin}}, "?token=nope");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), kOrigin);
  // With this header a browser could open its own login prompt.
  EXPECT_FALSE(r.headers.has("WWW-Authenticate"));
  EXPECT_EQ(calls_, 0);
}

TEST(RootPageTest, GreetingAtRootOnly) {
  Reply r;
  rootPage(r, makeRequest("GET", "/"));
  EXPECT_EQ(r.status, 200);
  // 71 is the length of the greeting alone: unlike errorReply, rootPage adds no line feed.
  EXPECT_EQ(r.body.size(), 71u);
  EXPECT_EQ(r.body, "Lyravale library server. Connect this URL in the Lyravale My Music tab.");
  EXPECT_FALSE(r.headers.has("Content-Type"));  // the server sniffs text/plain
  Reply missing;
  // The path alone decides, so a POST gets the same 404 as a GET would.
  rootPage(missing, makeRequest("POST", "/favicon.ico"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

}  // namespace
}  // namespace lyravale::web
