// What one audio file says about itself: its audio properties and its tags, read
// with TagLib behind this header (media.cc alone includes TagLib). The values
// are plain numbers and UTF-8 texts; nothing here knows which library read them.
//
// Files are opened through the project's file seam (web::openForReading), the way
// streaming opens them, so a file being read never stops the user from renaming,
// moving or deleting it. Every function is thread-safe: each call works on its own
// file and its own memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lyravale::web {
struct OpenedFile;
}

namespace lyravale::media {

// One embedded picture.
struct Picture {
  std::string mime;        // as the tag declares it ("image/jpeg"); may be empty
  int type = 0;            // the ID3v2 / FLAC picture type: 3 is the front cover
  std::size_t size = 0;    // its bytes, whether or not `data` holds them
  std::string data;        // the bytes, only when ReadOptions::pictureData asked for them
};

// ReplayGain values, in dB (gains) and as linear sample values (peaks).
struct ReplayGain {
  std::optional<double> trackGain, albumGain, trackPeak, albumPeak;
};

struct MediaInfo {
  // The kind of file its content showed: "mp3", "m4a" (AAC or ALAC in MP4), "aac"
  // (ADTS), "flac", "ogg-vorbis", "ogg-opus", "ogg-flac", "ogg-speex" or "wav".
  std::string format;

  // Audio properties; 0 where the file does not tell.
  int64_t durationMs = 0;
  int bitRate = 0;     // kbit/s
  int sampleRate = 0;  // Hz
  int channels = 0;
  int bitDepth = 0;    // bits per sample, for lossless formats

  // Tags: empty text or 0 where the file has none. Texts are valid UTF-8.
  std::string title, artist, album, albumArtist;
  int track = 0, trackTotal = 0, disc = 0, discTotal = 0;
  int year = 0;
  std::vector<std::string> genres;  // in tag order, no empty or repeated entry
  ReplayGain replayGain;
  std::string lyrics;  // embedded lyrics (unsynchronised text; may hold LRC stamps)

  // Embedded pictures, the front cover (type 3) first, then the others in tag order.
  std::vector<Picture> pictures;
};

struct ReadOptions {
  // Fill Picture::data of the one picture that is served, the first front cover
  // or else the first picture (up to maxPictureBytes; a larger picture is listed
  // with its size and no data). The others are listed without their bytes.
  bool pictureData = false;
  std::size_t maxPictureBytes = 16u << 20;
  // Keep the embedded lyrics (up to 1 MiB; longer ones are dropped).
  bool lyrics = false;
};

// Reads the audio file at `path` (UTF-8, the system's form). The format is found
// from the file's first bytes, the extension deciding only where they do not
// (a FLAC named ".mp3" is read as FLAC). Returns nullopt when the file cannot be
// opened or read, or is not audio of one of the seven supported kinds (MP3, M4A,
// ADTS AAC, FLAC, Ogg, WAV): truncated beyond use, empty, random bytes, text.
// Memory stays bounded whatever the file claims about its own sizes; structures
// beyond the bounds of structure.h are read trimmed, or the file not at all.
std::optional<MediaInfo> readMedia(const std::string& path, const ReadOptions& options = {});

// The same for a file already opened through the file seam (web::openForReading),
// read from its handle whatever has happened to its path since; `name` gives the
// extension hint. Reads at most the size the file had when it was opened.
std::optional<MediaInfo> readOpenedMedia(const web::OpenedFile& file, std::string_view name,
                                         const ReadOptions& options = {});

// The same for a file held in memory; `name` gives the extension hint.
std::optional<MediaInfo> readMediaBytes(std::string_view bytes, std::string_view name,
                                        const ReadOptions& options = {});

}  // namespace lyravale::media
