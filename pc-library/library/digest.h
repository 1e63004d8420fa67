// The digests behind which the system's own cryptography sits: libcrypto on POSIX
// systems (digest_posix.cc), CNG on Windows (digest_windows.cc). SHA-1 names
// tracks; MD5 is what Subsonic players prove the passcode with. sha1() and md5()
// are thread-safe; a Sha1 object belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace lyravale::library {

using Sha1Digest = std::array<uint8_t, 20>;
using Md5Digest = std::array<uint8_t, 16>;

// The SHA-1 digest of `data`. All zero bytes if the system's digest cannot be
// had at all (its provider failed to load), which no system in use does.
Sha1Digest sha1(std::string_view data);

// The MD5 digest of `data`; all zero bytes on the same kind of failure.
Md5Digest md5(std::string_view data);

// The same digest for many short texts in a row: keeps the system's digest state
// between calls, which spares a setup per text and, with libcrypto, the shared
// reference count that threads hashing at once would fight over. One object per
// thread; not thread-safe itself.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  // sha1(data), with the same result on failure.
  Sha1Digest digest(std::string_view data);

 private:
  void* state_;  // the system's digest context, or null where there is none to keep
};

}  // namespace lyravale::library
