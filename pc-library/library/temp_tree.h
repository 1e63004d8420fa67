// Test helpers: a private folder under $LYRAVALE_TEST_TMP (or the system's folder
// for temporary files) in which a test builds a small file tree, and the removal
// of a folder with what it holds, which every test helper uses. Paths go in and
// come out as UTF-8 with "/" separators below the root. Removed again, whatever
// its modes, on destruction. Portable: std::filesystem only.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace lyravale::library::test {

// A UTF-8 path as the file system library takes it, whatever the system's own
// narrow encoding.
inline std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8Of(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Removes the folder `dir` and what it holds, skipping whatever cannot go; a link
// is removed, not followed, wherever std::filesystem tells links from folders. Not by std::filesystem::remove_all: on Windows,
// libstdc++ (GCC 12) retries an entry it has listed forever, at full speed, once
// that entry can no longer be found. That happens to a file deleted while a
// reader has it open: it stays listed ("delete pending") until the reader closes
// it, and then vanishes, possibly between the listing and the removal. A folder
// stays while such a file in it is still held open.
inline void removeTree(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      removeTree(it->path());
    } else {
      fs::remove(it->path(), ignored);  // false, with no error, for a name gone meanwhile
    }
  }
  fs::remove(dir, ec);
}

class TempTree {
 public:
  TempTree() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const char* base = std::getenv("LYRAVALE_TEST_TMP");
    const fs::path dir =
        base != nullptr && *base != '\0' ? fsPath(base) : fs::temp_directory_path(ec);
    fs::create_directories(dir, ec);
    // A name no other test process picks: the clock and this object's address.
    uint64_t seed =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        reinterpret_cast<uintptr_t>(this);
    for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      const fs::path p = dir / ("library-" + std::to_string(seed >> 24));
      if (fs::create_directory(p, ec) && !ec) root_ = utf8Of(p);
    }
  }
  ~TempTree() {
    if (root_.empty()) return;
    // Folders made unreadable by a test must be opened up before removal.
    openUp(fsPath(root_));
    removeTree(fsPath(root_));
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  bool ok() const { return !root_.empty(); }
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Creates a file (and its folders) holding `content`.
  bool file(const std::string& rel, const std::string& content = "") const {
    const std::filesystem::path p = fsPath(path(rel));
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    return !out.fail();
  }
  bool folder(const std::string& rel) const {
    std::error_code ec;
    return std::filesystem::create_directories(fsPath(path(rel)), ec) || !ec;
  }
  // A symbolic link at `rel` to `target` (taken as written, relative to the link's
  // folder unless absolute).
  bool link(const std::string& target, const std::string& rel) const {
    std::error_code ec;
    std::filesystem::create_symlink(fsPath(target), fsPath(path(rel)), ec);
    return !ec;
  }

 private:
  static void openUp(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ec2;
      if (it->is_directory(ec2) && !it->is_symlink(ec2)) openUp(it->path());
    }
  }

  std::string root_;
};

}  // namespace lyravale::library::test
