/*
 * Routes a request to one handler by its path. Registration fills an exact-match table, a single
 * subtree slot and a fallback, which dispatch consults in that order. Before any lookup, dispatch
 * normalizes the path and answers with a redirect if the spelling differs, so apart from CONNECT
 * handlers only see paths already in clean form.
 */
#include "pc-library/web/router.h"

#include <vector>

namespace lyravale::web {
namespace {

void appendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
}

}  // namespace

// Resolves empty, "." and ".." segments with a stack: "/a//b/./../c/" gives "/a/c/". A ".." at the
// root is dropped, so the result cannot climb above "/".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  // The loop discards the empty last segment, so a trailing slash must be restored here.
  if (path.back() == '/') out.push_back('/');
  return out;
}

void Router::exact(std::string path, Handler handler) { exact_[std::move(path)] = std::move(handler); }

// Holds one subtree only; a second call replaces the first.
void Router::subtree(std::string path, Handler handler) {
  subtreePath_ = std::move(path);
  subtree_ = std::move(handler);
}

void Router::catchAll(Handler handler) { catchAll_ = std::move(handler); }

void redirect(Reply& reply, const Request& req, std::string_view location) {
  reply.status = 307;
  reply.headers.set("Location", location);
  // Other methods get just the status and Location, without a body.
  if (req.method != "GET" && req.method != "HEAD") return;
  reply.headers.set("Content-Type", "text/html; charset=utf-8");
  // HEAD gets GET's body too, so that its Content-Length is GET's; the server
  // never sends the body of a HEAD reply.
  reply.body = "<a href=\"";
  appendHtmlEscaped(reply.body, location);
  reply.body += "\">Temporary Redirect</a>.\n\n";
}

void Router::dispatch(Reply& reply, const Request& req) const {
  if (req.target == "*") {
    reply.status = 400;
    if (req.version >= 11) reply.headers.set("Connection", "close");
    reply.close = true;
    return;
  }
  const bool connect = req.method == "CONNECT";
  std::string path = connect ? req.rawPath : cleanPath(req.rawPath);

  std::string location;
  // With subtree "/files/", a request for "/files" is redirected to "/files/", even if "/files"
  // has an exact handler.
  if (!subtreePath_.empty() && path.size() + 1 == subtreePath_.size() && subtreePath_.starts_with(path) &&
      subtreePath_.back() == '/') {
    location = subtreePath_;
  } else if (!connect && path != req.rawPath) {
    location = path;
  }
  if (!location.empty()) {
    if (!req.rawQuery.empty()) {
      location.push_back('?');
      location.append(req.rawQuery);
    }
    redirect(reply, req, location);
    return;
  }

  if (auto it = exact_.find(path); it != exact_.end()) {
    it->second(reply, req);
  } else if (!subtreePath_.empty() && path.starts_with(subtreePath_)) {
    subtree_(reply, req);
  } else if (catchAll_) {
    // Without a fallback handler, an unmatched request leaves the reply untouched.
    catchAll_(reply, req);
  }
}

}  // namespace lyravale::web
