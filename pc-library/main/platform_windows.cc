// Windows: every call takes the wide API, so names and values outside the ANSI
// code page survive; texts become UTF-8 here and nowhere else.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <utility>

#include "pc-library/library/utf16.h"
#include "pc-library/library/winpath.h"
#include "pc-library/main/platform.h"

namespace lyravale::main {

namespace {

using library::narrow;
using library::widen;

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
wchar_t* wide(std::u16string& s) { return reinterpret_cast<wchar_t*>(s.data()); }

// The system's text for an error code, without the line break it ends with.
std::string systemErrorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n != 0 && text != nullptr) out = narrow(std::u16string_view(reinterpret_cast<const char16_t*>(text), n));
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  if (out.empty()) out = "system error " + std::to_string(code);
  return out;
}

bool isFolder(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(wide(path));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The index of the separator that ends the root of a long-form path ("\\?\C:\" or
// "\\?\UNC\server\share\"): no folder at or before it can be created.
size_t rootEnd(const std::u16string& path) {
  constexpr std::u16string_view kUnc = u"\\\\?\\UNC\\";
  if (path.starts_with(kUnc)) {
    const size_t server = path.find(u'\\', kUnc.size());
    if (server == std::u16string::npos) return std::u16string::npos;
    return path.find(u'\\', server + 1);
  }
  constexpr size_t kDriveRoot = 6;  // "\\?\C:" before its separator
  return path.size() > kDriveRoot ? kDriveRoot : std::u16string::npos;
}

// Creates the long-form folder `path` and its missing parents. Returns 0 or the
// system's error code.
DWORD makeFolderTree(const std::u16string& path) {
  if (CreateDirectoryW(wide(path), nullptr)) return 0;
  DWORD error = GetLastError();
  // An existing folder is fine; a drive root answers "access denied" instead.
  if (isFolder(path)) return 0;
  if (error != ERROR_PATH_NOT_FOUND) return error;
  const size_t cut = path.rfind(u'\\');
  const size_t root = rootEnd(path);
  if (cut == std::u16string::npos || root == std::u16string::npos || cut <= root) return error;
  if (const DWORD e = makeFolderTree(path.substr(0, cut))) return e;
  if (CreateDirectoryW(wide(path), nullptr)) return 0;
  error = GetLastError();
  return isFolder(path) ? 0 : error;
}

HANDLE stderrHandle() {
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && GetConsoleMode(h, &mode) != 0;
}

}  // namespace

std::vector<std::string> commandLine(int argc, char** argv) {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(narrow(reinterpret_cast<const char16_t*>(words[i])));
  LocalFree(words);
  return out;
}

EnvLookup systemEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const std::u16string wideName = widen(name);
    std::u16string value(256, u'\0');
    for (;;) {
      SetLastError(ERROR_SUCCESS);
      const DWORD n = GetEnvironmentVariableW(wide(wideName), wide(value), static_cast<DWORD>(value.size()));
      if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (n < value.size()) {
        value.resize(n);
        return narrow(value);
      }
      value.resize(n);  // too small: n is the size needed, terminator included
    }
  };
}

std::string homeFolder(const EnvLookup& env) { return env("USERPROFILE").value_or(""); }

Status makeFolders(const std::string& path) {
  if (path.empty()) {
    // The system's own refusal, rather than the current folder that an empty path
    // would become once made absolute.
    CreateDirectoryW(L"", nullptr);
    return {systemErrorText(GetLastError())};
  }
  if (const DWORD error = makeFolderTree(library::systemPath(path))) return {systemErrorText(error)};
  return {};
}

Status readFile(const std::string& path, std::string& out) {
  const HANDLE file = CreateFileW(wide(library::systemPath(path)), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {"open " + path + ": " + systemErrorText(GetLastError())};
  std::string text;
  char buf[16384];
  DWORD error = 0;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buf, sizeof buf, &n, nullptr)) {
      error = GetLastError();
      break;
    }
    if (n == 0) break;
    text.append(buf, n);
  }
  CloseHandle(file);
  if (error != 0) return {"read " + path + ": " + systemErrorText(error)};
  out = std::move(text);
  return {};
}

PathKind pathKind(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(wide(library::systemPath(path)));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::Missing : PathKind::Other;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::Folder : PathKind::Other;
}

Status replaceFile(const std::string& path, std::string_view bytes) {
  const std::string fresh = path + ".new";
  const std::u16string target = library::systemPath(path);
  const std::u16string temporary = library::systemPath(fresh);
  const HANDLE file =
      CreateFileW(wide(temporary), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {"write " + fresh + ": " + systemErrorText(GetLastError())};
  DWORD error = 0;
  while (!bytes.empty() && error == 0) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) error = GetLastError();
    bytes.remove_prefix(written);
  }
  if (error == 0 && !FlushFileBuffers(file)) error = GetLastError();
  CloseHandle(file);
  if (error != 0) {
    DeleteFileW(wide(temporary));
    return {"write " + fresh + ": " + systemErrorText(error)};
  }
  if (!MoveFileExW(wide(temporary), wide(target), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = GetLastError();
    DeleteFileW(wide(temporary));
    return {"rename " + fresh + ": " + systemErrorText(error)};
  }
  return {};
}

std::tm localNow() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  std::tm tm{};
  tm.tm_year = now.wYear - 1900;
  tm.tm_mon = now.wMonth - 1;
  tm.tm_mday = now.wDay;
  tm.tm_hour = now.wHour;
  tm.tm_min = now.wMinute;
  tm.tm_sec = now.wSecond;
  tm.tm_wday = now.wDayOfWeek;
  tm.tm_isdst = -1;
  return tm;
}

void writeStderr(std::string_view bytes) {
  const HANDLE h = stderrHandle();
  if (h == nullptr) return;
  if (isConsole(h)) {
    // A console shows UTF-16 as it is; UTF-8 bytes would pass through its code page.
    const std::u16string text = widen(bytes);
    const char16_t* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 8192));
      // Never split a surrogate pair between two calls.
      if (chunk < left && p[chunk - 1] >= 0xD800 && p[chunk - 1] <= 0xDBFF) --chunk;
      DWORD written = 0;
      if (!WriteConsoleW(h, p, chunk, &written, nullptr) || written == 0) return;
      p += written;
      left -= written;
    }
    return;
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

void holdConsoleBeforeFatalExit() {
  DWORD ids[2];
  // The count of processes attached, even when it exceeds the room given; 0 when
  // there is no console.
  const DWORD processes = GetConsoleProcessList(ids, 2);
  if (!waitForEnterBeforeExit(processes, isConsole(stderrHandle()))) return;
  writeStderr("Press Enter to close this window.");
  const HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return;
  // Keys pressed before the line appeared must not close the window at once.
  FlushConsoleInputBuffer(in);
  SetConsoleMode(in, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  wchar_t buf[256];
  DWORD n = 0;
  while (ReadConsoleW(in, buf, 256, &n, nullptr) && n > 0) {
    if (std::wmemchr(buf, L'\r', n) != nullptr || std::wmemchr(buf, L'\n', n) != nullptr) break;
  }
  CloseHandle(in);
}

}  // namespace lyravale::main
