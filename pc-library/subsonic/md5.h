// The MD5 digest behind which the system's own cryptography sits: libcrypto on
// POSIX systems (md5_posix.cc), CNG on Windows (md5_windows.cc). Subsonic players
// prove that they know the passcode with MD5(passcode + salt); nothing else here
// uses it. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lyravale::subsonic {

using Md5Digest = std::array<uint8_t, 16>;

// The MD5 digest of `data`. All zero bytes if the system's digest cannot be had
// at all (its provider failed to load), which no system in use does.
Md5Digest md5(std::string_view data);

// The digest as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view data);

}  // namespace lyravale::subsonic
