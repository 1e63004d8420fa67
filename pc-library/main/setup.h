// The installer's helper. The Windows installer runs the program it installs as
// `pc-library --setup ACTION ...` for what its own script language does badly:
// writing the configuration file as UTF-8 JSON with every character of the values
// intact, creating a library folder beyond 260 characters, making a random
// passcode, and finding and ending running copies of the program. The values come
// in environment variables, so that no quoting stands between the installer's
// strings and the file. Called from main() before anything else; single-threaded.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pc-library/main/platform.h"

namespace lyravale::main {

// The word that selects the helper, as the first argument.
inline constexpr std::string_view kSetupFlag = "--setup";

// The environment variables that carry the values of the configuration file.
inline constexpr std::string_view kSetupMusicVar = "LYRAVALE_SETUP_MUSIC";
inline constexpr std::string_view kSetupListenVar = "LYRAVALE_SETUP_LISTEN";
inline constexpr std::string_view kSetupTokenVar = "LYRAVALE_SETUP_TOKEN";
inline constexpr std::string_view kSetupSubsonicVar = "LYRAVALE_SETUP_SUBSONIC";

// The helper's exit statuses: the installer tells the user which value is wrong.
enum SetupStatus : int {
  kSetupOk = 0,
  kSetupRunning = 1,  // "running": a copy runs; "stop": a copy could not be ended
  kSetupUsage = 2,
  kSetupBadPasscode = 3,
  kSetupBadMusic = 4,
  kSetupBadSubsonic = 5,
  kSetupBadListen = 6,
  kSetupBadConfig = 7,
  kSetupHoldsLibrary = 8,  // "holds-library": the folder holds the library folder
};

// The values to write; nullopt leaves a member of an existing file as it is.
struct SetupValues {
  std::optional<std::string> music, listen, token, subsonic;
};

// The values that the environment sets (a variable set to the empty text counts
// as given, so that an empty passcode is refused rather than ignored).
SetupValues setupValuesFrom(const EnvLookup& env);

// Checks the values that are given: a passcode that is not empty, a Subsonic mode
// of "strict" or "compatible", a listen address that is not empty, and a library
// folder that is not empty and is a folder or does not exist yet (it is created
// by writeSetupConfig()). Returns the status and, on failure, a line saying why.
std::pair<SetupStatus, std::string> checkSetupValues(const SetupValues& values);

// The text of a configuration file: the members of `existing` (a JSON object, or
// empty for a new file) in their order, with music, listen, token and subsonic
// set to the given values (new members after the old ones), one member a line
// with Windows line ends. Fails (nullopt, with `error` set) when `existing` is
// not empty and not a JSON object.
std::optional<std::string> setupConfigText(std::string_view existing, const SetupValues& values, std::string& error);

// Checks the values, creates the library folder and the configuration file's
// folder, and writes the file at `path`, keeping the members it already holds.
// A new file must receive a passcode. Nothing is written when a step fails.
std::pair<SetupStatus, std::string> writeSetupConfig(const std::string& path, const SetupValues& values);

// Whether the path `inner` is the folder `outer` or lies below it, both taken in
// this system's normal form (normalLibraryPath()); on Windows ASCII letters
// compare without case, as the file system does.
bool liesWithin(std::string_view inner, std::string_view outer);

// Whether removing the folder `folder` would remove the library folder that the
// configuration file `config` names: kSetupOk when not (or when there is no
// such file), kSetupHoldsLibrary when it would, and also when the file cannot
// be read, since then nothing is known.
SetupStatus holdsLibrary(const std::string& config, const std::string& folder);

// A random passcode of 16 letters and digits in four groups ("k7pq-3mxz-a9rt-h2wc"),
// without the look-alikes 0, o, 1 and l, for typing on a phone. nullopt when the
// system's random source fails.
std::optional<std::string> newPasscode();

// The running copies of the program file `pc-library.exe` inside `folder`
// (compared without letter case), other than this process: their process IDs.
// Empty where the system has no installer (POSIX).
std::vector<unsigned long> runningCopiesIn(const std::string& folder);

// Ends the processes `ids` and waits up to 10 s for them to end. Returns false
// when one of them is still running.
bool endProcesses(const std::vector<unsigned long>& ids);

// Runs the helper for `args` (args[0] the program, args[1] kSetupFlag):
//   check            checks the values of the environment
//   write PATH       writes them into the configuration file PATH
//   passcode         prints a new passcode on standard output
//   running FOLDER   status kSetupRunning when a copy of the program in FOLDER runs
//   stop FOLDER      ends the copies that run from FOLDER
//   holds-library CONFIG FOLDER   status kSetupHoldsLibrary when removing FOLDER
//                    would remove the library folder that CONFIG names
// Returns the exit status; failures are told on standard error.
int runSetup(std::span<const std::string> args, const EnvLookup& env);

}  // namespace lyravale::main
