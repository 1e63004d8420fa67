#include <windows.h>

#include <string>

#include "pc-library/library/scanner.h"
#include "pc-library/library/utf16.h"
#include "pc-library/library/winpath.h"

namespace lyravale::library {
namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// GetFullPathNameW of `base` as UTF-8, or nothing when it fails.
std::string fullPathOf(const wchar_t* base) {
  std::u16string buf(MAX_PATH, u'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD n = GetFullPathNameW(base, static_cast<DWORD>(buf.size()),
                                     reinterpret_cast<wchar_t*>(buf.data()), nullptr);
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.assign(n, u'\0');  // n is the size needed, terminator included
  }
  return {};
}

}  // namespace

std::u16string systemPath(std::string_view utf8Path) {
  const std::string normal = normalizeWindowsPath(utf8Path);
  const bool drive = normal.size() >= 2 && isLetter(normal[0]) && normal[1] == ':';
  const bool absolute = (drive && normal.size() >= 3 && normal[2] == '\\') ||
                        (normal.size() > 2 && normal.starts_with("\\\\"));
  if (absolute) return widen(longPathForm(normal));

  // Only the base goes through GetFullPathNameW: it would strip trailing dots and
  // blanks from the path's own names and turn "CON.mp3" into a device.
  std::string base;
  std::string_view below = normal;
  if (drive) {
    const wchar_t root[] = {static_cast<wchar_t>(normal[0]), L':', L'\0'};
    base = fullPathOf(root);  // the drive's current folder
    below.remove_prefix(2);
  } else if (normal.starts_with("\\")) {
    base = fullPathOf(L"\\");  // the current drive's root
    below.remove_prefix(1);
  } else {
    base = fullPathOf(L".");
    if (below == ".") below = {};
  }
  if (base.empty()) return widen(normal);
  std::string joined = base;
  if (!below.empty()) {
    joined.push_back('\\');
    joined.append(below);
  }
  return widen(longPathForm(normalizeWindowsPath(joined)));
}

}  // namespace lyravale::library
