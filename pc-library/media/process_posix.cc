#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "pc-library/media/process.h"

extern char** environ;

namespace lyravale::media {
namespace {

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}
  ~PosixProcess() override {
    kill();
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  bool write(const char* data, std::size_t size) override {
    while (size > 0) {
      if (in_ < 0) return false;
      // Standard error is read while the input pipe is full, as in read().
      pollfd fds[2] = {{in_, POLLOUT, 0}, {err_, POLLIN, 0}};
      const int ready = ::poll(fds, err_ >= 0 ? 2 : 1, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (err_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) readStderr();
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
      if (!(fds[0].revents & POLLOUT)) continue;
      const ssize_t n = ::write(in_, data, size);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<std::size_t> residentBytes() const override {
    pid_t pid;
    {
      std::lock_guard<std::mutex> hold(mu_);
      pid = pid_;
    }
    if (pid <= 0) return std::nullopt;
    const std::string name = "/proc/" + std::to_string(pid) + "/statm";
    std::FILE* f = std::fopen(name.c_str(), "re");
    if (f == nullptr) return std::nullopt;
    unsigned long size = 0, resident = 0;
    const int got = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    if (got != 2) return std::nullopt;
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  }

  std::optional<std::size_t> read(char* buffer, std::size_t size) override {
    for (;;) {
      if (out_ < 0) return 0;
      // Standard error is read while waiting, so a program that writes much of it
      // never blocks on a full pipe; only its tail is kept.
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      const int ready = ::poll(fds, err_ >= 0 ? 2 : 1, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (err_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) readStderr();
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(out_, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) {
          // The output ended: what is left of standard error is kept too.
          while (err_ >= 0) readStderr();
        }
        return static_cast<std::size_t>(n);
      }
    }
  }

  void kill() override {
    std::lock_guard<std::mutex> hold(mu_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  std::string stderrTail() const override {
    std::lock_guard<std::mutex> hold(mu_);
    return tail_;
  }

 private:
  void readStderr() {
    char bytes[4096];
    const ssize_t n = ::read(err_, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      ::close(err_);
      err_ = -1;
      return;
    }
    std::lock_guard<std::mutex> hold(mu_);
    tail_.append(bytes, static_cast<std::size_t>(n));
    if (tail_.size() > kStderrTail) tail_.erase(0, tail_.size() - kStderrTail);
  }

  mutable std::mutex mu_;
  pid_t pid_;  // Guarded by mu_; -1 once waited for.
  int in_;     // used by the writing thread alone; -1 without a pipe
  int out_;    // used by the reading thread alone
  int err_;
  std::string tail_;  // Guarded by mu_.
};

// Both ends close on exec: the child gets its copies through dup2 alone.
bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

}  // namespace

Started startProcess(const std::string& program, const std::vector<std::string>& args) {
  return startProcessWith(program, args, {});
}

Started startProcessWith(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  int in[2] = {-1, -1}, out[2], err[2];
  if (options.pipeInput && !makePipe(in)) return {nullptr, std::string("pipe: ") + std::strerror(errno)};
  auto closeIn = [&] {
    if (in[0] >= 0) ::close(in[0]);
    if (in[1] >= 0) ::close(in[1]);
  };
  if (!makePipe(out)) {
    const int e = errno;
    closeIn();
    return {nullptr, std::string("pipe: ") + std::strerror(e)};
  }
  if (!makePipe(err)) {
    const int e = errno;
    closeIn();
    ::close(out[0]);
    ::close(out[1]);
    return {nullptr, std::string("pipe: ") + std::strerror(e)};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipeInput) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Whatever else is open in the server (sockets, files of other requests, even
  // ones another library opened without close-on-exec) stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The server ignores SIGPIPE and SIGXFSZ; the child gets the defaults back, so
  // that it ends when its reader is gone.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (in[0] >= 0) ::close(in[0]);
  if (failed != 0) {
    if (in[1] >= 0) ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return {nullptr, program + ": " + std::strerror(failed)};
  }
  return {std::make_unique<PosixProcess>(pid, in[1], out[0], err[0]), {}};
}

std::string currentProgram() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return {};
  return std::string(path, static_cast<std::size_t>(n));
}

bool readInput(char* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(0, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeOutput(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(1, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void lowerOwnPriority() {
  // Nice 19 rather than SCHED_IDLE, which the pass's own threads use: a process
  // of the idle class also gets the idle I/O class, which a disk busy with other
  // work hardly serves, and the pass's reads would wait behind it. Nice 19 still
  // yields the processor to every request.
  ::setpriority(PRIO_PROCESS, 0, 19);
}

bool limitOwnMemory(std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  (void)bytes;
  return false;
#else
  const rlimit cap{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  return ::setrlimit(RLIMIT_AS, &cap) == 0;
#endif
}

bool isProgram(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string_view programKind() { return "an executable file"; }

std::string findOnPath(std::string_view name, std::string_view searchPath) {
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  while (true) {
    const std::size_t colon = searchPath.find(':');
    std::string folder(searchPath.substr(0, colon));
    // An empty entry is the current folder, which is never searched here: the
    // server's working folder is no place to pick a program from.
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate = folder + (folder.back() == '/' ? "" : "/") + std::string(name);
      if (isProgram(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    searchPath.remove_prefix(colon + 1);
  }
}

}  // namespace lyravale::media
