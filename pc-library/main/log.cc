#include "pc-library/main/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "pc-library/main/platform.h"

namespace lyravale::main {

std::string formatLogPrefix(const std::tm& t) {
  char buf[96];  // room for any int values, so no truncation
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

void logLine(std::string_view message) {
  std::string line = formatLogPrefix(localNow());
  line += message;
  if (line.back() != '\n') line += '\n';
  // One write per line already keeps short lines whole; the lock also covers a
  // write that the system accepts only in part.
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  writeStderr(line);
}

void logFatal(std::string_view message) {
  logLine(message);
  holdConsoleBeforeFatalExit();
  // _Exit: no static destructors while the rescan and server threads still run.
  std::_Exit(1);
}

}  // namespace lyravale::main
