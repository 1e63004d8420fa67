// The route table and path cleaning. A Router is built once at start-up and only
// read afterwards, so dispatch() may run on many threads at once.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "pc-library/web/http.h"

namespace lyravale::web {

// Cleans a path as it stands in the request line: empty becomes "/", a leading
// "/" is added, runs of "/" collapse, "." segments go, ".." removes the segment
// before it (never above the root), and a trailing "/" is kept.
std::string cleanPath(std::string_view path);

class Router {
 public:
  // Routes of kind exact match their own path only.
  void exact(std::string path, Handler handler);
  // The one subtree route matches its path and every path that begins with it.
  void subtree(std::string path, Handler handler);
  // The catch-all takes every path no other route takes.
  void catchAll(Handler handler);

  // Answers one request: 400 for the target "*", a 307 redirect for an unclean
  // path (or the subtree's path without its final "/"), else the matched handler.
  void dispatch(Reply& reply, const Request& req) const;

 private:
  std::unordered_map<std::string, Handler> exact_;
  std::string subtreePath_;
  Handler subtree_;
  Handler catchAll_;
};

// Writes a 307 redirect to `location`, with the HTML body for GET and HEAD (whose
// body the server leaves out, keeping its length).
void redirect(Reply& reply, const Request& req, std::string_view location);

}  // namespace lyravale::web
