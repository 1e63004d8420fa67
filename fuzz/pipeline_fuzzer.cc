// The whole request pipeline: raw bytes through respondToBytes, that is the real
// HTTP parser, the server's checks, the router with the real route table, the
// wrappers, the handlers and the framing, over a small library made once at
// start-up below $LYRAVALE_FUZZ_TMP (or /tmp): a few tracks, one of them empty.
//
// Every call of the handler is numbered in a header of its reply, so each reply
// can be matched to the request it answers. Checks: the output is a sequence of
// well-formed HTTP/1.1 responses and nothing else; each has one Date and, unless
// its status has no body, one Content-Length that the bytes after the head match
// (a HEAD request's reply carries none of them); there is at most one reply per
// handler call plus one final error reply; nothing follows a reply that closes
// the connection; single and multipart range replies are framed consistently.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pc-library/library/index.h"
#include "pc-library/main/routes.h"
#include "pc-library/web/gate.h"
#include "pc-library/web/server.h"

namespace {

using lyravale::fuzz::check;
using lyravale::fuzz::shortDecimal;
using lyravale::fuzz::tokenChar;
namespace web = lyravale::web;

std::string fixtureDir;
std::vector<std::string> calls;  // the method of each handler call of the current input
web::Handler handler;

void writeFile(const std::string& rel, std::size_t size, int seed) {
  const std::filesystem::path p = std::filesystem::path(fixtureDir) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) f.put(static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) & 0xFF));
}

void makeFixture() {
  const char* base = std::getenv("LYRAVALE_FUZZ_TMP");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pipeline-XXXXXX";
  check(mkdtemp(pattern.data()) != nullptr, "cannot make the fixture folder", pattern);
  fixtureDir = pattern;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(fixtureDir, ec);
  });
  writeFile("Artist/Album/01 Song.mp3", 1000, 1);
  writeFile("Tune.flac", 300, 2);
  writeFile("Empty.ogg", 0, 0);
  writeFile("Sub/\xC3\x9Cn\xC3\xAF & <x>.wav", 50, 3);
  writeFile("notes.txt", 10, 4);

  static auto* lib = new lyravale::library::Library(fixtureDir);
  lib->scan();
  static auto* router = new web::Router(lyravale::main::buildRoutes(*lib, "pass", std::string(web::kCompanionOrigin)));
  handler = [](web::Reply& reply, const web::Request& req) {
    router->dispatch(reply, req);
    reply.headers.set("X-Fuzz-Call", std::to_string(calls.size()));
    calls.push_back(req.method);
  };
}

// Reads "bytes A-B/N" into its three numbers.
bool parseContentRange(std::string_view v, int64_t& a, int64_t& b, int64_t& n) {
  if (!v.starts_with("bytes ")) return false;
  const std::string s(v.substr(6));
  char tail = 0;
  long long x, y, z;
  if (std::sscanf(s.c_str(), "%lld-%lld/%lld%c", &x, &y, &z, &tail) != 3) return false;
  a = x, b = y, n = z;
  return true;
}

void checkOutput(std::string_view out) {
  std::size_t pos = 0;
  std::size_t replies = 0;
  std::size_t nextCall = 0;
  bool sawUncounted = false;
  while (pos < out.size()) {
    check(!sawUncounted, "a reply follows the final error reply", out.substr(pos));
    const std::size_t headEnd = out.find("\r\n\r\n", pos);
    check(headEnd != std::string_view::npos, "reply head is not terminated", out.substr(pos));
    const std::string_view head = out.substr(pos, headEnd - pos);
    pos = headEnd + 4;
    ++replies;

    // The status line.
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    check(statusLine.starts_with("HTTP/1.1 ") && statusLine.size() > 13 && statusLine[12] == ' ',
          "bad status line", statusLine);
    int status = 0;
    for (int k = 9; k < 12; ++k) {
      check(statusLine[k] >= '0' && statusLine[k] <= '9', "status is three digits", statusLine);
      status = status * 10 + (statusLine[k] - '0');
    }
    check(status >= 100 && status <= 599, "status in range", statusLine);

    // The fields.
    int dates = 0, lengths = 0;
    int64_t length = 0;
    bool close = false;
    std::string_view call, contentRange, contentType;
    std::size_t p = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (p < head.size()) {
      std::size_t e = head.find("\r\n", p);
      if (e == std::string_view::npos) e = head.size();
      const std::string_view line = head.substr(p, e - p);
      p = e + 2;
      const std::size_t colon = line.find(": ");
      check(colon != std::string_view::npos && colon > 0, "field without name", line);
      const std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
      for (char c : name) check(tokenChar(c), "field name is a token", line);
      for (unsigned char c : value) check(c == '\t' || (c >= 0x20 && c != 0x7F), "control byte in field value", line);
      if (web::equalsIgnoreCase(name, "Date")) ++dates;
      if (web::equalsIgnoreCase(name, "Content-Length")) ++lengths, length = shortDecimal(value, "Content-Length is a short decimal");
      if (web::equalsIgnoreCase(name, "Connection") && value == "close") close = true;
      if (name == "X-Fuzz-Call") call = value;
      if (web::equalsIgnoreCase(name, "Content-Range")) contentRange = value;
      if (web::equalsIgnoreCase(name, "Content-Type")) contentType = value;
    }
    check(dates == 1, "one Date per reply", head);
    const bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
    check(lengths == (bodyless ? 0 : 1), "one Content-Length unless the status has no body", head);

    bool head_request = false;
    if (!call.empty()) {
      check(call == std::to_string(nextCall), "replies answer the handler calls in order", head);
      check(nextCall < calls.size(), "more replies than handler calls", head);
      head_request = calls[nextCall] == "HEAD";
      ++nextCall;
    } else {
      // A request refused before routing, or bytes that are no request: the last reply.
      sawUncounted = true;
      check(close, "an error reply outside the handler closes the connection", head);
    }

    std::string_view body;
    if (!bodyless && !head_request) {
      check(static_cast<int64_t>(out.size() - pos) >= length, "body shorter than its Content-Length", head);
      body = out.substr(pos, static_cast<std::size_t>(length));
      pos += static_cast<std::size_t>(length);
    }

    if (status == 206) {
      if (contentType.starts_with("multipart/byteranges; boundary=")) {
        const std::string_view boundary = contentType.substr(31);
        check(boundary.size() == 60, "boundary of 60 digits", boundary);
        if (!head_request) {
          check(body.starts_with("--" + std::string(boundary) + "\r\n"), "multipart opens with the boundary", body);
          check(body.ends_with("\r\n--" + std::string(boundary) + "--\r\n"), "multipart closes with the boundary",
                body);
        }
        check(contentRange.empty(), "multipart has no Content-Range field");
      } else {
        int64_t a, b, n;
        check(parseContentRange(contentRange, a, b, n), "206 carries a Content-Range", contentRange);
        check(0 <= a && a <= b && b < n && b - a + 1 == length, "Content-Range matches Content-Length", head);
      }
    }
    if (close) check(pos == out.size(), "bytes follow a reply that closes the connection", out.substr(pos));
  }
  check(nextCall == calls.size(), "a handler call got no reply");
  check(replies <= calls.size() + 1, "more replies than requests");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  calls.clear();
  const std::string out = web::respondToBytes(handler, std::string_view(reinterpret_cast<const char*>(data), size));
  checkOutput(out);
  return 0;
}
