// The media pass: what the files of the installed index say about themselves
// (durations, tags, pictures), read in the background after each installed index
// and kept in memory for the compatible Subsonic mode. The scan never opens a
// file; only this pass does, on its own threads at the lowest priority. Asked to
// scan now, it has the index rescanned and then reads what changed.
//
// A MediaTable is immutable once published; readers take the current one with
// MediaPass::current() from any thread (a mutex of its own guards the pointer,
// never libraryLock). The pass thread alone builds and publishes tables, in
// batches, so a reader sees a batch whole or not at all. A file that did not
// change (same size and modification time) keeps what was read of it; a file
// that cannot be read as audio keeps only its size and time and is read again
// only once they change.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pc-library/library/index.h"
#include "pc-library/media/files.h"
#include "pc-library/media/helper.h"
#include "pc-library/media/media.h"

namespace lyravale::media {

// What the pass keeps of one file: 56 bytes, its texts in the batch that holds it.
struct TrackMedia {
  FileStat stat;
  uint32_t durationMs = 0, sampleRate = 0;
  uint32_t pictureBytes = 0;  // size of the first embedded picture
  // Offsets into the batch's texts. At `names`: title, " ", artist, " ", album
  // (the tags, else the path's names) and a NUL, the two lengths and the NUL
  // telling them apart; right after it, unless asciiNames, its lower-case form
  // and a NUL (the search folds ASCII capitals itself). When hasGains, the four
  // ReplayGain floats stand in the 16 bytes before `names`. At `tags`: the album
  // artist, a NUL, the genres and a NUL, shared by the records of a batch that
  // have the same (offset 0: both empty).
  uint32_t names = 0, tags = 0;
  uint16_t bitRate = 0, track = 0, disc = 0, year = 0;
  uint16_t titleLen = 0, artistLen = 0;
  uint8_t trackTotal = 0, discTotal = 0;  // clamped to 255
  uint8_t channels = 0, bitDepth = 0;
  bool read : 1 = false;  // the file was read as audio; otherwise only `stat` holds
  bool hasPicture : 1 = false;
  bool hasLyrics : 1 = false;
  bool asciiNames : 1 = true;
  bool hasGains : 1 = false;
};

// Records and their texts, made by one step of the pass.
struct MediaBatch {
  std::vector<TrackMedia> records;
  std::string texts;  // starts with two NULs (offset 0 is an empty tags text); slack at the end
  // While the batch is built: the offsets of its tags texts by their hash, so
  // that each is kept once. Emptied when the batch is published.
  std::unordered_multimap<std::size_t, uint32_t> tagsAt;
};

// The separator between genres in a record's genres text.
inline constexpr char kGenreSeparator = '\x1f';

// The ReplayGain values of a track: track gain, album gain (dB), track peak,
// album peak (linear); NaN where unknown.
using ReplayGains = std::array<float, 4>;

// One track's media, with the texts resolved.
class MediaRef {
 public:
  MediaRef() = default;
  MediaRef(const MediaBatch* batch, const TrackMedia* rec) : batch_(batch), rec_(rec) {}

  explicit operator bool() const { return rec_ != nullptr; }
  const TrackMedia& operator*() const { return *rec_; }
  const TrackMedia* operator->() const { return rec_; }
  bool read() const { return rec_ != nullptr && rec_->read; }

  // Read records only: the tags, or the path's names where the tags are empty.
  std::string_view title() const { return {at(rec_->names), rec_->titleLen}; }
  std::string_view artist() const { return {at(rec_->names) + rec_->titleLen + 1, rec_->artistLen}; }
  std::string_view album() const { return at(rec_->names + rec_->titleLen + rec_->artistLen + 2); }
  std::string_view albumArtist() const { return at(rec_->tags); }
  // The genres joined by kGenreSeparator; empty when none.
  std::string_view genres() const {
    const char* aa = at(rec_->tags);
    return aa + std::char_traits<char>::length(aa) + 1;
  }
  std::string_view firstGenre() const { return genres().substr(0, genres().find(kGenreSeparator)); }
  // Calls f(genre) for each genre in turn.
  template <typename F>
  void forEachGenre(F&& f) const {
    for (std::string_view all = genres(); !all.empty();) {
      const std::size_t sep = all.find(kGenreSeparator);
      f(all.substr(0, sep));
      all = sep == std::string_view::npos ? std::string_view() : all.substr(sep + 1);
    }
  }
  bool hasGenre(std::string_view genre) const {
    bool has = false;
    forEachGenre([&](std::string_view g) { has = has || g == genre; });
    return has;
  }
  // The searched text (title, artist and album joined by blanks), in lower case or,
  // when asciiNames, as written; readable kFormSlack bytes beyond its end.
  std::string_view searchText() const {
    const char* names = at(rec_->names);
    if (rec_->asciiNames) return names;
    return names + std::char_traits<char>::length(names) + 1;
  }
  // Read records only: the ReplayGain values, or nullopt when none is known.
  std::optional<ReplayGains> gains() const {
    if (!rec_->hasGains) return std::nullopt;
    ReplayGains g;
    std::memcpy(g.data(), at(rec_->names) - sizeof g, sizeof g);
    return g;
  }

 private:
  const char* at(uint32_t offset) const { return batch_->texts.data() + offset; }
  const MediaBatch* batch_ = nullptr;
  const TrackMedia* rec_ = nullptr;
};

// A picture file in a folder of the library.
struct FolderCover {
  std::string folderRel;  // the folder below the library, "/"-joined, no final "/"; "" for the top
  std::string name;       // the file's name in it
  FileStat stat;

  bool operator==(const FolderCover&) const = default;
};

// What is known of the files of the library at one moment.
class MediaTable {
 public:
  // The media of the track with this key (Track::Key()), or an empty ref.
  MediaRef find(uint64_t key) const;
  // The picture file of the folder `folderRel`, or nullptr.
  const FolderCover* cover(std::string_view folderRel) const;

  std::size_t size() const { return keys_.size(); }
  std::size_t readCount() const { return readCount_; }
  // A number that grows with every published table.
  uint64_t version() const { return version_; }

  // A table of the records of `batch`, record i under keys[i], with `covers` (for
  // tests and benchmarks that need a table without a pass).
  static std::shared_ptr<const MediaTable> of(std::shared_ptr<MediaBatch> batch, const std::vector<uint64_t>& keys,
                                              std::vector<FolderCover> covers = {});

 private:
  friend class MediaPass;
  // The batch of record number `ref` and the record's place in it.
  std::pair<const MediaBatch*, uint32_t> locate(uint32_t ref) const;
  // Numbers the records of the batches one after the other.
  void numberBatches();

  // The tracks ascending by key, and for each the number of its record: the
  // records of batches_[b] are numbered from firsts_[b] on. 12 bytes a track.
  std::vector<uint64_t> keys_;
  std::vector<uint32_t> refs_;
  std::vector<std::shared_ptr<const MediaBatch>> batches_;
  std::vector<uint32_t> firsts_;
  std::vector<FolderCover> covers_;  // ascending by folderRel
  std::size_t readCount_ = 0;
  uint64_t version_ = 0;
};

// True for the names of picture files that stand for their folder's cover:
// cover, folder, front, album or albumart with .jpg, .jpeg or .png, in any case.
bool isCoverName(std::string_view name);
// True for folder names of one disc of an album ("CD1", "Disc 2", "disk03").
bool isDiscFolder(std::string_view name);

class MediaPass {
 public:
  // `lib` must outlive the pass. `threads` read files at once (0: a default
  // from the number of processors). Files are read in-process until
  // useHelper() names the helper processes.
  explicit MediaPass(library::Library& lib, unsigned threads = 0);
  ~MediaPass();
  MediaPass(const MediaPass&) = delete;
  MediaPass& operator=(const MediaPass&) = delete;

  // Reads through `helper` from now on; called before start().
  void useHelper(std::unique_ptr<MediaHelper> helper) { helper_ = std::move(helper); }
  // What reads the files: for the pass, and for requests that need a file read.
  MediaHelper& helper() const { return *helper_; }
  // How many files the pass reads at once.
  unsigned threads() const { return threads_; }

  // The latest published table. Never null.
  std::shared_ptr<const MediaTable> current() const;

  // Starts the background thread: a pass after each newly installed index, and
  // at least every 20 seconds, forever.
  void start();
  // One whole pass over the installed index on the calling thread (tests).
  void runOnce();

  // Called on the pass thread after each published table.
  void onPublish(std::function<void()> callback) { onPublish_ = std::move(callback); }

  // Asks for a rescan of the folder at once (Library::requestScan()), followed
  // by a pass over what changed; scanning() is true from here until both have
  // ended. May be called from any thread; it takes the library's rescan loop and
  // start() for the rescan and the pass to happen.
  void requestScan();

  // Whether a pass is running or a rescan is asked for or running, and how many
  // files the pass has looked at so far.
  bool scanning() const {
    return scanning_.load(std::memory_order_relaxed) || asked_.load(std::memory_order_relaxed);
  }
  std::size_t passCount() const { return passCount_.load(std::memory_order_relaxed); }

 private:
  void loop();
  void pass();
  // A record of the batch being built, under its track's key.
  struct Added {
    uint64_t key;
    uint32_t record;
  };
  // Publishes the table before with the records of `batch` (under `added`),
  // without the records of `gone`, with `covers` when given, and with only the
  // tracks of `prune` when given.
  void publish(std::shared_ptr<MediaBatch> batch, std::vector<Added> added, std::vector<uint64_t> gone,
               std::vector<FolderCover>* covers, const library::Snapshot* prune);

  library::Library& lib_;
  unsigned threads_;
  std::unique_ptr<MediaHelper> helper_;
  mutable std::mutex mu_;
  std::shared_ptr<const MediaTable> table_;  // Guarded by mu_.
  std::function<void()> onPublish_;
  std::atomic<bool> scanning_{false};
  // The number of the last rescan asked for (Library::requestScan()), guarded by
  // askMu_; `asked_` is true from a request until the rescan that serves it and
  // the pass after it have ended.
  std::mutex askMu_;
  uint64_t wanted_ = 0;
  std::atomic<bool> asked_{false};
  std::atomic<std::size_t> passCount_{0};
  uint64_t nextVersion_ = 1;  // Touched by the pass thread only.
  bool background_ = false;   // set by the pass thread before its first pass
  // The index the last whole pass pruned the table to; touched by the pass only.
  std::weak_ptr<const library::Snapshot> pruned_;
};

// The record for one file: its stat, and what readMedia gave (or nullopt when it
// could not be read as audio). `names` are the path's names, the fallback for
// tags that are empty. Appends the texts to `batch.texts`, the tags text only
// when the batch holds no equal one yet.
TrackMedia makeRecord(MediaBatch& batch, const FileStat& stat, const std::optional<MediaInfo>& info,
                      const library::Track::Names& names);

}  // namespace lyravale::media
