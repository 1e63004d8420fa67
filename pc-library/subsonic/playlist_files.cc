#include "pc-library/subsonic/playlist_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "pc-library/library/text.h"
#include "pc-library/media/files.h"

namespace lyravale::subsonic {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool endsWithIgnoreCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (lowerAscii(s[s.size() - suffix.size() + i]) != suffix[i]) return false;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// "/"-joined names with "." and empty names dropped and ".." taking the name
// before it away; false when ".." would climb above the start.
bool resolveNames(std::string_view path, std::vector<std::string_view>& names) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (names.empty()) return false;
      names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  return true;
}

std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out.push_back('/');
    out.append(n);
  }
  return out;
}

// Windows-1252's characters for 0x80 to 0x9F (0: none there; kept as U+FFFD).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

bool isPlaylistFileName(std::string_view name) {
  return endsWithIgnoreCase(name, ".m3u") || endsWithIgnoreCase(name, ".m3u8");
}

bool isValidUtf8(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = library::decodeUtf8(s.substr(i), cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string fromWindows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else if (b < 0xA0) {
      library::appendUtf8(out, kCp1252High[b - 0x80] != 0 ? kCp1252High[b - 0x80] : 0xFFFD);
    } else {
      library::appendUtf8(out, b);
    }
  }
  return out;
}

PlaylistFile parsePlaylistFile(std::string_view rel, std::string_view bytes, std::string_view musicDir,
                               char separator) {
  PlaylistFile out;
  out.rel = std::string(rel);
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::string text;
  if (endsWithIgnoreCase(rel, ".m3u8") || isValidUtf8(bytes)) {
    text = std::string(bytes);
  } else {
    text = fromWindows1252(bytes);
  }
  const bool windows = separator == '\\';
  // The library folder with "/" separators and without a trailing one.
  std::string root(musicDir);
  if (windows) std::replace(root.begin(), root.end(), '\\', '/');
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  auto insideRoot = [&](std::string_view path, std::string& below) {
    if (path.size() <= root.size() || path[root.size()] != '/') return false;
    for (std::size_t i = 0; i < root.size(); ++i) {
      const bool same = windows ? lowerAscii(path[i]) == lowerAscii(root[i]) : path[i] == root[i];
      if (!same) return false;
    }
    below = std::string(path.substr(root.size() + 1));
    return true;
  };
  const std::size_t slash = rel.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  const std::string_view fileName = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  out.name = std::string(fileName.substr(0, fileName.rfind('.')));

  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = library::trimSpace(line);
    if (line.empty()) continue;
    if (line.starts_with("#")) {
      if (line.starts_with("#PLAYLIST:")) {
        const std::string_view name = library::trimSpace(line.substr(10));
        if (!name.empty()) out.name = std::string(name);
      }
      continue;
    }
    std::string path(line);
    if (line.starts_with("file://")) {
      std::string_view after = line.substr(7);
      if (after.starts_with("localhost/")) after.remove_prefix(9);
      if (!after.starts_with("/")) continue;  // another host's file
      path = percentDecoded(after);
      // file:///C:/Music/x.mp3 names C:/Music/x.mp3.
      if (windows && path.size() > 2 && path[2] == ':') path.erase(0, 1);
    } else if (line.find("://") != std::string_view::npos) {
      continue;  // a stream or a page: not a file of the library
    }
    if (windows) std::replace(path.begin(), path.end(), '\\', '/');
    const bool absolute = path.starts_with("/") || (windows && path.size() > 1 && path[1] == ':');
    std::vector<std::string_view> names;
    std::string below;
    if (absolute) {
      // Normalised first, so that /lib/../etc/x is not taken to be inside /lib.
      std::vector<std::string_view> parts;
      const bool drive = windows && path.size() > 1 && path[1] == ':';
      const std::string_view head = drive ? std::string_view(path).substr(0, 2) : std::string_view();
      if (!resolveNames(std::string_view(path).substr(head.size()), parts)) continue;
      const std::string normal = std::string(head) + "/" + joined(parts);
      if (!insideRoot(normal, below)) continue;
      if (!resolveNames(below, names)) continue;
    } else {
      if (!resolveNames(folder, names)) continue;
      if (!resolveNames(path, names)) continue;
    }
    if (names.empty()) continue;
    out.entries.push_back(joined(names));
  }
  return out;
}

std::vector<PlaylistFile> findPlaylistFiles(const std::string& musicDir, char separator,
                                            const std::atomic<bool>* stop) {
  namespace fs = std::filesystem;
  std::vector<PlaylistFile> out;
  std::error_code ec;
  const fs::path root = fs::u8path(musicDir);
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    std::error_code ignored;
    if (it->is_symlink(ignored)) continue;  // never followed, as the scan does not
    if (!it->is_regular_file(ignored)) continue;
    const std::u8string name = it->path().filename().u8string();
    if (!isPlaylistFileName(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()))) continue;
    const std::u8string relText = it->path().lexically_relative(root).generic_u8string();
    const std::string rel(reinterpret_cast<const char*>(relText.data()), relText.size());
    const std::u8string full = it->path().u8string();
    const std::string path(reinterpret_cast<const char*>(full.data()), full.size());
    const std::optional<std::string> bytes = media::readSmallFile(path, kMaxPlaylistFileBytes);
    if (!bytes) continue;
    PlaylistFile file = parsePlaylistFile(rel, *bytes, musicDir, separator);
    if (const std::optional<media::FileStat> stat = media::statFile(path)) file.modifiedNs = stat->modifiedNs;
    out.push_back(std::move(file));
  }
  std::sort(out.begin(), out.end(), [](const PlaylistFile& a, const PlaylistFile& b) { return a.rel < b.rel; });
  return out;
}

}  // namespace lyravale::subsonic
