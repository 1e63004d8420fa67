// The walk on Windows: FindFirstFileExW over the long ("\\?\") form of each
// folder's path, so depth and name length are limited only by the file system.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "pc-library/library/scanner.h"
#include "pc-library/library/utf16.h"
#include "pc-library/library/walk.h"
#include "pc-library/library/winpath.h"

namespace lyravale::library {
namespace {

// Errors that mean "not now" rather than "not there".
bool isExhaustion(DWORD err) {
  return err == ERROR_TOO_MANY_OPEN_FILES || err == ERROR_NO_SYSTEM_RESOURCES ||
         err == ERROR_NOT_ENOUGH_MEMORY || err == ERROR_OUTOFMEMORY;
}

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// One folder's listing: the names as UTF-8 (for sorting and Rel) and as the system
// gave them (to open subfolders by exactly that name, valid UTF-16 or not).
struct Listing {
  struct Entry {
    uint32_t off, len;    // in `names`
    uint32_t woff, wlen;  // in `wnames`
    bool folder;
  };
  std::string names;
  std::u16string wnames;
  std::vector<Entry> entries;

  std::string_view name(const Entry& e) const {
    return std::string_view(names).substr(e.off, e.len);
  }
  std::u16string_view wname(const Entry& e) const {
    return std::u16string_view(wnames).substr(e.woff, e.wlen);
  }
};

class Walker {
 public:
  Walker(Found& found, std::u16string root) : found_(found), path_(std::move(root)) {}

  WalkStatus status() const { return status_; }

  // Lists the folder at path_ and walks it. The listing is read whole and its
  // handle closed before any subfolder is entered, so a walk holds one handle.
  void walk(size_t depth) {
    if (levels_.size() <= depth) levels_.emplace_back();
    Listing& ls = levels_[depth];
    ls.names.clear();
    ls.wnames.clear();
    ls.entries.clear();

    const size_t mark = path_.size();
    if (path_.empty() || path_.back() != u'\\') path_.push_back(u'\\');
    const size_t base = path_.size();  // where a name goes
    path_.push_back(u'*');
    WIN32_FIND_DATAW data;
    const HANDLE h = FindFirstFileExW(wide(path_), FindExInfoBasic, &data, FindExSearchNameMatch,
                                      nullptr, FIND_FIRST_EX_LARGE_FETCH);
    path_.resize(base);
    if (h == INVALID_HANDLE_VALUE) {
      if (isExhaustion(GetLastError())) status_ = WalkStatus::kOutOfHandles;
      path_.resize(mark);
      return;
    }
    DWORD err = ERROR_NO_MORE_FILES;
    for (bool more = true; more;
         more = FindNextFileW(h, &data) || ((err = GetLastError()), false)) {
      const std::u16string_view wname(reinterpret_cast<const char16_t*>(data.cFileName));
      if (wname == u"." || wname == u"..") continue;
      const std::string name = narrow(wname);
      // A reparse point (symbolic link, junction, mount point) is never entered,
      // whatever it points to.
      const DWORD attrs = data.dwFileAttributes;
      const bool folder =
          (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
      ls.entries.push_back(
          {static_cast<uint32_t>(ls.names.size()), static_cast<uint32_t>(name.size()),
           static_cast<uint32_t>(ls.wnames.size()), static_cast<uint32_t>(wname.size()), folder});
      ls.names.append(name);
      ls.wnames.append(wname);
    }
    // A listing that fails partway keeps what it read.
    if (isExhaustion(err)) status_ = WalkStatus::kOutOfHandles;
    FindClose(h);

    // string_view compares through char_traits<char>, which orders bytes unsigned.
    std::sort(ls.entries.begin(), ls.entries.end(),
              [&ls](const Listing::Entry& a, const Listing::Entry& b) {
                return ls.name(a) < ls.name(b);
              });
    for (const Listing::Entry& e : ls.entries) {
      const std::string_view name = ls.name(e);
      if (!e.folder) {
        found_.add(rel_, name);
        continue;
      }
      const size_t relMark = rel_.size();
      rel_.append(name);
      rel_.push_back('/');
      path_.append(ls.wname(e));
      walk(depth + 1);
      path_.resize(base);
      rel_.resize(relMark);
    }
    path_.resize(mark);
  }

 private:
  Found& found_;
  WalkStatus status_ = WalkStatus::kDone;
  std::u16string path_;  // the current folder's long path, without trailing "\" but at a root
  std::string rel_;      // the current folder below the library folder, "/"-terminated
  std::deque<Listing> levels_;
};

}  // namespace

char pathSeparator() { return '\\'; }

std::string normalLibraryPath(std::string_view path) { return normalizeWindowsPath(path); }

// Folders are listed one after another here: `threads` is not used.
WalkStatus walkFolder(const std::string& normalDir, Found& found, unsigned) {
  std::u16string root = systemPath(normalDir);
  // The library folder itself is examined without following a link: one that is
  // a reparse point, or no folder at all, gives nothing.
  std::u16string probe = root;
  // A share's root answers only with its trailing separator.
  if (root.starts_with(u"\\\\?\\UNC\\") && std::count(root.begin() + 8, root.end(), u'\\') == 1) {
    probe.push_back(u'\\');
  }
  const DWORD attrs = GetFileAttributesW(wide(probe));
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return isExhaustion(GetLastError()) ? WalkStatus::kOutOfHandles : WalkStatus::kDone;
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return WalkStatus::kDone;
  }
  Walker walker(found, std::move(root));
  walker.walk(0);
  return found.outOfMemory ? WalkStatus::kOutOfHandles : walker.status();
}

}  // namespace lyravale::library
