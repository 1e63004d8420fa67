/*
 * Checks path cleaning and request routing through tables of inputs and expected results. The
 * cleaning table calls cleanPath directly; the other tests go through a fixture whose router holds
 * exact, subtree and catch-all routes. Each handler there writes its own name, so the reply body
 * tells which route won. Requests are answered in memory by dispatch, with no socket involved.
 */
#include "pc-library/web/router.h"

#include <gtest/gtest.h>

namespace lyravale::web {
namespace {

// A trailing "/" survives only when the input itself ends in one: "/a/." gives "/a", but "/a/./"
// gives "/a/". Three dots are an ordinary segment name.
TEST(CleanPathTest, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "/a/b"},
      {"//api//ping", "/api/ping"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../a", "/a"},  // never above the root
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},  // the trailing "/" comes back
      {"/api/stream/", "/api/stream/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/..", "/"},
      {"/a%2F..%2Fb", "/a%2F..%2Fb"},  // escapes are not decoded
      {"/.../x", "/.../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.out);
  }
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // The handler captures only the pointer, which stays valid because the names passed in are
    // string literals.
    auto tag = [](const char* name) {
      return [name](Reply& r, const Request&) { r.write(name); };
    };
    router_.exact("/api/ping", tag("ping"));
    router_.exact("/rest/ping.view", tag("sping"));
    router_.subtree("/api/stream/", tag("stream"));
    router_.catchAll(tag("root"));
  }

  // Starts from a fresh Reply each time, so no status or header carries over between table rows.
  Reply run(const char* method, const char* target) {
    Reply reply;
    router_.dispatch(reply, makeRequest(method, target));
    return reply;
  }

  Router router_;
};

// Matching is case-sensitive and does not decode: "%70" is "p", yet "/api/%70ing" misses
// "/api/ping" and falls to the catch-all.
TEST_F(RouterTest, MatchesExactSubtreeAndCatchAll) {
  const struct {
    const char* target;
    const char* handler;
  } cases[] = {
      {"/api/ping", "ping"},
      {"/api/ping?x=1", "ping"},  // a query never redirects
      {"/api/ping/", "root"},     // an exact route does not take a trailing "/"
      {"/API/ping", "root"},
      {"/rest/ping", "root"},
      {"/api/stream/", "stream"},
      {"/api/stream/abc/", "stream"},
      {"/", "root"},
      {"/favicon.ico", "root"},
      {"/api/%70ing", "root"},  // matching uses the path as sent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = run("GET", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.handler);
  }
}

// Only the path is cleaned; the query is carried over untouched. It is escaped in the HTML body
// but not in Location: "b=<" stays so in the header and becomes "b=&lt;" in the link.
TEST_F(RouterTest, RedirectsUncleanPaths) {
  const struct {
    const char* method;
    const char* target;
    const char* location;
    bool htmlType;
    const char* body;
  } cases[] = {
      {"GET", "//api//ping", "/api/ping", true, "<a href=\"/api/ping\">Temporary Redirect</a>.\n\n"},
      // HEAD carries GET's body, which the server does not send, for GET's length.
      {"HEAD", "/a/../api/ping", "/api/ping", true, "<a href=\"/api/ping\">Temporary Redirect</a>.\n\n"},
      {"POST", "/./api/ping", "/api/ping", false, ""},
      {"GET", "/api/stream", "/api/stream/", true, "<a href=\"/api/stream/\">Temporary Redirect</a>.\n\n"},
      {"OPTIONS", "/api/stream", "/api/stream/", false, ""},  // before any wrapper
      {"GET", "/api/stream?x=1", "/api/stream/?x=1", true,
       "<a href=\"/api/stream/?x=1\">Temporary Redirect</a>.\n\n"},
      {"GET", "//x?a=1&b=<", "/x?a=1&b=<", true, "<a href=\"/x?a=1&amp;b=&lt;\">Temporary Redirect</a>.\n\n"},
      {"GET", "/%2e%2e//a%20b", "/%2e%2e/a%20b", true,
       "<a href=\"/%2e%2e/a%20b\">Temporary Redirect</a>.\n\n"},
      {"GET", "http://h.example", "/", true, "<a href=\"/\">Temporary Redirect</a>.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Reply r = run(c.method, c.target);
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.headers.get("Location"), c.location);
    // Presence is checked in each row, so the POST and OPTIONS redirects must have no Content-Type
    // at all.
    EXPECT_EQ(r.headers.has("Content-Type"), c.htmlType);
    if (c.htmlType) {
      EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
    }
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(RouterTest, AsteriskTargetIsBadRequest) {
  for (const char* method : {"OPTIONS", "GET"}) {
    SCOPED_TRACE(method);
    Reply r = run(method, "*");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.get("Connection"), "close");
    EXPECT_TRUE(r.close);
  }
  // Version 10 is HTTP/1.0: the same 400 is expected, but without a Connection header. The version
  // is set by hand, so this request bypasses run().
  Request old = makeRequest("OPTIONS", "*");
  old.version = 10;
  Reply r;
  router_.dispatch(r, old);
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(r.headers.has("Connection"));
}

// CONNECT skips cleaning, so "//api//ping" reaches the catch-all instead of redirecting, but the
// subtree's missing final "/" still gives a 307.
TEST_F(RouterTest, ConnectUsesPathAsSent) {
  EXPECT_EQ(run("CONNECT", "//api//ping").body, "root");
  EXPECT_EQ(run("CONNECT", "example.com:443").body, "root");
  EXPECT_EQ(run("CONNECT", "/api/stream").status, 307);
}

TEST_F(RouterTest, AbsoluteFormRoutesByItsPath) {
  Reply r = run("GET", "http://example.com:8080/api/ping?x=1");
  EXPECT_EQ(r.body, "ping");
  // The host keeps its port, and is read from the request because run() returns only the reply.
  EXPECT_EQ(makeRequest("GET", "http://example.com:8080/api/ping?x=1").targetHost, "example.com:8080");
}

}  // namespace
}  // namespace lyravale::web
