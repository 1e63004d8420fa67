#include <windows.h>
#include <psapi.h>

#include <mutex>
#include <thread>

#include "pc-library/library/utf16.h"
#include "pc-library/media/process.h"

namespace lyravale::media {
namespace {

std::wstring wide(std::string_view utf8) {
  const std::u16string w = library::widen(utf8);
  return std::wstring(w.begin(), w.end());
}

std::string errorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string msg;
  if (n > 0 && text != nullptr) msg.assign(text, text + n);
  if (text != nullptr) LocalFree(text);
  while (!msg.empty() && (msg.back() == u'\r' || msg.back() == u'\n' || msg.back() == u' ')) msg.pop_back();
  if (msg.empty()) return "error " + std::to_string(code);
  return library::narrow(msg);
}

// The one job object of the server: every child is put in it, and since the
// handle is never closed by us, the system closes it when the server ends, for
// whatever reason, which ends every child still in it.
HANDLE serverJob() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j == nullptr) return j;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(j);
      return HANDLE(nullptr);
    }
    return j;
  }();
  return job;
}

// The job object of the helpers whose memory is capped: the same ending as the
// server's job, and a limit on the memory each process in it may commit (a
// process that asks for more fails to get it, and a helper that cannot go on
// without it ends). Made with the limit of the first such start.
HANDLE cappedJob(std::size_t memoryLimit) {
  static HANDLE job = [memoryLimit] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j == nullptr) return j;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limits.ProcessMemoryLimit = memoryLimit;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(j);
      return HANDLE(nullptr);
    }
    return j;
  }();
  return job;
}

// One argument as the C runtime's parser (and CommandLineToArgvW) reads it back:
// quoted when it holds blanks or quotes or is empty, with the backslashes before a
// quote (or before the closing quote) doubled and the quote escaped.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      line.append(slashes * 2 + 1, L'\\');
    } else {
      line.append(slashes, L'\\');
    }
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

class WindowsProcess final : public Process {
 public:
  WindowsProcess(HANDLE process, HANDLE in, HANDLE out, HANDLE err) : process_(process), in_(in), out_(out) {
    errReader_ = std::thread([this, err] {
      char bytes[4096];
      DWORD n = 0;
      while (ReadFile(err, bytes, sizeof bytes, &n, nullptr) && n > 0) {
        std::lock_guard<std::mutex> hold(mu_);
        tail_.append(bytes, n);
        if (tail_.size() > kStderrTail) tail_.erase(0, tail_.size() - kStderrTail);
      }
      CloseHandle(err);
    });
  }
  ~WindowsProcess() override {
    kill();
    errReader_.join();
    if (in_ != nullptr) CloseHandle(in_);
    CloseHandle(out_);
    CloseHandle(process_);
  }

  std::optional<std::size_t> read(char* buffer, std::size_t size) override {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (ReadFile(out_, buffer, want, &n, nullptr)) return static_cast<std::size_t>(n);
    const DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
    return std::nullopt;
  }

  bool write(const char* data, std::size_t size) override {
    while (size > 0) {
      if (in_ == nullptr) return false;
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
      if (!WriteFile(in_, data, want, &n, nullptr) || n == 0) return false;
      data += n;
      size -= n;
    }
    return true;
  }

  std::optional<std::size_t> residentBytes() const override {
    {
      std::lock_guard<std::mutex> hold(killMu_);
      if (ended_) return std::nullopt;
    }
    PROCESS_MEMORY_COUNTERS counters{};
    if (!K32GetProcessMemoryInfo(process_, &counters, sizeof counters)) return std::nullopt;
    return static_cast<std::size_t>(counters.WorkingSetSize);
  }

  void kill() override {
    std::lock_guard<std::mutex> hold(killMu_);
    if (ended_) return;
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, INFINITE);
    ended_ = true;
  }

  std::string stderrTail() const override {
    std::lock_guard<std::mutex> hold(mu_);
    return tail_;
  }

 private:
  HANDLE process_;
  HANDLE in_;  // nullptr without a pipe
  HANDLE out_;
  mutable std::mutex killMu_;
  bool ended_ = false;  // Guarded by killMu_.
  mutable std::mutex mu_;
  std::string tail_;  // Guarded by mu_.
  std::thread errReader_;
};

void closeAll(std::initializer_list<HANDLE> handles) {
  for (HANDLE h : handles) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
}

// True when `path` ends in ".exe" or ".com" (any letter case) and names no
// alternate stream. CreateProcessW hands any other file that it can start (".cmd",
// ".bat") to cmd.exe, which reads the arguments as a command line of its own: a
// track named "a&calc&.mp3" would run calc.
bool hasProgramName(std::string_view path) {
  if (path.size() < 4) return false;
  std::string_view plain = path;
  if (plain.starts_with("\\\\?\\") || plain.starts_with("\\\\.\\")) plain.remove_prefix(4);
  // "C:" may lead; any other colon names a stream ("x.cmd:y.exe").
  const std::size_t colon = plain.find(':');
  if (colon != std::string_view::npos && (colon != 1 || plain.find(':', 2) != std::string_view::npos)) return false;
  const std::string_view ext = path.substr(path.size() - 4);
  return _strnicmp(ext.data(), ".exe", 4) == 0 || _strnicmp(ext.data(), ".com", 4) == 0;
}

}  // namespace

Started startProcess(const std::string& program, const std::vector<std::string>& args) {
  return startProcessWith(program, args, {});
}

Started startProcessWith(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  if (!hasProgramName(program)) return {nullptr, program + ": not an .exe or .com file"};
  HANDLE job = options.memoryLimit > 0 ? cappedJob(options.memoryLimit) : serverJob();
  if (job == nullptr) return {nullptr, "CreateJobObject: " + errorText(GetLastError())};

  // The child's ends are inheritable; only they are named in its handle list, so
  // it inherits nothing else, even from a start on another thread at this moment.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return {nullptr, "CreatePipe: " + errorText(GetLastError())};
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    const DWORD e = GetLastError();
    closeAll({outRead, outWrite});
    return {nullptr, "CreatePipe: " + errorText(e)};
  }
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  // Standard input: the read end of a pipe whose write end stays here, or NUL.
  HANDLE nul = nullptr, inWrite = nullptr;
  if (options.pipeInput) {
    if (!CreatePipe(&nul, &inWrite, &inherit, 0)) {
      const DWORD e = GetLastError();
      closeAll({outRead, outWrite, errRead, errWrite});
      return {nullptr, "CreatePipe: " + errorText(e)};
    }
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  } else {
    nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      closeAll({outRead, outWrite, errRead, errWrite});
      return {nullptr, "open NUL: " + errorText(e)};
    }
  }

  HANDLE handles[3] = {nul, outWrite, errWrite};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBytes(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBytes.data());
  const bool listed = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                      UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                                                nullptr, nullptr);
  if (!listed) {
    const DWORD e = GetLastError();
    closeAll({outRead, outWrite, errRead, errWrite, nul, inWrite});
    return {nullptr, "UpdateProcThreadAttribute: " + errorText(e)};
  }

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = nul;
  info.StartupInfo.hStdOutput = outWrite;
  info.StartupInfo.hStdError = errWrite;
  info.lpAttributeList = attrs;

  const std::wstring path = wide(program);
  std::wstring line = L"\"" + path + L"\"";
  for (const std::string& a : args) {
    line += L' ';
    appendQuoted(line, wide(a));
  }
  PROCESS_INFORMATION pi{};
  // Started suspended so that it is in the job before it runs a single
  // instruction (and before it could start a child of its own outside it).
  const BOOL made = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                                   CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                   nullptr, &info.StartupInfo, &pi);
  const DWORD e = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  closeAll({outWrite, errWrite, nul});
  if (!made) {
    closeAll({outRead, errRead, inWrite});
    return {nullptr, program + ": " + errorText(e)};
  }
  if (!AssignProcessToJobObject(job, pi.hProcess)) {
    const DWORD assignError = GetLastError();
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    closeAll({pi.hThread, pi.hProcess, outRead, errRead, inWrite});
    return {nullptr, "AssignProcessToJobObject: " + errorText(assignError)};
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return {std::make_unique<WindowsProcess>(pi.hProcess, inWrite, outRead, errRead), {}};
}

std::string currentProgram() {
  std::u16string path(32768, u'\0');
  const DWORD n = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(path.data()), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  return library::narrow(path);
}

bool readInput(char* buffer, std::size_t size) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (size > 0) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(in, buffer, want, &n, nullptr) || n == 0) return false;
    buffer += n;
    size -= n;
  }
  return true;
}

bool writeOutput(const char* data, std::size_t size) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (size > 0) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(out, data, want, &n, nullptr) || n == 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

void lowerOwnPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST); }

bool limitOwnMemory(std::size_t) { return false; }

bool isProgram(const std::string& path) {
  if (!hasProgramName(path)) return false;
  const DWORD attrs = GetFileAttributesW(wide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

std::string_view programKind() { return "an .exe or .com file"; }

std::string findOnPath(std::string_view name, std::string_view searchPath) {
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return {};
  std::string file(name);
  if (file.size() < 4 || _stricmp(file.c_str() + file.size() - 4, ".exe") != 0) file += ".exe";
  while (true) {
    const std::size_t semi = searchPath.find(';');
    std::string folder(searchPath.substr(0, semi));
    if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') folder = folder.substr(1, folder.size() - 2);
    if (!folder.empty()) {
      const char last = folder.back();
      std::string candidate = folder + (last == '\\' || last == '/' ? "" : "\\") + file;
      if (isProgram(candidate)) return candidate;
    }
    if (semi == std::string_view::npos) return {};
    searchPath.remove_prefix(semi + 1);
  }
}

}  // namespace lyravale::media
