#include "pc-library/subsonic/name_on_disk.h"

namespace lyravale::subsonic {

// Here a name in other letters is another file.
std::optional<std::string> nameOnDisk(const std::string&, std::string_view) { return std::nullopt; }

}  // namespace lyravale::subsonic
