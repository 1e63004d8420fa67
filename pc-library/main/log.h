// The logger: one line per message on standard error, prefixed with the local date
// and time. Safe from any thread; lines from different threads never interleave.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace lyravale::main {

// The prefix of a log line for the time `t`: "YYYY/MM/DD HH:MM:SS " (with the
// trailing blank).
std::string formatLogPrefix(const std::tm& t);

// Writes the prefix for the current local time, `message` and a line feed (none
// added when `message` already ends in one) to standard error in a single write.
void logLine(std::string_view message);

// Logs `message` and ends the process at once with exit status 1, without running
// destructors (other threads may still be running). A Windows console of its own
// (started from Explorer) first waits for Enter, so the line can be read.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace lyravale::main
