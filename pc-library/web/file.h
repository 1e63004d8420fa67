// Files opened for delivery: the open handle that a reply owns, with the file's
// size and modification time read when it was opened. One source per system
// (file_posix.cc, file_windows.cc) opens, reads and closes; file.cc holds the
// portable conversions of system times.
//
// An OpenFile is shared through a shared_ptr by the reply that sends it. readAt()
// names its offset and moves no shared position, so any thread may call it at any
// time; the handle is closed when the last owner lets go.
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

// The FileTime of a POSIX time: whole seconds and nanoseconds (0 to 999,999,999).
// Exactly 0 s and 0 ns is the epoch; a time before it is rounded down.
FileTime fileTimeFromUnix(int64_t seconds, int64_t nanoseconds);

// The FileTime of a Windows FILETIME value, in 100-nanosecond ticks since
// 1601-01-01 UTC. Zero ticks, and values with the top bit set (which Windows
// does not treat as times), are the zero time.
FileTime fileTimeFromWindowsTicks(uint64_t ticks);

// The system's handle of an open file.
#ifdef _WIN32
using NativeFile = void*;  // a HANDLE
#else
using NativeFile = int;  // a file descriptor
#endif

// An open file, closed when the object goes. Made only by openForReading().
class OpenFile {
 public:
  explicit OpenFile(NativeFile handle) : handle_(handle) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  NativeFile native() const { return handle_; }
  // The same handle under its POSIX name, for the server's sendfile path.
  NativeFile fd() const { return handle_; }

  // Reads up to `n` bytes starting at byte `offset` into `buffer`, retrying short
  // reads. Returns the number of bytes read, fewer than `n` only when the file
  // ends first (0 at or past its end), or nullopt when the system reports an error.
  [[nodiscard]] std::optional<std::size_t> readAt(int64_t offset, char* buffer, std::size_t n) const;

 private:
  NativeFile handle_;
};

// A file opened for reading, with what its metadata said at that moment.
struct OpenedFile {
  std::shared_ptr<OpenFile> file;
  std::optional<int64_t> size;  // in bytes; nullopt when the system could not tell it
  FileTime modified;            // the zero time when it could not be read
};

// Opens the regular file at `path` (UTF-8, the system's form) for reading only.
// Returns nullopt, with nothing left open, when it is missing, not a regular file
// (a folder, a device, a pipe), or cannot be opened or read: locked, or without
// permission. Other programs stay free to rename, move or delete the file while
// it is open.
[[nodiscard]] std::optional<OpenedFile> openForReading(const std::string& path);

}  // namespace lyravale::web
