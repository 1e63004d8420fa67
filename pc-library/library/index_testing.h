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
    std::string line(t.ID());
    const std::string path = t.Path();
    for (std::string_view field : {t.Rel(), std::string_view(path), t.Mime(), t.Title(), t.Artist(), t.Album()}) {
      line.append("|").append(field);
    }
    out.push_back(line + "|" + t.SearchText());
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
