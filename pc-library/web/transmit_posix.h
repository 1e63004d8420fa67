// The POSIX sender's one test seam: the call that moves file bytes to a socket.
// Tests replace it to make the system refuse zero-copy sending; the server
// never does.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace lyravale::web {

// The signature of sendfile(2): writes up to `count` bytes of file `in` from
// `*offset` to socket `out`, advancing `*offset`; -1 with errno on failure.
using SendfileCall = ssize_t (*)(int out, int in, off_t* offset, std::size_t count);

// Makes every later send use `call`; nullptr restores sendfile(2).
void setSendfileForTesting(SendfileCall call);

}  // namespace lyravale::web
