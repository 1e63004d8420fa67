#include "pc-library/media/pass.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <unordered_set>
#include <utility>

#include "pc-library/library/pages.h"
#include "pc-library/library/text.h"
#include "pc-library/library/workers.h"

namespace lyravale::media {
namespace {

using library::Track;

constexpr std::chrono::seconds kRecheckPeriod(20);
constexpr std::chrono::milliseconds kIdlePoll(200);
constexpr std::chrono::milliseconds kMinPublishGap(300);
constexpr std::size_t kChunk = 1024;    // files handed to the readers at once
constexpr std::size_t kBatch = 16;      // files one reader takes at a time
constexpr std::size_t kMaxText = 4096;  // bytes kept of one tag text

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// At most `max` bytes of `s`, cut at the start of a UTF-8 sequence.
std::string_view cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Appends `s` and a NUL to the texts. NULs and genre separators inside are
// written as blanks.
void addText(std::string& texts, std::string_view s) {
  for (char c : s) texts.push_back(c == '\0' || c == kGenreSeparator ? ' ' : c);
  texts.push_back('\0');
}

uint16_t clamp16(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 0xFFFF)); }
uint32_t clamp32(int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, 0xFFFFFFFFLL)); }

// The folder part of a relative path ("" at the top) and of the full path.
std::string_view folderOfRel(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// The full path of a track's folder: its path without the file's name (which is
// the same in Rel and Path) and without the separator before it, unless that
// separator is all that is left of a root.
std::string folderPathOf(const std::string& path, std::string_view rel) {
  const std::size_t nameLen = rel.size() - (rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  std::string folder = path.substr(0, path.size() - nameLen);
  if (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\') && folder[folder.size() - 2] != ':') {
    folder.pop_back();
  }
  return folder;
}

// The preferred of two cover files of one folder: by the order of the names in
// isCoverName's list, then by name.
int coverRank(std::string_view name) {
  static constexpr std::string_view kStems[] = {"cover", "folder", "front", "album", "albumart"};
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = name.substr(0, dot);
  for (int i = 0; i < 5; ++i) {
    if (equalsIgnoreAsciiCase(stem, kStems[i])) return i;
  }
  return 5;
}

// The cover files of the folders that hold tracks of `snap`, and of the parents
// of those that are disc folders.
std::vector<FolderCover> findCovers(const library::Snapshot& snap) {
  std::vector<FolderCover> covers;
  std::unordered_set<std::string_view> seen;
  auto look = [&](std::string_view folderRel, const std::string& folderPath) {
    if (!seen.insert(folderRel).second) return;
    std::vector<FolderFile> files = listFiles(folderPath, isCoverName);
    if (files.empty()) return;
    auto best = std::min_element(files.begin(), files.end(), [](const FolderFile& a, const FolderFile& b) {
      const int ra = coverRank(a.name), rb = coverRank(b.name);
      return ra != rb ? ra < rb : a.name < b.name;
    });
    covers.push_back(FolderCover{std::string(folderRel), best->name, best->stat});
  };
  for (const Track& t : snap.tracks) {
    const std::string_view rel = t.Rel();
    const std::string_view folder = folderOfRel(rel);
    if (seen.count(folder)) continue;
    const std::string folderPath = folderPathOf(t.Path(), rel);
    look(folder, folderPath);
    const std::size_t slash = folder.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
    if (!folder.empty() && isDiscFolder(last)) {
      const std::string_view parent = slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash);
      // The parent's path: the folder's without its last name and the separator.
      std::string parentPath = folderPath.substr(0, folderPath.size() - last.size());
      if (parentPath.size() > 1 && (parentPath.back() == '/' || parentPath.back() == '\\') &&
          parentPath[parentPath.size() - 2] != ':') {
        parentPath.pop_back();
      }
      look(parent, parentPath);
    }
  }
  std::sort(covers.begin(), covers.end(),
            [](const FolderCover& a, const FolderCover& b) { return a.folderRel < b.folderRel; });
  return covers;
}

unsigned defaultThreads() { return std::clamp(library::processorCount() / 2, 2u, 8u); }

}  // namespace

bool isCoverName(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (!equalsIgnoreAsciiCase(ext, "jpg") && !equalsIgnoreAsciiCase(ext, "jpeg") && !equalsIgnoreAsciiCase(ext, "png")) {
    return false;
  }
  return coverRank(name) < 5;
}

bool isDiscFolder(std::string_view name) {
  std::size_t i = 0;
  auto word = [&](std::string_view w) {
    if (name.size() - i >= w.size() && equalsIgnoreAsciiCase(name.substr(i, w.size()), w)) {
      i += w.size();
      return true;
    }
    return false;
  };
  if (!word("cd") && !word("disc") && !word("disk")) return false;
  while (i < name.size() && (name[i] == ' ' || name[i] == '_' || name[i] == '-' || name[i] == '.')) ++i;
  if (i == name.size()) return false;
  for (; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::pair<const MediaBatch*, uint32_t> MediaTable::locate(uint32_t ref) const {
  const std::size_t b = static_cast<std::size_t>(std::upper_bound(firsts_.begin(), firsts_.end(), ref) - firsts_.begin()) - 1;
  return {batches_[b].get(), ref - firsts_[b]};
}

void MediaTable::numberBatches() {
  firsts_.clear();
  firsts_.reserve(batches_.size());
  uint32_t next = 0;
  for (const auto& batch : batches_) {
    firsts_.push_back(next);
    next += static_cast<uint32_t>(batch->records.size());
  }
}

MediaRef MediaTable::find(uint64_t key) const {
  auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
  if (it == keys_.end() || *it != key) return {};
  const auto [batch, record] = locate(refs_[static_cast<std::size_t>(it - keys_.begin())]);
  return MediaRef(batch, &batch->records[record]);
}

const FolderCover* MediaTable::cover(std::string_view folderRel) const {
  auto it = std::lower_bound(covers_.begin(), covers_.end(), folderRel,
                             [](const FolderCover& c, std::string_view f) { return c.folderRel < f; });
  return it != covers_.end() && it->folderRel == folderRel ? &*it : nullptr;
}

std::shared_ptr<const MediaTable> MediaTable::of(std::shared_ptr<MediaBatch> batch, const std::vector<uint64_t>& keys,
                                                 std::vector<FolderCover> covers) {
  auto table = std::make_shared<MediaTable>();
  batch->texts.append(Track::kFormSlack, '\0');
  batch->tagsAt = {};
  std::vector<uint32_t> order(keys.size());
  for (uint32_t i = 0; i < keys.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return keys[x] < keys[y]; });
  for (uint32_t i : order) {
    table->keys_.push_back(keys[i]);
    table->refs_.push_back(i);
    if (batch->records[i].read) ++table->readCount_;
  }
  table->batches_.push_back(std::move(batch));
  table->numberBatches();
  std::sort(covers.begin(), covers.end(),
            [](const FolderCover& a, const FolderCover& b) { return a.folderRel < b.folderRel; });
  table->covers_ = std::move(covers);
  return table;
}

TrackMedia makeRecord(MediaBatch& batch, const FileStat& stat, const std::optional<MediaInfo>& info,
                      const Track::Names& names) {
  TrackMedia r;
  r.stat = stat;
  if (!info) return r;
  r.read = true;
  r.durationMs = clamp32(info->durationMs);
  r.sampleRate = clamp32(info->sampleRate);
  r.bitRate = clamp16(info->bitRate);
  r.channels = static_cast<uint8_t>(std::clamp(info->channels, 0, 255));
  r.bitDepth = static_cast<uint8_t>(std::clamp(info->bitDepth, 0, 255));
  r.track = clamp16(info->track);
  r.trackTotal = static_cast<uint8_t>(std::clamp(info->trackTotal, 0, 255));
  r.disc = clamp16(info->disc);
  r.discTotal = static_cast<uint8_t>(std::clamp(info->discTotal, 0, 255));
  r.year = clamp16(info->year);
  r.hasPicture = !info->pictures.empty();
  if (r.hasPicture) r.pictureBytes = clamp32(static_cast<int64_t>(info->pictures.front().size));
  r.hasLyrics = !info->lyrics.empty();

  std::string& texts = batch.texts;
  if (texts.empty()) texts.append(2, '\0');
  const std::optional<double>* gains[4] = {&info->replayGain.trackGain, &info->replayGain.albumGain,
                                           &info->replayGain.trackPeak, &info->replayGain.albumPeak};
  ReplayGains g;
  g.fill(std::numeric_limits<float>::quiet_NaN());
  for (int i = 0; i < 4; ++i) {
    if (*gains[i] && std::isfinite(**gains[i]) && std::fabs(**gains[i]) < 1e6) {
      g[i] = static_cast<float>(**gains[i]);
      r.hasGains = true;
    }
  }
  if (r.hasGains) texts.append(reinterpret_cast<const char*>(g.data()), sizeof g);

  const std::string_view title = cut(info->title.empty() ? names.title : info->title, kMaxText);
  const std::string_view artist = cut(info->artist.empty() ? names.artist : info->artist, kMaxText);
  const std::string_view album = cut(info->album.empty() ? names.album : info->album, kMaxText);
  r.titleLen = static_cast<uint16_t>(title.size());
  r.artistLen = static_cast<uint16_t>(artist.size());
  // Never at offset 0: the names are never empty (two blanks at least).
  r.names = static_cast<uint32_t>(texts.size());
  addText(texts, title);
  texts.back() = ' ';
  addText(texts, artist);
  texts.back() = ' ';
  addText(texts, album);
  const std::string_view joined = std::string_view(texts).substr(r.names, texts.size() - 1 - r.names);
  r.asciiNames = isAscii(joined);
  if (!r.asciiNames) addText(texts, library::lowerText(joined));

  // The tags text goes at the end; when the batch holds it already, it is taken
  // back off and the first copy serves.
  const auto at = static_cast<uint32_t>(texts.size());
  addText(texts, cut(info->albumArtist, kMaxText));
  bool firstGenre = true;
  for (const std::string& genre : info->genres) {
    if (genre.empty()) continue;
    if (!firstGenre) texts.push_back(kGenreSeparator);
    firstGenre = false;
    for (char c : cut(genre, kMaxText)) texts.push_back(c == '\0' || c == kGenreSeparator ? ' ' : c);
  }
  texts.push_back('\0');
  const std::string_view text = std::string_view(texts).substr(at);
  if (text.size() == 2) {
    texts.resize(at);
    r.tags = 0;
    return r;
  }
  const std::size_t hash = std::hash<std::string_view>{}(text);
  auto [from, to] = batch.tagsAt.equal_range(hash);
  for (; from != to; ++from) {
    if (std::string_view(texts).substr(from->second, text.size()) == text) {
      texts.resize(at);
      r.tags = from->second;
      return r;
    }
  }
  batch.tagsAt.emplace(hash, at);
  r.tags = at;
  return r;
}

MediaPass::MediaPass(library::Library& lib, unsigned threads)
    : lib_(lib),
      threads_(threads == 0 ? defaultThreads() : threads),
      helper_(inProcessHelper()),
      table_(std::make_shared<const MediaTable>()) {}

MediaPass::~MediaPass() = default;

std::shared_ptr<const MediaTable> MediaPass::current() const {
  std::lock_guard<std::mutex> hold(mu_);
  return table_;
}

void MediaPass::start() {
  // pthread_create rather than std::thread: a failure to start comes back as a
  // value instead of an exception. Without the thread no media is read.
  pthread_t thread;
  auto run = [](void* self) -> void* {
    static_cast<MediaPass*>(self)->loop();
    return nullptr;
  };
  if (pthread_create(&thread, nullptr, run, this) == 0) pthread_detach(thread);
}

void MediaPass::runOnce() { pass(); }

void MediaPass::requestScan() {
  const uint64_t serving = lib_.requestScan();
  std::lock_guard<std::mutex> hold(askMu_);
  wanted_ = std::max(wanted_, serving);
  asked_.store(true, std::memory_order_relaxed);
}

void MediaPass::loop() {
  library::lowerThreadPriority();
  background_ = true;
  std::shared_ptr<const library::Snapshot> last;
  auto due = std::chrono::steady_clock::now();
  uint64_t served = 0;  // the last scan asked for that a pass has followed
  uint64_t ended = lib_.scanCount();
  for (;;) {
    uint64_t wanted;
    {
      std::lock_guard<std::mutex> hold(askMu_);
      wanted = wanted_;
    }
    // A scan asked for is followed by a pass even over the same index, since
    // files may have changed in place; a pass that ran while it scanned may
    // have looked at them before.
    const bool asked = wanted > served && ended >= wanted;
    std::shared_ptr<const library::Snapshot> snap = lib_.current();
    if (asked || snap != last || std::chrono::steady_clock::now() >= due) {
      pass();
      // The index the pass ended with, which may be newer than `snap`.
      last = pruned_.lock();
      due = std::chrono::steady_clock::now() + kRecheckPeriod;
      if (asked) {
        served = wanted;
        std::lock_guard<std::mutex> hold(askMu_);
        asked_.store(wanted_ > served, std::memory_order_relaxed);
      }
    }
    // Wakes at the end of the next scan, so that its pass follows at once.
    ended = lib_.waitForScans(ended + 1, kIdlePoll);
  }
}

void MediaPass::pass() {
  scanning_.store(true, std::memory_order_relaxed);
  passCount_.store(0, std::memory_order_relaxed);
  std::unordered_set<uint64_t> checked;
  auto lastPublish = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration publishCost{};

  for (;;) {
    const std::shared_ptr<const library::Snapshot> snap = lib_.current();
    std::vector<FolderCover> covers = findCovers(*snap);
    bool coversPublished = false;
    std::vector<uint32_t> todo;
    todo.reserve(snap->tracks.size());
    for (uint32_t i = 0; i < snap->tracks.size(); ++i) {
      if (checked.count(snap->tracks[i].Key()) == 0) todo.push_back(i);
    }

    auto batch = std::make_shared<MediaBatch>();
    std::vector<Added> added;
    std::vector<uint64_t> gone;
    bool moved = false;
    for (std::size_t at = 0; at < todo.size() && !moved; at += kChunk) {
      const std::size_t n = std::min(kChunk, todo.size() - at);
      const std::shared_ptr<const MediaTable> known = current();
      struct Result {
        std::optional<FileStat> stat;
        std::optional<MediaInfo> info;
        bool keep = false;
      };
      std::vector<Result> results(n);
      std::atomic<std::size_t> next{0};
      auto work = [&](std::size_t) {
        // Windows starts new threads at the normal priority; Linux's inherit it.
        // A pass run by hand (tests) keeps the caller's priority.
        if (background_) library::lowerThreadPriority();
        ReadOptions options;
        options.lyrics = true;
        // Files are taken kBatch at a time and those to read go to a helper in
        // one exchange.
        std::vector<std::size_t> reading;
        std::vector<std::string> paths;
        for (std::size_t first; (first = next.fetch_add(kBatch, std::memory_order_relaxed)) < n;) {
          reading.clear();
          paths.clear();
          for (std::size_t j = first; j < std::min(n, first + kBatch); ++j) {
            const Track& t = snap->tracks[todo[at + j]];
            Result& res = results[j];
            std::string path = t.Path();
            res.stat = statFile(path);
            if (!res.stat) continue;
            const MediaRef old = known->find(t.Key());
            if (old && old->stat == *res.stat) {
              res.keep = true;
              continue;
            }
            reading.push_back(j);
            paths.push_back(std::move(path));
          }
          if (paths.empty()) continue;
          std::vector<MediaHelper::Read> reads = helper_->readMany(paths, options, Lane::kPass);
          for (std::size_t k = 0; k < reading.size(); ++k) {
            Result& res = results[reading[k]];
            res.info = std::move(reads[k].info);
            // A file that no helper could read is read again next time, as is
            // one that changed while it was read.
            if (reads[k].retry) {
              res.stat->modifiedNs = -1;
            } else if (res.info) {
              const std::optional<FileStat> after = statFile(paths[k]);
              if (!after || !(*after == *res.stat)) res.stat->modifiedNs = -1;
            }
          }
        }
      };
      library::runOnThreads(threads_, threads_, work);

      for (std::size_t j = 0; j < n; ++j) {
        const Track& t = snap->tracks[todo[at + j]];
        checked.insert(t.Key());
        const Result& res = results[j];
        if (!res.stat) {
          // Gone from the disk (or no longer a file): read anew should it return.
          gone.push_back(t.Key());
          continue;
        }
        if (res.keep) continue;
        added.push_back(Added{t.Key(), static_cast<uint32_t>(batch->records.size())});
        batch->records.push_back(makeRecord(*batch, *res.stat, res.info, t.names()));
      }
      passCount_.fetch_add(n, std::memory_order_relaxed);

      moved = lib_.current() != snap;
      const auto now = std::chrono::steady_clock::now();
      const bool last = at + n >= todo.size();
      if (!last && !moved && (!added.empty() || !gone.empty()) && now - lastPublish >= std::max<std::chrono::steady_clock::duration>(kMinPublishGap, 3 * publishCost)) {
        publish(std::move(batch), std::move(added), std::move(gone), coversPublished ? nullptr : &covers, nullptr);
        coversPublished = true;
        batch = std::make_shared<MediaBatch>();
        added.clear();
        gone.clear();
        lastPublish = std::chrono::steady_clock::now();
        publishCost = lastPublish - now;
      }
    }
    if (moved) {
      // A new index came in: what was read so far is kept, and the pass goes on
      // over the new index with the files it has not looked at yet.
      publish(std::move(batch), std::move(added), std::move(gone), coversPublished ? nullptr : &covers, nullptr);
      continue;
    }
    // A pass that found nothing new over the same index publishes nothing, so
    // the browse tables are not built again every 20 seconds for nothing.
    const bool same = added.empty() && gone.empty() && pruned_.lock() == snap &&
                      (coversPublished || covers == current()->covers_);
    if (!same) {
      publish(std::move(batch), std::move(added), std::move(gone), coversPublished ? nullptr : &covers, snap.get());
    }
    pruned_ = snap;
    break;
  }
  std::unordered_set<uint64_t>().swap(checked);
  helper_->passDone();
  scanning_.store(false, std::memory_order_relaxed);
  // The readers' threads leave freed memory in the C library's heaps (TagLib's
  // buffers, the tables replaced along the way, the set of checked keys freed
  // just above); it goes back to the system here.
  library::returnFreeMemory();
}

void MediaPass::publish(std::shared_ptr<MediaBatch> batch, std::vector<Added> added, std::vector<uint64_t> gone,
                        std::vector<FolderCover>* covers, const library::Snapshot* prune) {
  std::shared_ptr<const MediaTable> old = current();
  auto table = std::make_shared<MediaTable>();
  table->batches_ = old->batches_;
  table->firsts_ = old->firsts_;
  // The new batch's records are numbered after the old ones.
  const uint32_t base = table->batches_.empty()
                            ? 0
                            : table->firsts_.back() + static_cast<uint32_t>(table->batches_.back()->records.size());
  if (!batch->records.empty()) {
    // Slack after the last text, which the search may read beyond a text's end;
    // then no room beyond it, since the batch is never added to again.
    batch->texts.append(Track::kFormSlack, '\0');
    batch->texts.shrink_to_fit();
    batch->records.shrink_to_fit();
    batch->tagsAt = {};
    table->firsts_.push_back(base);
    table->batches_.push_back(std::move(batch));
  }
  batch.reset();
  std::stable_sort(added.begin(), added.end(), [](const Added& a, const Added& b) { return a.key < b.key; });
  // The last record of one key (a second track with the same ID) wins: unique
  // over the reversed list keeps it, gathering what stays at the end.
  added.erase(added.begin(),
              std::unique(added.rbegin(), added.rend(), [](const Added& a, const Added& b) { return a.key == b.key; })
                  .base());

  std::sort(gone.begin(), gone.end());
  std::vector<uint64_t> keep;  // when pruning: the keys of the index, ascending
  if (prune != nullptr) {
    keep.reserve(prune->tracks.size());
    for (const Track& t : prune->tracks) keep.push_back(t.Key());
    std::sort(keep.begin(), keep.end());
  }
  auto stays = [&](uint64_t key) {
    if (!gone.empty() && std::binary_search(gone.begin(), gone.end(), key)) return false;
    return prune == nullptr || std::binary_search(keep.begin(), keep.end(), key);
  };

  std::vector<uint64_t>& keys = table->keys_;
  std::vector<uint32_t>& refs = table->refs_;
  keys.reserve(old->keys_.size() + added.size());
  refs.reserve(old->keys_.size() + added.size());
  std::size_t a = 0;
  auto b = added.begin();
  while (a < old->keys_.size() || b != added.end()) {
    if (b == added.end() || (a < old->keys_.size() && old->keys_[a] < b->key)) {
      if (stays(old->keys_[a])) {
        keys.push_back(old->keys_[a]);
        refs.push_back(old->refs_[a]);
      }
      ++a;
    } else {
      if (a < old->keys_.size() && old->keys_[a] == b->key) ++a;
      if (stays(b->key)) {
        keys.push_back(b->key);
        refs.push_back(base + b->record);
      }
      ++b;
    }
  }
  if (keys.size() < keys.capacity()) {
    keys.shrink_to_fit();
    refs.shrink_to_fit();
  }

  if (prune != nullptr || !gone.empty()) {
    // Only the batches that the records left use stay; the records are numbered
    // anew over them.
    std::vector<bool> used(table->batches_.size());
    for (uint32_t ref : refs) {
      used[static_cast<std::size_t>(std::upper_bound(table->firsts_.begin(), table->firsts_.end(), ref) -
                                    table->firsts_.begin()) - 1] = true;
    }
    if (std::find(used.begin(), used.end(), false) != used.end()) {
      const std::vector<uint32_t> oldFirsts = std::move(table->firsts_);
      std::vector<std::shared_ptr<const MediaBatch>> kept;
      std::vector<uint32_t> shift(oldFirsts.size());  // old number minus new number, per old batch
      uint32_t next = 0;
      for (std::size_t i = 0; i < used.size(); ++i) {
        if (!used[i]) continue;
        shift[i] = oldFirsts[i] - next;
        next += static_cast<uint32_t>(table->batches_[i]->records.size());
        kept.push_back(std::move(table->batches_[i]));
      }
      table->batches_ = std::move(kept);
      table->numberBatches();
      for (uint32_t& ref : refs) {
        ref -= shift[static_cast<std::size_t>(std::upper_bound(oldFirsts.begin(), oldFirsts.end(), ref) -
                                              oldFirsts.begin()) - 1];
      }
    }
  }
  for (uint32_t ref : refs) {
    const auto [inBatch, record] = table->locate(ref);
    if (inBatch->records[record].read) ++table->readCount_;
  }
  table->covers_ = covers != nullptr ? std::move(*covers) : old->covers_;
  table->version_ = nextVersion_++;
  old.reset();  // the table before goes as soon as no reader holds it
  {
    std::lock_guard<std::mutex> hold(mu_);
    table_ = std::move(table);
  }
  if (onPublish_) onPublish_();
}

}  // namespace lyravale::media
