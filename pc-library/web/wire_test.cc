/*
 * Checks the byte form of replies without a socket: the sniffed type, the date, the framing
 * headers and the exact text of the head. The replies hold their bodies in memory, so finishReply
 * takes either its bodyless branch or the plain Content-Length one.
 */
#include "pc-library/web/wire.h"

#include <gtest/gtest.h>

namespace lyravale::web {
namespace {

TEST(SniffTest, Table) {
  // The case with a NUL passes its length, since the string would otherwise end after "a" and
  // count as text. The \xE9 case shows that high bytes do not make a body binary.
  const struct {
    std::string body;
    const char* type;
  } cases[] = {
      {"{\"app\":\"lyravale-library\"}\n", "text/plain; charset=utf-8"},
      {"Lyravale library server.", "text/plain; charset=utf-8"},
      {"  <html><body>", "text/html; charset=utf-8"},
      {"<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {std::string("a\0b", 3), "application/octet-stream"},
      {"\x01\x02", "application/octet-stream"},
      {"\xE9t\xE9", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(sniffContentType(c.body), c.type);
  }
}

TEST(HttpDateTest, FormatsImfFixdate) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // A second time on the same thread must replace the text cached by the call above.
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(FinishReplyTest, FramingHeaders) {
  Request get = makeRequest("GET", "/");
  Reply text;
  text.write("hello");
  finishReply(text, get, true, 0);
  EXPECT_EQ(text.headers.get("Date"), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(text.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(text.headers.get("Content-Length"), "5");
  // HTTP/1.1 connections persist by default, so keeping one open needs no header.
  EXPECT_FALSE(text.headers.has("Connection"));

  Reply empty;
  // 412 may have a body, so an empty one is announced with length 0, and there is nothing to
  // sniff.
  empty.status = 412;
  finishReply(empty, get, true, 0);
  EXPECT_EQ(empty.headers.get("Content-Length"), "0");
  EXPECT_FALSE(empty.headers.has("Content-Type"));

  Reply notModified;
  notModified.status = 304;
  // Set beforehand to show that finishReply removes it.
  notModified.headers.set("Content-Length", "10");
  finishReply(notModified, get, true, 0);
  EXPECT_FALSE(notModified.headers.has("Content-Length"));

  Reply closing;
  finishReply(closing, get, false, 0);
  EXPECT_EQ(closing.headers.get("Connection"), "close");
  EXPECT_TRUE(closing.close);

  Request old = get;
  old.version = 10;
  Reply kept;
  finishReply(kept, old, true, 0);
  EXPECT_EQ(kept.headers.get("Connection"), "keep-alive");
}

TEST(SerializeHeadTest, StatusLineAndFieldsInOrder) {
  Reply r;
  r.status = 206;
  // Content-Range is set first although it sorts after Content-Length, so a sorted head would fail
  // here.
  r.headers.set("Content-Range", "bytes 0-0/1");
  r.headers.set("Content-Length", "1");
  EXPECT_EQ(serializeHead(r), "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/1\r\nContent-Length: 1\r\n\r\n");
}

}  // namespace
}  // namespace lyravale::web
