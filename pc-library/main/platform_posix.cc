#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "pc-library/main/platform.h"

namespace lyravale::main {

namespace {

namespace fs = std::filesystem;

std::string errnoText(int code) { return std::generic_category().message(code); }

// Works from the deepest missing folder back up the calls: for /a/b/c where only /a exists, it
// recurses to /a, then creates /a/b and finally /a/b/c.
std::error_code makeFolderTree(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!ec) {
    if (fs::is_directory(st)) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  const fs::path parent = path.parent_path();
  // The parent of "/" is "/" itself and a single relative name has an empty parent; both must end
  // the recursion.
  if (!parent.empty() && parent != path) {
    if (const std::error_code e = makeFolderTree(parent)) return e;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    // errno is copied before is_directory() runs, because that call may overwrite it.
    const std::error_code e(errno, std::generic_category());
    // The path may have appeared meanwhile, or end in a separator that named the
    // parent just created.
    if (fs::is_directory(path, ec)) return {};
    return e;
  }
  return {};
}

}  // namespace

std::vector<std::string> commandLine(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

EnvLookup systemEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv() needs a terminated string, which a string_view does not guarantee, hence the
    // temporary copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string homeFolder(const EnvLookup& env) { return env("HOME").value_or(""); }

Status makeFolders(const std::string& path) {
  if (const std::error_code ec = makeFolderTree(fs::path(path))) return {ec.message()};
  return {};
}

Status readFile(const std::string& path, std::string& out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {"open " + path + ": " + errnoText(errno)};
  std::string text;
  char buf[16384];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  // A folder opens fine here and fails only when read.
  const bool failed = std::ferror(file) != 0;
  // Saved before fclose(), which may change errno.
  const int code = errno;
  std::fclose(file);
  if (failed) return {"read " + path + ": " + errnoText(code)};
  out = std::move(text);
  return {};
}

PathKind pathKind(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? PathKind::Folder : PathKind::Other;
  return errno == ENOENT ? PathKind::Missing : PathKind::Other;
}

Status replaceFile(const std::string& path, std::string_view bytes) {
  const std::string fresh = path + ".new";
  std::FILE* file = std::fopen(fresh.c_str(), "wb");
  if (file == nullptr) return {"write " + fresh + ": " + errnoText(errno)};
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0 &&
                       ::fsync(fileno(file)) == 0;
  const int code = errno;
  if (std::fclose(file) != 0 || !written) {
    ::unlink(fresh.c_str());
    return {"write " + fresh + ": " + errnoText(written ? errno : code)};
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(fresh.c_str());
    return {"rename " + fresh + ": " + errnoText(e)};
  }
  return {};
}

std::tm localNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

void writeStderr(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted call has written nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;
    }
    // write() may accept only part of the bytes, so the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A POSIX terminal stays open after the program ends, so there is nothing to hold.
void holdConsoleBeforeFatalExit() {}

}  // namespace lyravale::main
