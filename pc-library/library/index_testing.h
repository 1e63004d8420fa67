// Test helper: everything a reader can learn from a snapshot, one line per fact,
// so that two snapshots compare with EXPECT_EQ and a difference shows where.
#pragma once

#include <string>
#include <vector>

#include "pc-library/library/index.h"
#include "pc-library/library/search.h"

namespace lyravale::library::test {

// The list with every field, what each ID finds, and a few searches.
inline std::vector<std::string> describe(const Snapshot& snap) {
  std::vector<std::string> out;
  for (const Track& t : snap.tracks) {
    out.push_back(std::string(t.ID()) + "|" + std::string(t.Rel()) + "|" + t.Path() + "|" + std::string(t.Mime()) +
                  "|" + std::string(t.Title()) + "|" + std::string(t.Artist()) + "|" + std::string(t.Album()) + "|" +
                  t.SearchText());
  }
  for (const Track& t : snap.tracks) {
    const Track* found = snap.find(t.ID());
    out.push_back("find " + std::string(t.ID()) + " -> " + (found != nullptr ? found->Path() : "nothing"));
  }
  for (const char* needle : {"a", "mp3", " - ", "my music", "\xC3\xA9t"}) {
    std::string hits = std::string("search ") + needle + ":";
    for (uint32_t i : searchTracks(snap, needle, SearchFields::kTrack)) hits += " " + std::to_string(i);
    hits += " /";
    for (uint32_t i : searchTracks(snap, needle, SearchFields::kSong)) hits += " " + std::to_string(i);
    out.push_back(hits);
  }
  return out;
}

}  // namespace lyravale::library::test
