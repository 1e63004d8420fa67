// Windows: the running copies of the program are found by the full path of each
// process's program file, so a copy unpacked elsewhere from the archive is left alone.
#include <windows.h>
#include <tlhelp32.h>

#include "pc-library/library/utf16.h"
#include "pc-library/main/setup.h"

namespace lyravale::main {

namespace {

// The full path of a folder, without a separator at its end.
std::u16string fullFolder(const std::string& folder) {
  const std::u16string given = library::widen(folder);
  std::u16string full(MAX_PATH, u'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(reinterpret_cast<const wchar_t*>(given.c_str()), static_cast<DWORD>(full.size()),
                                     reinterpret_cast<wchar_t*>(full.data()), nullptr);
    if (n == 0) return given;
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  while (full.size() > 3 && (full.back() == u'\\' || full.back() == u'/')) full.pop_back();
  return full;
}

bool sameText(std::u16string_view a, std::u16string_view b) {
  return CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.data()), static_cast<int>(a.size()),
                              reinterpret_cast<const wchar_t*>(b.data()), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

}  // namespace

std::vector<unsigned long> runningCopiesIn(const std::string& folder) {
  const std::u16string program = fullFolder(folder) + u"\\pc-library.exe";
  std::vector<unsigned long> out;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) continue;
    if (!sameText(reinterpret_cast<const char16_t*>(entry.szExeFile), u"pc-library.exe")) continue;
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    wchar_t image[32768];
    DWORD size = sizeof image / sizeof image[0];
    if (QueryFullProcessImageNameW(process, 0, image, &size) &&
        sameText(std::u16string_view(reinterpret_cast<const char16_t*>(image), size), program)) {
      out.push_back(entry.th32ProcessID);
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return out;
}

bool endProcesses(const std::vector<unsigned long>& ids) {
  bool ended = true;
  for (const unsigned long id : ids) {
    const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (process == nullptr) continue;  // gone already
    TerminateProcess(process, 1);
    if (WaitForSingleObject(process, 10000) != WAIT_OBJECT_0) ended = false;
    CloseHandle(process);
  }
  return ended;
}

}  // namespace lyravale::main
