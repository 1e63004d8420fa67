// The credentials of the compatible mode, on "/rest/" only. A Subsonic player
// proves that it knows the passcode in one of these ways (any user name goes):
//   p=passcode                 the passcode itself
//   p=enc:70617373             "enc:" and the hexadecimal digits of its UTF-8 bytes
//   t=MD5(passcode + s), s=... the token form, for any salt, fresh or reused
//   apiKey=passcode            OpenSubsonic; not together with u, p or t
// and, as in the strict mode, the X-Lyravale-Token header, "token", or "t" alone.
// Every comparison with the passcode takes the same time wherever it differs.
// Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "pc-library/subsonic/args.h"

namespace lyravale::subsonic {

// Nothing when the request's credentials hold the passcode; otherwise error 10
// when none are given, 43 for an apiKey beside u, p or t, 40 when they are wrong
// or malformed (a bad enc: text, a token that is not 32 hexadecimal digits).
[[nodiscard]] Failure checkCredentials(const Args& args, std::string_view headerToken, std::string_view passcode);

// Compares without an early exit, so the time taken does not tell where the
// texts first differ (only whether their lengths do).
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace lyravale::subsonic
