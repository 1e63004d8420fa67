// The structures of an audio file, walked before the tag library sees its bytes:
// ID3v2 frames (with the frames embedded in CHAP and CTOC), the MP4 atom tree,
// FLAC metadata blocks, RIFF chunks and INFO fields, Ogg pages, Vorbis comment
// and APE item counts. TagLib
// keeps an object for every frame, atom and block it meets, recurses once per
// nested atom or chapter, and inflates compressed ID3v2 frames without a bound; a
// read bound that counts bytes misses all of these. The walk counts what TagLib
// would build and gives back either a refusal (the file is not read at all) or a
// few patches: byte ranges that the tag library then reads changed, so that a
// structure beyond a bound is trimmed (a compressed frame becomes an unknown
// frame, an over-deep container an atom to skip, the blocks past the bound the
// end of the metadata) while the rest of the file is read as usual.
//
// The walk mirrors how TagLib 1.13 parses each structure, so that both see the
// same frames, atoms and blocks. Pure functions over a read callback (the reader's
// own stream, with its read bounds); thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pc-library/media/adts.h"

namespace lyravale::media {

// Frames of one ID3v2 tag, top-level and embedded together.
inline constexpr int64_t kMaxId3Frames = 20000;
// How deep frames are embedded: 1 is a frame inside a top-level CHAP or CTOC. A
// CHAP or CTOC whose frames would lie deeper is read as an unknown frame.
inline constexpr int kMaxId3Depth = 3;
// Atoms of an MP4 file, the data atoms of its tag items included.
inline constexpr int64_t kMaxMp4Atoms = 100000;
// How deep MP4 containers nest; a deeper container is read as an atom to skip.
// Real files need about eight levels.
inline constexpr int kMaxMp4Depth = 16;
// FLAC metadata blocks (empty ones included), also those of Ogg FLAC.
inline constexpr int64_t kMaxFlacBlocks = 1024;
// Entries of a Vorbis comment (FLAC and Ogg).
inline constexpr uint32_t kMaxComments = 10000;
// Chunks of a RIFF (WAV) file, and fields of its INFO list.
inline constexpr int64_t kMaxRiffChunks = 10000;
// Items of an APE tag.
inline constexpr uint32_t kMaxApeItems = 10000;
// Ogg pages read before the comment packet ends.
inline constexpr int64_t kMaxOggPages = 16384;

// `size` bytes at `offset` read as `bytes` instead, or as zeros when `bytes` is
// empty.
struct Patch {
  int64_t offset = 0;
  int64_t size = 0;
  std::string bytes;
};

struct Structure {
  bool refused = false;        // beyond a bound that cannot be trimmed
  std::vector<Patch> patches;  // in no particular order, never overlapping
};

// The file layouts the walk knows; the reader picks one from the first bytes.
enum class Layout { kMpeg, kAdts, kMp4, kFlac, kOggVorbis, kOggOpus, kOggFlac, kOggSpeex, kWav, kOther };

// Walks the structures of a file of `size` bytes laid out as `layout`. Reads go
// through `read`; a failed read ends the walk where it is (TagLib reads through
// the same callback and sees the same failure).
Structure walkStructure(const ReadAt& read, int64_t size, Layout layout);

// The offset of the ID3v2 tag inside a RIFF file's first "ID3 " or "id3 " chunk
// (where TagLib reads it), or -1.
int64_t riffId3Offset(const ReadAt& read, int64_t size);

// Patches ready to apply to every read of the file; a read finds the few that
// touch it in logarithmic time. Where patches overlap, the later offset wins.
class Patches {
 public:
  Patches() = default;
  explicit Patches(std::vector<Patch> patches);

  // Changes `n` bytes of `data`, read at `offset` of the file, as the patches say.
  void apply(int64_t offset, char* data, std::size_t n) const;

 private:
  std::vector<Patch> patches_;  // by offset
  std::vector<int64_t> reach_;  // the furthest end among patches_[0..i]
};

}  // namespace lyravale::media
