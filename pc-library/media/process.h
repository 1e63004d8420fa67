// Starting a helper program (ffmpeg) and reading what it writes: one seam with a
// source per system (process_posix.cc, process_windows.cc). The program gets an
// argument vector, never a command line for a shell; its standard input is the
// null device, its standard output a pipe read with read(), its standard error a
// pipe of which the last kStderrTail bytes are kept. It inherits no other
// descriptor or handle of the server. On Windows every child is in one job object
// that ends them all when the server ends, however it ends.
//
// read() is called by one thread at a time; kill(), stderrTail() and the
// destructor may be called from any other thread while read() waits, and make it
// return. Destroying a Process ends the program and waits for it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lyravale::media {

// The most of a program's standard error that is kept: its last bytes.
inline constexpr std::size_t kStderrTail = 4096;

class Process {
 public:
  virtual ~Process() = default;

  // Reads up to `size` bytes of the program's standard output into `buffer`,
  // waiting until some are there. Returns the count, 0 at the end of the output
  // (the program ended or closed it, or kill() was called), nullopt on a failure.
  virtual std::optional<std::size_t> read(char* buffer, std::size_t size) = 0;
  // Ends the program at once (SIGKILL, TerminateProcess) unless it has ended,
  // and waits for it. Idempotent.
  virtual void kill() = 0;
  // The last bytes the program wrote to its standard error so far.
  virtual std::string stderrTail() const = 0;
};

// The outcome of startProcess(): the running program, or the reason it could not
// be started.
struct Started {
  std::unique_ptr<Process> process;
  std::string error;  // empty when `process` is set
};

// Starts `program` (a path to the executable file, used as given) with the
// arguments `args` (what follows argv[0]). The texts are UTF-8.
[[nodiscard]] Started startProcess(const std::string& program, const std::vector<std::string>& args);

// Looks for the program `name` in the folders of `searchPath` (the value of PATH:
// separated by ":", or ";" on Windows, where ".exe" is added to `name`). Returns
// the path of the first executable regular file found, or the empty text.
std::string findOnPath(std::string_view name, std::string_view searchPath);

// True when `path` names a program that startProcess() runs as itself: on
// Windows an existing file (not a folder or device) whose name ends in ".exe" or
// ".com", never a script that would go through cmd.exe; elsewhere an executable
// regular file (links followed).
bool isProgram(const std::string& path);

// What isProgram() accepts, for a message: "an .exe or .com file" on Windows.
std::string_view programKind();

}  // namespace lyravale::media
