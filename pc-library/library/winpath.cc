/*
 * Adds the long-form prefix to absolute drive and share paths by text alone, without asking the
 * system.
 */
#include "pc-library/library/winpath.h"

namespace lyravale::library {
namespace {

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string longPathForm(std::string_view normalPath) {
  const std::string_view p = normalPath;
  // Tested first because a "\\?\" path would also pass the share test below.
  if (p.starts_with("\\\\?\\")) return std::string(p);
  if (p.size() >= 3 && isDriveLetter(p[0]) && p[1] == ':' && p[2] == '\\') {
    return "\\\\?\\" + std::string(p);
  }
  if (p.size() > 2 && p.starts_with("\\\\")) return "\\\\?\\UNC\\" + std::string(p.substr(2));
  // Relative paths end here unchanged, even "C:x", which lacks the separator.
  return std::string(p);
}

}  // namespace lyravale::library
