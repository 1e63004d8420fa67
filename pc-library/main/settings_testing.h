// Test helpers for resolving settings from a made-up environment and command line.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pc-library/main/settings.h"

namespace lyravale::main::test {

using Env = std::map<std::string, std::string, std::less<>>;

inline EnvLookup lookupIn(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// resolveSettings() for the options `args` in the environment `env`, the program
// named "pc-library".
inline SettingsResult resolve(std::vector<std::string> args, const Env& env) {
  args.insert(args.begin(), "pc-library");
  return resolveSettings(args, lookupIn(env));
}

// The outcome as one line, for failure messages.
inline std::string describe(const SettingsResult& r) {
  if (const auto* f = std::get_if<Failure>(&r)) return "failure " + std::to_string(f->exitStatus) + ": " + f->text;
  const auto& s = std::get<Settings>(r);
  return "music=" + s.musicDir + " listen=" + s.listenAddr + " passcode=" + s.passcode;
}

}  // namespace lyravale::main::test
