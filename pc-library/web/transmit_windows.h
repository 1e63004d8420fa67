// The Windows sender's one test seam: the most bytes one TransmitFile call is
// asked for. Tests lower it so that a small file crosses several calls; the
// server never changes it.
#pragma once

#include <cstdint>

namespace lyravale::web {

// Makes every later TransmitFile call send at most `bytes` file bytes; 0 restores
// the system's own maximum.
void setTransmitChunkForTesting(uint32_t bytes);

}  // namespace lyravale::web
