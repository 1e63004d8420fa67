// The text search over a snapshot: which tracks contain a lower-cased needle in
// their searched text, for listTracks (Title, Artist, Album and Rel) and for
// search3 (Title, Artist, Album). It reads each store's prepared texts front to
// back and works out the rare cases from the fields; a large snapshot is searched
// on idle threads of the shared pool as well. Thread-safe: the snapshot is only
// read.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pc-library/library/index.h"

namespace lyravale::library {

enum class SearchFields {
  kTrack,  // lowerText(Title + " " + Artist + " " + Album + " " + Rel)
  kSong,   // lowerText(Title + " " + Artist + " " + Album)
};

// The positions in snap.tracks, ascending, of the tracks whose searched text
// contains `needle` as one contiguous run of bytes; every track for an empty
// needle. `needle` should be lowerText() output, as searched texts are: one that
// holds a byte no such text has (0xFF, an ASCII capital) matches nothing.
std::vector<uint32_t> searchTracks(const Snapshot& snap, std::string_view needle, SearchFields fields);

// The same, sharing the work out in pieces of about `shareBytes` bytes of texts
// (the default is tuned for this machine's kind; tests and benchmarks vary it).
std::vector<uint32_t> searchTracks(const Snapshot& snap, std::string_view needle, SearchFields fields,
                                   std::size_t shareBytes);

// Where `needle` (no ASCII capital) first occurs in text[0, len) read with its ASCII
// capitals as small letters, or std::string_view::npos. May read up to
// Track::kFormSlack bytes past text + len, as after a search form.
std::size_t findFolded(const char* text, std::size_t len, std::string_view needle);

// The scanning code the searches use: by default the widest the processor runs
// (64 or 32 bytes at a time, else 16). Tests pick each in turn to check them all.
enum class SearchKernel { kWidest, k256, kNarrow };

// Makes the searches that start from now on use `kernel`. Returns false, and
// changes nothing, when the processor cannot run it. Not for use while searches
// run.
bool selectSearchKernel(SearchKernel kernel);

}  // namespace lyravale::library
