#include "pc-library/main/platform.h"

#include <cerrno>
#include <cstdlib>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lyravale::main {

EnvLookup systemEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string homeFolder(const EnvLookup& env) {
#ifdef _WIN32
  constexpr std::string_view kHomeVar = "USERPROFILE";
#else
  constexpr std::string_view kHomeVar = "HOME";
#endif
  return env(kHomeVar).value_or("");
}

std::error_code makeFolder(const std::string& path) {
#ifdef _WIN32
  const int rc = _mkdir(path.c_str());
#else
  const int rc = ::mkdir(path.c_str(), 0755);
#endif
  if (rc != 0) return std::error_code(errno, std::generic_category());
  return {};
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

void writeStderr(std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    const int n = _write(2, bytes.data(), static_cast<unsigned>(bytes.size()));
#else
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace lyravale::main
