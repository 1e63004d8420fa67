/*
 * Turns system modification times into FileTime values, keeping the exact epoch and a missing time
 * apart from ordinary whole seconds.
 */
#include "pc-library/web/file.h"

#include <limits>

namespace lyravale::web {
namespace {

// FILETIME ticks from 1601-01-01 to 1970-01-01, and ticks per second.
constexpr int64_t kTicksToEpoch = 116444736000000000;
constexpr int64_t kTicksPerSecond = 10000000;

// C++ division truncates toward zero, so a negative inexact quotient is lowered by one: -1 /
// 10000000 gives -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

FileTime fileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  if (seconds == 0 && nanoseconds == 0) return FileTime::epoch();
  return FileTime::at(seconds);
}

FileTime fileTimeFromWindowsTicks(uint64_t ticks) {
  if (ticks == 0 || ticks > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return FileTime::zero();
  const int64_t sinceEpoch = static_cast<int64_t>(ticks) - kTicksToEpoch;
  if (sinceEpoch == 0) return FileTime::epoch();
  return FileTime::at(floorDiv(sinceEpoch, kTicksPerSecond));
}

}  // namespace lyravale::web
