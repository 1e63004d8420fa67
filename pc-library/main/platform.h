// The operating-system services that start-up and logging need: the command line,
// the environment, the home folder, folder creation, reading the configuration
// file, the local time and standard error. One implementation per system
// (platform_posix.cc, platform_windows.cc); every text crosses this seam as UTF-8,
// and on Windows every call goes through the wide (UTF-16) API. The command line
// and the environment are read during single-threaded start-up only;
// writeStderr() and localNow() may be called from any thread.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lyravale::main {

// The outcome of a step that can fail: success, or the text of the failure.
struct [[nodiscard]] Status {
  std::optional<std::string> error;  // nullopt on success
  bool ok() const { return !error.has_value(); }
};

// The command-line words as UTF-8, the program as invoked first. POSIX systems
// give `argv` as it is; Windows reads the wide command line (GetCommandLineW) and
// ignores `argv`, which holds the words in the ANSI code page.
std::vector<std::string> commandLine(int argc, char** argv);

// Looks up an environment variable: its value, or nullopt when it is not set.
// Tests pass a table of their own instead of the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, values as UTF-8 (from the wide environment on
// Windows). Not safe while another thread changes the environment.
EnvLookup systemEnvironment();

// The user's home folder as `env` gives it (HOME; USERPROFILE on Windows), or the
// empty text when it cannot be determined.
std::string homeFolder(const EnvLookup& env);

// Creates the folder `path` with all missing parents, with permission bits 0755
// less the umask where the system has them. A folder that already exists is fine.
// Fails with the system's error text for an empty path, a path that names an
// existing file (or lies below one), and any other refusal.
Status makeFolders(const std::string& path);

// Reads the whole file at `path` into `out`. On failure returns "open PATH: TEXT"
// or "read PATH: TEXT" with the system's error text, and leaves `out` unchanged.
Status readFile(const std::string& path, std::string& out);

// What a path names, following links: nothing, a folder, or something else (a
// file, a device). A path that cannot be looked at (no permission, a file in the
// middle of it) counts as Other, since nothing can be created there either.
enum class PathKind { Missing, Folder, Other };
PathKind pathKind(const std::string& path);

// Replaces the file at `path` with `bytes`: they are written to `path` + ".new",
// which then takes the old file's place in one rename, so a reader sees the old
// file or the new one, never a part. On failure returns "write PATH: TEXT" (or
// "rename ...") with the system's error text and leaves the old file as it was.
Status replaceFile(const std::string& path, std::string_view bytes);

// The current local date and time, to the second, in the system's own time zone:
// on Windows from GetLocalTime (the clock and zone of Windows, whatever TZ holds,
// which the C runtime would parse itself and read wrongly), elsewhere from
// localtime_r. The calendar fields tm_year to tm_sec are always set.
std::tm localNow();

// Writes all of `bytes` (UTF-8) to standard error. A Windows console receives the
// text as UTF-16; a file or pipe, on every system, receives the bytes unchanged.
// Errors are ignored: there is nowhere left to report them.
void writeStderr(std::string_view bytes);

// Whether a fatal exit should wait for Enter before the process ends: only when
// the process is alone on its console (`processesOnConsole` is 1, as when it was
// started from Explorer and the console closes with it) and standard error is that
// console, so the fatal line would vanish unread. Pure; portable.
bool waitForEnterBeforeExit(unsigned long processesOnConsole, bool stderrIsConsole);

// Called after a fatal line and before the exit: on Windows, when
// waitForEnterBeforeExit() says so, prompts on standard error and waits for Enter
// on the console. Does nothing elsewhere.
void holdConsoleBeforeFatalExit();

}  // namespace lyravale::main
