// Path cleaning and dispatch through the real route table.
//
// The first byte picks the method and whether the passcode header is sent; the
// rest is the request target.
//
// Checks for cleanPath: the result starts with "/", holds no "//" and no "." or
// ".." segment, keeps a final "/" exactly when the input had one (unless it is the
// root), and cleaning it again changes nothing. For dispatch: a redirect goes to a
// clean path and carries the query unchanged; every other reply belongs to a path
// that was already clean; no header value holds a line break the target did not
// bring.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pc-library/library/index.h"
#include "pc-library/main/routes.h"
#include "pc-library/web/gate.h"
#include "pc-library/web/router.h"

namespace {

using lyravale::fuzz::check;
namespace web = lyravale::web;

constexpr std::string_view kPasscode = "fuzz-pass";

void checkClean(std::string_view in) {
  const std::string out = web::cleanPath(in);
  check(out.starts_with("/"), "clean path starts with /", in);
  check(out.find("//") == std::string::npos, "clean path holds no //", in);
  // Segments between slashes (the last one may be empty after a final "/").
  for (std::size_t pos = 1; pos <= out.size();) {
    std::size_t slash = out.find('/', pos);
    if (slash == std::string::npos) slash = out.size();
    const std::string_view seg = std::string_view(out).substr(pos, slash - pos);
    check(seg != "." && seg != "..", "clean path holds no . or .. segment", in);
    pos = slash + 1;
  }
  if (out != "/") {
    check(out.ends_with("/") == (!in.empty() && in.back() == '/'), "a final / is kept, and only then", in);
  }
  check(web::cleanPath(out) == out, "cleanPath is idempotent", in);
}

const web::Router& router() {
  // An index that is never scanned: dispatch only needs the table.
  static auto* lib = new lyravale::library::Library("/nonexistent/fuzz-library");
  static auto* r = new web::Router(lyravale::main::buildRoutes(*lib, std::string(kPasscode),
                                                               std::string(web::kCompanionOrigin)));
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "OPTIONS", "CONNECT", "PUT", "get", "DELETE"};
  const std::string_view method = kMethods[data[0] & 7];
  const bool withPasscode = (data[0] & 8) != 0;
  const std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);

  checkClean(target);

  web::Request req = web::makeRequest(method, target);
  checkClean(req.rawPath);
  if (withPasscode) req.headers.add("X-Lyravale-Token", kPasscode);
  web::Reply reply;
  router().dispatch(reply, req);

  const bool lineBreakIn = target.find_first_of("\r\n") != std::string_view::npos;
  for (const auto& f : reply.headers.fields()) {
    check(lineBreakIn || f.value.find_first_of("\r\n") == std::string::npos, "header value holds a line break",
          f.value);
  }
  if (target == "*") {
    check(reply.status == 400 && reply.close, "the target * is answered 400 and closes");
    return 0;
  }
  const bool connect = method == "CONNECT";
  const std::string clean = connect ? req.rawPath : web::cleanPath(req.rawPath);
  if (reply.status == 307 && reply.headers.has("Location") && !reply.headers.has("Vary")) {
    const std::string_view location = reply.headers.get("Location");
    const std::size_t q = location.find('?');
    const std::string_view locPath = location.substr(0, q);
    check(web::cleanPath(locPath) == locPath, "redirects go to a clean path", location);
    check(clean == "/api/stream" || (!connect && clean != req.rawPath), "only unclean paths are redirected",
          req.rawPath);
    if (req.rawQuery.empty()) {
      check(q == std::string_view::npos, "no query, no ? in the Location", location);
    } else {
      check(q != std::string_view::npos && location.substr(q + 1) == req.rawQuery, "the query is passed on unchanged",
            location);
    }
    if (method == "GET") {
      const std::string& body = reply.body;
      check(body.starts_with("<a href=\""), "redirect body is a link", body);
      const std::size_t end = body.find('"', 9);
      check(end != std::string::npos, "redirect link is quoted", body);
      const std::string_view href = std::string_view(body).substr(9, end - 9);
      check(href.find_first_of("<>'") == std::string_view::npos, "redirect link is HTML-escaped", body);
    }
  } else {
    // Routed: the path was already clean (the wrappers set Vary on every route).
    check(connect || clean == req.rawPath, "an unclean path reached a handler", req.rawPath);
    check(clean != "/api/stream", "/api/stream reached a handler");
    check(reply.status != 401 || withPasscode == false, "the right passcode was refused", req.rawPath);
  }
  return 0;
}
