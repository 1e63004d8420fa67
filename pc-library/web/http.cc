#include "pc-library/web/http.h"

#include <unistd.h>

namespace lyravale::web {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalsIgnoreCase(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::string_view Headers::get(std::string_view name) const { return find(name).value_or(std::string_view()); }

void Headers::set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!equalsIgnoreCase(it->name, name)) {
      ++it;
    } else if (!placed) {
      it->name = std::string(name);
      it->value = std::string(value);
      placed = true;
      ++it;
    } else {
      it = fields_.erase(it);
    }
  }
  if (!placed) fields_.push_back({std::string(name), std::string(value)});
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.name, name); });
}

bool setTarget(Request& req, std::string_view target) {
  req.target = std::string(target);
  req.targetHost.clear();
  std::string_view rest = target;
  // An absolute-form target names scheme and host before the path.
  if (!rest.empty() && rest.front() != '/') {
    auto scheme = rest.find("://");
    auto firstSlash = rest.find('/');
    if (scheme != std::string_view::npos && scheme > 0 && (firstSlash == std::string_view::npos || scheme < firstSlash)) {
      std::string_view afterScheme = rest.substr(scheme + 3);
      auto end = afterScheme.find_first_of("/?");
      std::string_view authority = afterScheme.substr(0, end);
      // Drop any user information before the host.
      if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
      req.targetHost = std::string(authority);
      rest = end == std::string_view::npos ? std::string_view() : afterScheme.substr(end);
    }
  }
  auto q = rest.find('?');
  req.rawPath = std::string(rest.substr(0, q));
  req.rawQuery = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  req.params = parseQuery(req.rawQuery);
  if (!percentDecode(req.rawPath, false, req.path)) {
    req.path = req.rawPath;
    return false;
  }
  return true;
}

Request makeRequest(std::string_view method, std::string_view target,
                    std::vector<std::pair<std::string, std::string>> headers) {
  Request req;
  req.method = std::string(method);
  (void)setTarget(req, target);
  for (auto& [name, value] : headers) req.headers.add(name, value);
  return req;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace lyravale::web
