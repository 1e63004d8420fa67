// The token form of a Subsonic login: players prove that they know the passcode
// with the MD5 of the passcode followed by a salt, written in hexadecimal. The
// digest itself comes from the system (library/digest.h). Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace lyravale::subsonic {

// The MD5 digest of `data` as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view data);

}  // namespace lyravale::subsonic
