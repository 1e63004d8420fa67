#include "pc-library/main/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "pc-library/main/flags.h"
#include "pc-library/main/log.h"

namespace lyravale::main {

namespace {

namespace fs = std::filesystem;

// An environment variable set to the empty text counts as not set.
std::string envValue(const EnvLookup& env, std::string_view name) {
  return env(name).value_or("");
}

std::string errnoText() { return std::generic_category().message(errno); }

// Reads the whole file, or returns the system's error text.
Status readFile(const std::string& path, std::string& out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {"open " + path + ": " + errnoText()};
  std::string text;
  char buf[16384];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  // A folder opens fine on some systems and fails only here.
  const bool failed = std::ferror(file) != 0;
  const std::string error = failed ? errnoText() : "";
  std::fclose(file);
  if (failed) return {"read " + path + ": " + error};
  out = std::move(text);
  return {};
}

const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

std::error_code makeFolders(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!ec) {
    if (fs::is_directory(st)) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (const std::error_code e = makeFolders(parent)) return e;
  }
  if (const std::error_code e = makeFolder(path.string())) {
    // The path may have appeared meanwhile, or end in a separator that named the
    // parent just created.
    if (fs::is_directory(path, ec)) return {};
    return e;
  }
  return {};
}

}  // namespace

std::string defaultMusic(const EnvLookup& env) {
  if (std::string dir = envValue(env, kMusicDirVar); !dir.empty()) return dir;
  // An empty home joins to the relative path Music/Lyravale.
  return (fs::path(homeFolder(env)) / "Music" / "Lyravale").lexically_normal().string();
}

Status loadConfig(const std::string& path, Settings& settings) {
  std::string text;
  if (Status read = readFile(path, text); !read.ok()) return read;

  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(text, ec);
  const std::string prefix = "decode " + path + ": json: ";
  if (ec) return {prefix + ec.message()};
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return {prefix + "cannot unmarshal " + kindName(doc) + " into an object of strings"};
  }

  // Check every member before applying any, so a failure changes nothing.
  const boost::json::object& members = doc.get_object();
  for (const auto& member : members) {
    if (!member.value().is_string() && !member.value().is_null()) {
      return {prefix + "cannot unmarshal " + kindName(member.value()) + " into member \"" +
              std::string(member.key()) + "\" of type string"};
    }
  }
  const auto apply = [&members](std::string_view name, std::string& setting) {
    const boost::json::value* v = members.if_contains(name);
    if (v == nullptr || !v->is_string() || v->get_string().empty()) return;
    setting.assign(v->get_string().data(), v->get_string().size());
  };
  apply("music", settings.musicDir);
  apply("listen", settings.listenAddr);
  apply("token", settings.passcode);
  return {};
}

SettingsResult resolveSettings(std::span<const std::string> argv, const EnvLookup& env) {
  Settings settings;
  settings.musicDir = defaultMusic(env);
  settings.listenAddr = kDefaultListen;
  settings.passcode = envValue(env, kTokenVar);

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
  if (settings.passcode.empty()) return Failure{Failure::Kind::Fatal, 1, std::string(kMissingPasscode)};
  return settings;
}

Status createLibraryFolder(const std::string& path) {
  if (const std::error_code ec = makeFolders(fs::path(path))) {
    return {"mkdir " + path + ": " + ec.message()};
  }
  return {};
}

void exitWith(const Failure& failure) {
  if (failure.kind == Failure::Kind::Fatal) logFatal(failure.text);
  writeStderr(failure.text);
  std::_Exit(failure.exitStatus);
}

}  // namespace lyravale::main
