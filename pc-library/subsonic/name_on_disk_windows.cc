#include <windows.h>

#include "pc-library/library/utf16.h"
#include "pc-library/library/winpath.h"
#include "pc-library/subsonic/name_on_disk.h"

namespace lyravale::subsonic {

std::optional<std::string> nameOnDisk(const std::string& musicDir, std::string_view rel) {
  std::string native = musicDir, out;
  bool differs = false;
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    const std::string_view name = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    // A pattern would match other names than the one asked for.
    if (name.empty() || name.find_first_of("*?") != std::string_view::npos) return std::nullopt;
    if (native.empty() || native.back() != '\\') native.push_back('\\');
    native.append(name);
    WIN32_FIND_DATAW data;
    const std::u16string wide = library::systemPath(native);
    const HANDLE h = FindFirstFileExW(reinterpret_cast<const wchar_t*>(wide.c_str()), FindExInfoBasic, &data,
                                      FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    FindClose(h);
    const std::string found = library::narrow(reinterpret_cast<const char16_t*>(data.cFileName));
    if (found != name) {
      differs = true;
      native.resize(native.size() - name.size());
      native.append(found);
    }
    if (!out.empty()) out.push_back('/');
    out.append(found);
  }
  if (!differs) return std::nullopt;
  return out;
}

}  // namespace lyravale::subsonic
