#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "pc-library/web/random.h"

namespace lyravale::web {

bool randomBytes(std::span<unsigned char> out) {
  // libcrypto first; the kernel when libcrypto cannot seed itself (no entropy
  // source it knows, for instance in a restricted container).
  bool viaCrypto = true;
  for (std::size_t done = 0; done < out.size() && viaCrypto;) {
    const std::size_t n = std::min<std::size_t>(out.size() - done, INT_MAX);
    viaCrypto = RAND_bytes(out.data() + done, static_cast<int>(n)) == 1;
    done += n;
  }
  if (viaCrypto) return true;
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace lyravale::web
