#include "pc-library/main/setup.h"

#include <cstdio>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "pc-library/library/walk.h"
#include "pc-library/main/settings.h"
#include "pc-library/web/random.h"

namespace lyravale::main {

namespace {

// The folder part of a configuration file's path, or the empty text when it
// names a file in the current folder.
std::string parentOf(const std::string& path) {
  const size_t cut = path.find_last_of(library::pathSeparator() == '\\' ? "\\/" : "/");
  if (cut == std::string::npos || cut == 0) return {};
  return path.substr(0, cut);
}

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

SetupValues setupValuesFrom(const EnvLookup& env) {
  return {env(kSetupMusicVar), env(kSetupListenVar), env(kSetupTokenVar), env(kSetupSubsonicVar)};
}

std::pair<SetupStatus, std::string> checkSetupValues(const SetupValues& values) {
  if (values.token && values.token->empty()) return {kSetupBadPasscode, "the passcode is empty"};
  if (values.subsonic && *values.subsonic != kSubsonicStrict && *values.subsonic != kSubsonicCompatible) {
    return {kSetupBadSubsonic, "the Subsonic mode \"" + *values.subsonic + "\" is neither strict nor compatible"};
  }
  if (values.listen && values.listen->empty()) return {kSetupBadListen, "the listen address is empty"};
  if (values.music) {
    if (values.music->empty()) return {kSetupBadMusic, "the library folder is empty"};
    if (pathKind(*values.music) == PathKind::Other) {
      return {kSetupBadMusic, "the library folder " + *values.music + " is not a folder"};
    }
  }
  return {kSetupOk, ""};
}

std::optional<std::string> setupConfigText(std::string_view existing, const SetupValues& values, std::string& error) {
  boost::json::object members;
  if (!existing.empty()) {
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(existing, ec);
    if (ec || !parsed.is_object()) {
      error = ec ? "not JSON: " + ec.message() : "not a JSON object";
      return std::nullopt;
    }
    members = std::move(parsed.as_object());
  }
  const std::pair<const char*, const std::optional<std::string>*> given[] = {
      {"music", &values.music}, {"listen", &values.listen}, {"token", &values.token}, {"subsonic", &values.subsonic}};
  for (const auto& [name, value] : given) {
    if (*value) members[name] = **value;
  }
  // boost::json escapes only what JSON requires (", \ and control characters):
  // other letters stay the UTF-8 they are, readable in Notepad.
  std::string text = "{";
  bool first = true;
  for (const auto& member : members) {
    text += first ? "\r\n  " : ",\r\n  ";
    first = false;
    text += boost::json::serialize(boost::json::value(member.key())) + ": " + boost::json::serialize(member.value());
  }
  text += first ? "}\r\n" : "\r\n}\r\n";
  return text;
}

std::pair<SetupStatus, std::string> writeSetupConfig(const std::string& path, const SetupValues& values) {
  if (auto checked = checkSetupValues(values); checked.first != kSetupOk) return checked;
  std::string existing;
  const PathKind kind = pathKind(path);
  if (kind == PathKind::Folder) return {kSetupBadConfig, "the configuration file " + path + " is a folder"};
  if (kind == PathKind::Other) {
    if (Status read = readFile(path, existing); !read.ok()) return {kSetupBadConfig, *read.error};
  } else if (!values.token) {
    return {kSetupBadPasscode, "a new configuration file needs a passcode"};
  }
  std::string error;
  const std::optional<std::string> text = setupConfigText(existing, values, error);
  if (!text) return {kSetupBadConfig, "the configuration file " + path + " is " + error};
  if (values.music) {
    if (Status made = createLibraryFolder(*values.music); !made.ok()) return {kSetupBadMusic, *made.error};
  }
  if (const std::string parent = parentOf(path); !parent.empty()) {
    if (Status made = makeFolders(parent); !made.ok()) return {kSetupBadConfig, "mkdir " + parent + ": " + *made.error};
  }
  if (Status written = replaceFile(path, *text); !written.ok()) return {kSetupBadConfig, *written.error};
  return {kSetupOk, ""};
}

bool liesWithin(std::string_view inner, std::string_view outer) {
  std::string a = library::normalLibraryPath(inner);
  std::string b = library::normalLibraryPath(outer);
  const char sep = library::pathSeparator();
  if (sep == '\\') {
    for (std::string* s : {&a, &b}) {
      for (char& c : *s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
  }
  while (b.size() > 1 && b.back() == sep) b.pop_back();
  if (a == b) return true;
  return a.size() > b.size() && a.starts_with(b) && (a[b.size()] == sep || b.back() == sep);
}

SetupStatus holdsLibrary(const std::string& config, const std::string& folder) {
  if (pathKind(config) == PathKind::Missing) return kSetupOk;
  Settings settings;
  if (!loadConfig(config, settings).ok()) return kSetupHoldsLibrary;
  if (!settings.musicDir.empty() && liesWithin(settings.musicDir, folder)) return kSetupHoldsLibrary;
  return kSetupOk;
}

std::optional<std::string> newPasscode() {
  static constexpr std::string_view kLetters = "abcdefghijkmnpqrstuvwxyz23456789";  // 32, no 0 o 1 l
  unsigned char bytes[16];
  if (!web::randomBytes(bytes)) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < sizeof bytes; ++i) {
    if (i > 0 && i % 4 == 0) out += '-';
    out += kLetters[bytes[i] % kLetters.size()];  // 256 is a multiple of 32: no bias
  }
  return out;
}

int runSetup(std::span<const std::string> args, const EnvLookup& env) {
  const std::string action = args.size() > 2 ? args[2] : "";
  const auto fail = [](std::pair<SetupStatus, std::string> result) {
    if (result.first != kSetupOk) writeStderr("setup: " + result.second + "\n");
    return result.first;
  };
  if (action == "check" && args.size() == 3) return fail(checkSetupValues(setupValuesFrom(env)));
  if (action == "write" && args.size() == 4) return fail(writeSetupConfig(args[3], setupValuesFrom(env)));
  if (action == "passcode" && args.size() == 3) {
    const std::optional<std::string> passcode = newPasscode();
    if (!passcode) return fail({kSetupUsage, "no random source"});
    writeStdout(*passcode + "\n");
    return kSetupOk;
  }
  if (action == "running" && args.size() == 4) return runningCopiesIn(args[3]).empty() ? kSetupOk : kSetupRunning;
  if (action == "stop" && args.size() == 4) {
    if (endProcesses(runningCopiesIn(args[3]))) return kSetupOk;
    return fail({kSetupRunning, "a copy of the program in " + args[3] + " is still running"});
  }
  if (action == "holds-library" && args.size() == 5) return holdsLibrary(args[3], args[4]);
  return fail({kSetupUsage,
               "usage: --setup check | write PATH | passcode | running FOLDER | stop FOLDER | holds-library CONFIG FOLDER"});
}

}  // namespace lyravale::main
