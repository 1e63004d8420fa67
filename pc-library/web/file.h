// Files opened for delivery: the open handle a reply owns, its size and its
// modification time. One source per system (file_posix.cc, file_windows.cc)
// implements openForReading(), readAt() and the closing of the handle.
//
// An OpenFile is owned through a shared_ptr by the reply that sends it; readAt()
// does not move a file position, so several threads may read the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace lyravale::web {

// A file's modification time as the file-serving rules see it. Two values are
// told apart from every other time: the zero time (the system's "no time", or a
// time that could not be read) and exactly the Unix epoch. Both are left out of
// Last-Modified and of the If-Modified-Since / If-Unmodified-Since checks, but
// only the zero time refuses an If-Range; the epoch compares like any time there.
struct FileTime {
  enum class Kind {
    Zero,   // no time
    Epoch,  // exactly 1970-01-01 00:00:00 UTC, no fraction
    At,     // any other time
  };
  Kind kind = Kind::Zero;
  int64_t seconds = 0;  // At only: whole seconds since the epoch, rounded down

  static FileTime zero() { return {}; }
  static FileTime epoch() { return {Kind::Epoch, 0}; }
  static FileTime at(int64_t wholeSeconds) { return {Kind::At, wholeSeconds}; }

  // The time Last-Modified and the date conditions show: nullopt for the zero
  // time and the epoch.
  std::optional<int64_t> dated() const {
    return kind == Kind::At ? std::optional<int64_t>(seconds) : std::nullopt;
  }
  // The time an If-Range date is compared with: nullopt for the zero time only.
  std::optional<int64_t> comparable() const {
    return kind == Kind::Zero ? std::nullopt : std::optional<int64_t>(seconds);
  }
};

}  // namespace lyravale::web
