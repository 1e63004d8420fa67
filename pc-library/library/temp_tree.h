// Test helper: a private folder under $LYRAVALE_TEST_TMP (or /tmp) in which a
// test builds a small file tree. Removed again, whatever its modes, on destruction.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace lyravale::library::test {

class TempTree {
 public:
  TempTree() {
    const char* base = getenv("LYRAVALE_TEST_TMP");
    std::string dir = base != nullptr && *base != '\0' ? base : "/tmp";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string pattern = dir + "/library-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) root_ = pattern;
  }
  ~TempTree() {
    if (root_.empty()) return;
    // Folders made unreadable by a test must be opened up before removal.
    chmodAll(root_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  bool ok() const { return !root_.empty(); }
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Creates a file (and its folders) holding `content`.
  bool file(const std::string& rel, const std::string& content = "") const {
    const std::string p = path(rel);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = write(fd, content.data(), content.size()) ==
                         static_cast<ssize_t>(content.size());
    close(fd);
    return written;
  }
  bool folder(const std::string& rel) const {
    std::error_code ec;
    return std::filesystem::create_directories(path(rel), ec) || !ec;
  }
  bool link(const std::string& target, const std::string& rel) const {
    return symlink(target.c_str(), path(rel).c_str()) == 0;
  }

 private:
  static void chmodAll(const std::string& dir) {
    chmod(dir.c_str(), 0755);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::error_code ec2;
      if (e.is_directory(ec2) && !e.is_symlink(ec2)) chmodAll(e.path().string());
    }
  }

  std::string root_;
};

}  // namespace lyravale::library::test
