// Test helpers for files: a private folder, files with given bytes and times, and
// whether a file is held open. The portable part is here; the part that
// differs by system is defined in file_posix_test.cc and file_windows_test.cc.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "pc-library/library/temp_tree.h"
#include "pc-library/web/random.h"

namespace lyravale::web::testing_files {

// Sets the file's modification time; false when the system refuses.
bool setModifiedTime(const std::string& path, int64_t seconds, int64_t nanoseconds);

// True while the file at `path` is held open: by this process (POSIX, which
// reads /proc/self/fd), or by anyone (Windows, where an unshared open then fails).
bool fileIsOpen(const std::string& path);

// Writes `bytes` to a new or truncated file; false on any failure.
inline bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

// A fresh folder under $LYRAVALE_TEST_TMP (or the system's temporary folder),
// removed with its contents on destruction. Paths use "/" as the separator, which
// every system's file calls accept.
class TempFolder {
 public:
  TempFolder() {
    const char* env = std::getenv("LYRAVALE_TEST_TMP");
    std::error_code ec;
    std::filesystem::path base = env && *env ? std::filesystem::path(env) : std::filesystem::temp_directory_path(ec);
    std::filesystem::create_directories(base, ec);
    std::array<unsigned char, 8> noise{};
    if (!randomBytes(noise)) return;
    std::string name = "web-";
    for (unsigned char b : noise) name += "0123456789abcdef"[b & 0xf];
    if (!std::filesystem::create_directory(base / name, ec)) return;
    root_ = (base / name).generic_string();
  }
  ~TempFolder() {
    if (!root_.empty()) library::test::removeTree(std::filesystem::path(root_));
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool ok() const { return !root_.empty(); }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

 private:
  std::string root_;
};

}  // namespace lyravale::web::testing_files
