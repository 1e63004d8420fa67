#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "pc-library/web/random.h"

namespace lyravale::web {

bool randomBytes(std::span<unsigned char> out) {
  // The system-preferred generator needs no algorithm handle, so there is
  // nothing to open or close; a request is limited to what a ULONG counts.
  constexpr std::size_t kMaxRequest = 1u << 30;
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min(out.size() - done, kMaxRequest);
    const NTSTATUS status = BCryptGenRandom(nullptr, out.data() + done, static_cast<ULONG>(n),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) return false;
    done += n;
  }
  return true;
}

}  // namespace lyravale::web
