// The SHA-1 digest behind which the system's own cryptography sits: libcrypto on
// POSIX systems (sha1_posix.cc), CNG on Windows (sha1_windows.cc). Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace lyravale::library {

using Sha1Digest = std::array<uint8_t, 20>;

// The SHA-1 digest of `data`. All zero bytes if the system's digest cannot be
// had at all (its provider failed to load), which no system in use does.
Sha1Digest sha1(std::string_view data);

}  // namespace lyravale::library
