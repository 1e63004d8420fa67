#include "pc-library/media/lyrics.h"

namespace lyravale::media {

Lyrics parseLyrics(std::string_view) { return {}; }

}  // namespace lyravale::media
