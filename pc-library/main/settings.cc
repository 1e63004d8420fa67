#include "pc-library/main/settings.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>

#include "pc-library/library/walk.h"
#include "pc-library/main/flags.h"
#include "pc-library/main/log.h"

namespace lyravale::main {

namespace {

// An environment variable set to the empty text counts as not set.
std::string envValue(const EnvLookup& env, std::string_view name) {
  return env(name).value_or("");
}

// Checks the configuration document while it is parsed, so that every member is
// seen: a DOM parse keeps only the later of two members with the same name, and
// the earlier one must hold a string or null as well. The document must be null or
// an object whose member values are all strings or null; `members` ends up with
// the later value of each name (nullopt for null). A failure stops the parse and
// leaves its text in `error`.
class ConfigReader {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  std::map<std::string, std::optional<std::string>, std::less<>> members;
  std::string error;  // empty unless a value of the wrong kind stopped the parse

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code& ec) { return wrongKind("array", ec); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code& ec) {
    if (depth_ != 0) return wrongKind("object", ec);
    depth_ = 1;
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    depth_ = 0;
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (depth_ == 0) return wrongKind("string", ec);
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (depth_ == 0) return wrongKind("string", ec);
    part_.append(s.data(), s.size());
    members[std::move(key_)] = std::move(part_);
    key_.clear();
    part_.clear();
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code& ec) { return wrongKind("number", ec); }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code& ec) {
    return wrongKind("number", ec);
  }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code& ec) {
    return wrongKind("number", ec);
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code& ec) { return wrongKind("number", ec); }
  bool on_bool(bool, boost::system::error_code& ec) { return wrongKind("boolean", ec); }
  bool on_null(boost::system::error_code&) {
    if (depth_ == 1) {
      members[std::move(key_)] = std::nullopt;
      key_.clear();
    }
    return true;  // a null document changes nothing
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  bool wrongKind(const char* kind, boost::system::error_code& ec) {
    error = depth_ == 0 ? std::string("cannot unmarshal ") + kind + " into an object of strings"
                        : std::string("cannot unmarshal ") + kind + " into member \"" + key_ + "\" of type string";
    ec = boost::json::error::exception;
    return false;
  }

  int depth_ = 0;     // 0 at the top level, 1 inside the top-level object
  std::string key_;   // the name of the member whose value comes next
  std::string part_;  // the value read so far, when it arrives in pieces
};

}  // namespace

std::string defaultMusic(const EnvLookup& env) {
  if (std::string dir = envValue(env, kMusicDirVar); !dir.empty()) return dir;
  const std::string sep(1, library::pathSeparator());
  const std::string below = "Music" + sep + "Lyravale";
  const std::string home = homeFolder(env);
  // An unknown home leaves the relative path, not one below the root.
  if (home.empty()) return below;
  return library::normalLibraryPath(home + sep + below);
}

Status loadConfig(const std::string& path, Settings& settings) {
  std::string text;
  if (Status read = readFile(path, text); !read.ok()) return read;

  boost::json::basic_parser<ConfigReader> parser{boost::json::parse_options{}};
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(/*more=*/false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  const ConfigReader& reader = parser.handler();
  if (ec) return {"decode " + path + ": json: " + (reader.error.empty() ? ec.message() : reader.error)};

  // Every check passes before any member applies, so a failure changes nothing.
  for (const ConfigMember& m : kConfigMembers) {
    const auto it = reader.members.find(m.name);
    if (it == reader.members.end() || !it->second) continue;
    // The system's calls take the text up to its first NUL, so such a value would
    // silently name another folder or address.
    if (it->second->find('\0') != std::string::npos) {
      return {"decode " + path + ": member \"" + std::string(m.name) + "\" holds a NUL character (\\u0000)"};
    }
  }
  for (const ConfigMember& m : kConfigMembers) {
    const auto it = reader.members.find(m.name);
    if (it != reader.members.end() && it->second && !it->second->empty()) settings.*m.setting = *it->second;
  }
  return {};
}

SettingsResult resolveSettings(std::span<const std::string> argv, const EnvLookup& env) {
  Settings settings;
  settings.musicDir = defaultMusic(env);
  settings.listenAddr = kDefaultListen;
  settings.passcode = envValue(env, kTokenVar);
  if (std::string mode = envValue(env, kSubsonicVar); !mode.empty()) settings.subsonic = std::move(mode);
  settings.ffmpeg = envValue(env, kFfmpegVar);
  settings.dataDir = envValue(env, kDataDirVar);

  FlagSet flags(argv.empty() ? std::string() : argv[0]);
  flags.add("music", settings.musicDir, "music folder");
  flags.add("listen", settings.listenAddr, "listen address (localhost only)");
  flags.add("token", settings.passcode, "passcode", /*showDefault=*/false);
  flags.add("config", "", "optional config.json with music, listen, token");

  FlagResult result = flags.parse(argv.empty() ? argv : argv.subspan(1));
  if (auto* stop = std::get_if<FlagStop>(&result)) {
    return Failure{Failure::Kind::Usage, stop->exitStatus, std::move(stop->text)};
  }
  const auto& parsed = std::get<ParsedFlags>(result);
  settings.musicDir = parsed.value("music");
  settings.listenAddr = parsed.value("listen");
  settings.passcode = parsed.value("token");

  if (const std::string& config = parsed.value("config"); !config.empty()) {
    if (Status loaded = loadConfig(config, settings); !loaded.ok()) {
      return Failure{Failure::Kind::Fatal, 1, std::move(*loaded.error)};
    }
  }
  // Compared exactly: a mode in other letter case or with blanks is a typing
  // error to be told, not a guess to be made.
  if (settings.subsonic != kSubsonicStrict && settings.subsonic != kSubsonicCompatible) {
    return Failure{Failure::Kind::Fatal, 1,
                   "invalid Subsonic mode \"" + settings.subsonic + "\" (" + std::string(kSubsonicVar) +
                       " or config member \"subsonic\"): accepted values are \"strict\" and \"compatible\""};
  }
  if (settings.passcode.empty()) return Failure{Failure::Kind::Fatal, 1, std::string(kMissingPasscode)};
  if (settings.dataDir.empty()) settings.dataDir = defaultDataFolder(env);
  return settings;
}

std::string defaultDataFolder(const EnvLookup& env) {
  const std::string sep(1, library::pathSeparator());
  if (std::string local = envValue(env, "LOCALAPPDATA"); !local.empty() && sep == "\\") {
    return library::normalLibraryPath(local + sep + "Lyravale");
  }
  if (sep == "\\") {
    const std::string home = homeFolder(env);
    if (home.empty()) return {};
    return library::normalLibraryPath(home + sep + "AppData" + sep + "Local" + sep + "Lyravale");
  }
  if (std::string state = envValue(env, "XDG_STATE_HOME"); !state.empty()) return state + sep + "lyravale";
  const std::string home = homeFolder(env);
  if (home.empty()) return {};
  return library::normalLibraryPath(home + sep + ".local" + sep + "state" + sep + "lyravale");
}

Status checkDataFolder(const std::string& dataDir, const std::string& musicDir) {
  namespace fs = std::filesystem;
  if (dataDir.empty()) return {"no data folder: set LYRAVALE_DATA_DIR or the config member \"data\""};
  auto normal = [](const std::string& p) {
    std::error_code ec;
    fs::path abs = fs::weakly_canonical(fs::absolute(fs::u8path(p), ec), ec);
    return abs.lexically_normal();
  };
  const fs::path data = normal(dataDir);
  const fs::path music = normal(musicDir);
  // Compared name by name, so that /m/Music2 is not taken to be inside /m/Music;
  // where the separator is "\\" (Windows), without regard to ASCII letter case.
  const bool foldCase = library::pathSeparator() == '\\';
  auto same = [&](const fs::path& a, const fs::path& b) {
    std::u8string x = a.u8string(), y = b.u8string();
    if (foldCase) {
      for (auto* t : {&x, &y}) {
        for (char8_t& c : *t) c = (c >= u8'A' && c <= u8'Z') ? static_cast<char8_t>(c - u8'A' + u8'a') : c;
      }
    }
    return x == y;
  };
  auto d = data.begin();
  for (auto m = music.begin(); m != music.end(); ++m) {
    if (m->empty()) continue;  // the empty name after a trailing separator
    if (d == data.end() || !same(*d, *m)) return {};
    ++d;
  }
  return {"the data folder " + dataDir + " is inside the library folder " + musicDir +
          "; set LYRAVALE_DATA_DIR or the config member \"data\" to a folder outside it"};
}

Status createLibraryFolder(const std::string& path) {
  if (Status made = makeFolders(path); !made.ok()) return {"mkdir " + path + ": " + *made.error};
  return {};
}

void exitWith(const Failure& failure) {
  if (failure.kind == Failure::Kind::Fatal) logFatal(failure.text);
  writeStderr(failure.text);
  std::_Exit(failure.exitStatus);
}

}  // namespace lyravale::main
