// The few operating-system services that start-up and logging need, kept in one
// place so that the rest of the folder is the same on every system. The
// environment is read during single-threaded start-up only; writeStderr() may be
// called from any thread.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace lyravale::main {

// Looks up an environment variable: its value, or nullopt when it is not set.
// Tests pass a table of their own instead of the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment. Not safe while another thread changes the environment.
EnvLookup systemEnvironment();

// The user's home folder as the environment gives it (HOME; USERPROFILE on
// Windows), or the empty text when it cannot be determined.
std::string homeFolder(const EnvLookup& env);

// Creates one folder with permission bits 0755 (less the process umask where the
// system has one). Returns the system's error, for example when it exists.
std::error_code makeFolder(const std::string& path);

// The local calendar time of `t`.
std::tm localTime(std::time_t t);

// Writes all of `bytes` to standard error, in one write call unless the system
// accepts only part of it. Errors are ignored: there is nowhere left to report them.
void writeStderr(std::string_view bytes);

}  // namespace lyravale::main
