// The system's random source, for values that must not be guessed (the boundary
// of a multipart body). One source per system: random_posix.cc, random_windows.cc.
// Safe from any thread.
#pragma once

#include <span>

namespace lyravale::web {

// Fills `out` with bytes from the system's cryptographic random source. Returns
// false when the source fails; `out` then holds nothing to rely on.
[[nodiscard]] bool randomBytes(std::span<unsigned char> out);

}  // namespace lyravale::web
