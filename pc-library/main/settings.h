// The three settings and how start-up resolves them: built-in defaults, then the
// environment, then the command-line options, then the configuration file named by
// -config, each later source overriding the earlier ones. Resolution runs once on
// the main thread before any other thread starts; the resulting Settings are then
// read-only and may be read from any thread without a lock.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pc-library/main/platform.h"

namespace lyravale::main {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:4535";
inline constexpr std::string_view kMusicDirVar = "LYRAVALE_MUSIC_DIR";
inline constexpr std::string_view kTokenVar = "LYRAVALE_LIBRARY_TOKEN";
// How the Subsonic routes answer: "strict" (the default) or "compatible".
inline constexpr std::string_view kSubsonicVar = "LYRAVALE_SUBSONIC";
inline constexpr std::string_view kSubsonicStrict = "strict";
inline constexpr std::string_view kSubsonicCompatible = "compatible";
// The ffmpeg program that the compatible mode transcodes with.
inline constexpr std::string_view kFfmpegVar = "LYRAVALE_FFMPEG";
// The data folder, where the compatible mode keeps what users do in their apps.
inline constexpr std::string_view kDataDirVar = "LYRAVALE_DATA_DIR";
inline constexpr std::string_view kMissingPasscode =
    "missing passcode: set -token or LYRAVALE_LIBRARY_TOKEN";

struct Settings {
  std::string musicDir;    // the library folder, used unchanged (not made absolute)
  std::string listenAddr;  // host and port as one text; empty means the server's default
  std::string passcode;    // never empty once resolveSettings() succeeded
  // kSubsonicStrict or kSubsonicCompatible once resolveSettings() succeeded: from
  // LYRAVALE_SUBSONIC, overridden by the configuration file member "subsonic".
  std::string subsonic = std::string(kSubsonicStrict);
  // The path of ffmpeg from LYRAVALE_FFMPEG, overridden by the configuration file
  // member "ffmpeg"; empty when neither names one (PATH is searched instead).
  std::string ffmpeg = {};
  // The data folder from LYRAVALE_DATA_DIR, overridden by the configuration file
  // member "data"; else defaultDataFolder(). Only the compatible mode uses it.
  std::string dataDir = {};
};

// One member of the configuration file: its exact name and the setting it
// overrides. Every member loadConfig applies is a row of kConfigMembers, and
// everything that must know which members exist (the reader, its checks, the
// fuzz target) walks that table, so a member added later needs one new row.
struct ConfigMember {
  std::string_view name;
  std::string Settings::*setting;
};

inline constexpr ConfigMember kConfigMembers[] = {
    {"music", &Settings::musicDir},  {"listen", &Settings::listenAddr}, {"token", &Settings::passcode},
    {"subsonic", &Settings::subsonic}, {"ffmpeg", &Settings::ffmpeg}, {"data", &Settings::dataDir},
};

// Why start-up must end before serving.
struct Failure {
  enum class Kind {
    Usage,  // help (status 0) or option error (status 2): write `text` to stderr as is
    Fatal,  // status 1: write `text` as one log line
  };
  Kind kind = Kind::Fatal;
  int exitStatus = 1;
  std::string text;
};

using SettingsResult = std::variant<Settings, Failure>;

// The default library folder: LYRAVALE_MUSIC_DIR when non-empty, else the home
// folder (homeFolder()) joined with "Music" and "Lyravale" by this system's
// separator and in its normal form (normalLibraryPath()); an unknown home gives
// the relative path Music/Lyravale (Music\Lyravale on Windows).
std::string defaultMusic(const EnvLookup& env);

// The default data folder: %LOCALAPPDATA%\Lyravale on Windows, elsewhere
// $XDG_STATE_HOME/lyravale, else the home folder's .local/state/lyravale; empty
// when none of these can be determined.
std::string defaultDataFolder(const EnvLookup& env);

// Checks the data folder against the library folder: it must be neither that
// folder nor inside it (the state would be listed, and a rescan would see it).
// Both are compared as absolute paths in their normal form.
Status checkDataFolder(const std::string& dataDir, const std::string& musicDir);

// Start-up steps 1 to 5: defaults and environment, the options in `argv` (argv[0]
// is the program path as invoked, named by the usage listing; it may be absent),
// the configuration file when -config is non-empty, and the passcode check.
// Returns the final settings, or the Failure that must end the process.
[[nodiscard]] SettingsResult resolveSettings(std::span<const std::string> argv, const EnvLookup& env);

// Reads the JSON configuration file at `path` and applies its members, those of
// kConfigMembers (exact case), to `settings`, each only when non-empty. The file must hold null or an object whose member values are all
// strings or null, every member checked, also one that a later member of the same
// name overrides (the later value counts). A used member whose value holds a NUL character fails,
// naming the member: the system would read the text only up to the NUL. On
// failure returns the system's or the decoder's error text and leaves `settings`
// unchanged.
Status loadConfig(const std::string& path, Settings& settings);

// Creates the folder `path` with all missing parents, permission bits 0755. An
// existing folder is fine; an empty path, an existing file or any other failure
// returns the system's error text.
Status createLibraryFolder(const std::string& path);

// Writes a failure the way its kind demands and ends the process with its exit
// status.
[[noreturn]] void exitWith(const Failure& failure);

}  // namespace lyravale::main
