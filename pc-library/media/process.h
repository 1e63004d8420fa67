// Starting a helper program (ffmpeg, or this program in its media helper role)
// and talking to it: one seam with a source per system (process_posix.cc,
// process_windows.cc). The program gets an argument vector, never a command line
// for a shell; its standard input is the null device or a pipe written with
// write(), its standard output a pipe read with read(), its standard error a
// pipe of which the last kStderrTail bytes are kept. It inherits no other
// descriptor or handle of the server. On Windows every child is in a job object
// that ends them all when the server ends, however it ends.
//
// read() and write() are called by one thread at a time; kill(), residentBytes(),
// stderrTail() and the destructor may be called from any other thread while
// read() or write() waits, and make it return. Destroying a Process ends the
// program and waits for it.
//
// The last functions serve the other side: a helper program reading its
// standard input and writing its standard output, and capping its own memory.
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
  // Writes all `size` bytes of `data` to the program's standard input (a pipe
  // only when ProcessOptions::pipeInput asked for one). False when they could not
  // all be written: the program ended, or kill() was called. (A stand-in
  // program of a test may keep the defaults of these two.)
  virtual bool write(const char* /*data*/, std::size_t /*size*/) { return false; }
  // The program's resident memory in bytes, nullopt once it has ended or where
  // it cannot be read.
  virtual std::optional<std::size_t> residentBytes() const { return std::nullopt; }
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

struct ProcessOptions {
  // The program's standard input is a pipe that write() fills.
  bool pipeInput = false;
  // On Windows: the most memory the program may commit, enforced by its job
  // object (a job of its own for such programs); 0 for no limit. POSIX systems
  // cap a helper from inside it (limitOwnMemory), since spawning cannot.
  std::size_t memoryLimit = 0;
};

// Starts `program` (a path to the executable file, used as given) with the
// arguments `args` (what follows argv[0]). The texts are UTF-8.
[[nodiscard]] Started startProcess(const std::string& program, const std::vector<std::string>& args);
// The same with `options`.
[[nodiscard]] Started startProcessWith(const std::string& program, const std::vector<std::string>& args,
                                       const ProcessOptions& options);

// The path of the running program's own executable file, or the empty text.
std::string currentProgram();

// For a helper program: reads exactly `size` bytes of standard input, false at
// its end or on a failure; writes all of `data` to standard output, false on a
// failure. Both use the raw handles (no C runtime text conversion).
bool readInput(char* buffer, std::size_t size);
bool writeOutput(const char* data, std::size_t size);

// For a helper program: lowers the process's priority below that of the server's
// requests (nice 19 on POSIX systems, the lowest thread priority on Windows).
void lowerOwnPriority();

// For a helper program: caps the process's address space at `bytes` where the
// system can (RLIMIT_AS; not in a build with AddressSanitizer, which reserves
// far more address space than it uses, nor on Windows, where the job object of
// startProcess does it). Returns whether a cap was set.
bool limitOwnMemory(std::size_t bytes);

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
