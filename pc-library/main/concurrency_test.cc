// Readers, a scanner and a file churner on one library at the same time: reader
// threads list, search, ping and stream while one thread rescans in a tight loop
// and another adds and removes files below the library folder. Meant to run under
// ThreadSanitizer (scripts/tsan.sh), where a data race fails the run; it is also
// part of the ordinary suite, where it checks that every reply is whole.
//
// Each reply is checked only for what must hold whichever snapshot it came from:
// every track belongs to a file that existed at some point and carries that file's
// names and ID; the files that never change are always listed and always served
// with their exact bytes; a churned file is either served whole or not found.
//
// The run is bounded by count and by time, whichever comes first.
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pc-library/api/native.h"
#include "pc-library/library/index.h"
#include "pc-library/library/search.h"
#include "pc-library/library/temp_tree.h"
#include "pc-library/library/track.h"
#include "pc-library/media/pass.h"
#include "pc-library/subsonic/methods.h"
#include "pc-library/web/delivery.h"

namespace lyravale::main {
namespace {

namespace json = boost::json;
using library::test::TempTree;

constexpr auto kRunTime = std::chrono::seconds(2);
// How long the threads may take to notice the stop before the run is called hung.
constexpr auto kStopGrace = std::chrono::seconds(30);
constexpr int kReaderRounds = 2500;  // per reader thread
constexpr int kReaders = 4;
constexpr int kStable = 6;
constexpr int kChurned = 10;

struct FileFacts {
  std::string rel;
  std::string content;
  std::string mime;
  bool stable = false;
};

// The files of the fixture: the stable ones exist throughout, the churned ones
// come and go. Contents differ per file, so a mixed-up file is noticed.
std::vector<FileFacts> fixtureFiles() {
  std::vector<FileFacts> files;
  for (int i = 0; i < kStable; ++i) {
    std::string rel = i % 2 ? "Stable/Band " + std::to_string(i) + "/Disc/Track " + std::to_string(i) + ".mp3"
                            : "Stable/Song " + std::to_string(i) + ".mp3";
    std::string content;
    for (int k = 0; k < 300 + 41 * i; ++k) {
      content.append("s").append(std::to_string(i)).append(":").append(std::to_string(k)).append(";");
    }
    files.push_back({rel, content, "audio/mpeg", true});
  }
  for (int j = 0; j < kChurned; ++j) {
    std::string rel = (j % 3 == 0 ? "Churn/Extra/Tune " : "Churn/Album/Tune ") + std::to_string(j) + ".ogg";
    std::string content;
    for (int k = 0; k < 200 + 13 * j; ++k) {
      content.append("c").append(std::to_string(j)).append(".").append(std::to_string(k)).append(",");
    }
    files.push_back({rel, content, "audio/ogg", false});
  }
  return files;
}

// Failures seen by one thread; only the first few are kept.
class Findings {
 public:
  void add(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.size() < 20) items_.push_back(std::move(what));
  }
  std::vector<std::string> items() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }
  bool empty() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.empty();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
};

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.ok());
    files_ = fixtureFiles();
    for (const FileFacts& f : files_) {
      byID_[library::trackID(f.rel)] = &f;
      if (f.stable) {
        ASSERT_TRUE(tree_.file(f.rel, f.content));
      }
    }
  }

  // Adds or removes churned files, atomically: a file appears by rename from a
  // name that is not audio, and goes by unlink (an open handle keeps its bytes).
  void churn(const std::atomic<bool>& stop, std::atomic<long>& ops) {
    std::vector<bool> present(kChurned, false);
    for (long step = 0; !stop.load(std::memory_order_relaxed); ++step) {
      const int j = static_cast<int>(step % kChurned);
      const FileFacts& f = files_[kStable + j];
      if (present[j]) {
        std::remove(tree_.path(f.rel).c_str());
      } else {
        const std::string tmp = tree_.path(f.rel) + ".part";
        if (tree_.file(f.rel + ".part", f.content)) std::rename(tmp.c_str(), tree_.path(f.rel).c_str());
      }
      present[j] = !present[j];
      // Now and then a whole folder goes while the scanner may be inside it.
      if (step % 17 == 16) {
        library::test::removeTree(library::test::fsPath(tree_.path("Churn/Extra")));
        for (int k = 0; k < kChurned; k += 3) present[k] = false;
      }
      ops.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Checks one track of a listing against the file it names.
  const FileFacts* known(Findings& out, std::string_view id, std::string_view what) {
    const auto it = byID_.find(std::string(id));
    if (it == byID_.end()) {
      out.add(std::string(what) + ": unknown ID " + std::string(id));
      return nullptr;
    }
    return it->second;
  }

  void checkListing(Findings& out, const library::Library& lib, std::string_view query, bool stableOnly) {
    const api::NativeContext ctx{lib, "pass"};
    web::Reply reply;
    const std::string target = query.empty() ? "/api/tracks" : "/api/tracks?q=" + std::string(query);
    api::listTracks(ctx, reply, web::makeRequest("GET", target, {{"Host", "127.0.0.1:4535"}}));
    reply.drainSource();
    boost::system::error_code ec;
    const json::value doc = json::parse(reply.body, ec);
    if (ec || !doc.is_object() || !doc.as_object().contains("tracks")) return out.add("listing is not JSON: " + reply.body);
    std::set<std::string> stableSeen;
    for (const json::value& t : doc.at("tracks").as_array()) {
      const std::string id(t.at("id").as_string());
      if (!id.starts_with("library:")) return out.add("listing: bad id " + id);
      const FileFacts* f = known(out, id.substr(8), "listing");
      if (f == nullptr) return;
      const library::NameParts names = library::parseName(f->rel);
      if (t.at("title").as_string() != names.title || t.at("artist").as_string() != names.artist ||
          t.at("album").as_string() != names.album) {
        return out.add("listing: names of " + f->rel + " do not match");
      }
      if (t.at("stream").as_string() != "http://127.0.0.1:4535/api/stream/" + id.substr(8) + "?token=pass") {
        return out.add("listing: bad stream URL for " + f->rel);
      }
      if (stableOnly && !f->stable) return out.add("listing: search for stable listed " + f->rel);
      if (f->stable) stableSeen.insert(f->rel);
    }
    if (stableSeen.size() != kStable) out.add("listing: a stable file is missing");
  }

  void checkPing(Findings& out, const library::Library& lib) {
    const api::NativeContext ctx{lib, "pass"};
    web::Reply reply;
    api::ping(ctx, reply, web::makeRequest("GET", "/api/ping"));
    boost::system::error_code ec;
    const json::value doc = json::parse(reply.body, ec);
    if (ec || !doc.is_object()) return out.add("ping is not JSON: " + reply.body);
    const int64_t n = doc.at("tracks").to_number<int64_t>();
    if (n < kStable || n > kStable + kChurned) out.add("ping: impossible count " + std::to_string(n));
  }

  void checkSearch(Findings& out, const library::Library& lib, std::string_view query) {
    web::Reply reply;
    subsonic::subsonicSearch(lib, reply,
                             web::makeRequest("GET", "/rest/search3.view?f=json&query=" + std::string(query)));
    reply.drainSource();
    boost::system::error_code ec;
    const json::value doc = json::parse(reply.body, ec);
    if (ec) return out.add("search is not JSON: " + reply.body);
    const json::value& songs = doc.at("subsonic-response").at("searchResult3").at("song");
    if (songs.is_null()) {
      if (query.empty()) out.add("search: an empty query found nothing");
      return;
    }
    std::size_t stableSeen = 0;
    for (const json::value& s : songs.as_array()) {
      const std::string path(s.at("path").as_string());
      const FileFacts* f = known(out, s.at("id").as_string(), "search");
      if (f == nullptr) return;
      if (f->rel != path) return out.add("search: id and path of different files: " + path);
      if (s.at("title").as_string() != library::parseName(path).title || s.at("contentType").as_string() != f->mime) {
        return out.add("search: fields of " + path + " do not match");
      }
      if (f->stable) ++stableSeen;
    }
    if (query.empty() && stableSeen != kStable) out.add("search: a stable file is missing");
  }

  // Lists every song, of `atLeast` or more; the rest of the body after its first
  // piece is made only after `meanwhile` has run, from the snapshot the handler
  // took. Each song must carry the ID and title of its own path.
  void checkLongListing(Findings& out, const library::Library& lib, std::size_t atLeast,
                        const std::function<void()>& meanwhile) {
    web::Reply reply;
    subsonic::subsonicSearch(lib, reply, web::makeRequest("GET", "/rest/search3.view?f=json&query="));
    if (!reply.source) return out.add("long listing: made whole at once");
    meanwhile();
    reply.drainSource();
    boost::system::error_code ec;
    const json::value doc = json::parse(reply.body, ec);
    if (ec) return out.add("long listing is not JSON");
    const json::array& songs = doc.at("subsonic-response").at("searchResult3").at("song").as_array();
    if (songs.size() < atLeast) return out.add("long listing: only " + std::to_string(songs.size()) + " songs");
    std::size_t stableSeen = 0;
    for (const json::value& s : songs) {
      const std::string path(s.at("path").as_string());
      if (s.at("id").as_string() != library::trackID(path) || s.at("title").as_string() != library::parseName(path).title) {
        return out.add("long listing: fields of " + path + " do not match");
      }
      if (path.starts_with("Stable/")) ++stableSeen;
    }
    if (stableSeen != kStable) out.add("long listing: a stable file is missing");
  }

  // Streams one file, with or without ranges, and reads the reply's spans.
  void checkStream(Findings& out, const library::Library& lib, const FileFacts& f, int variant) {
    static const char* kRanges[] = {nullptr, "bytes=3-40", "bytes=0-0,100-,-7"};
    const char* range = kRanges[variant % 3];
    std::vector<std::pair<std::string, std::string>> headers;
    if (range != nullptr) headers.emplace_back("Range", range);
    const std::string id = library::trackID(f.rel);
    const web::Request req = web::makeRequest("GET", "/api/stream/" + id, headers);
    web::Reply reply;
    web::serveID(lib, reply, req, variant % 2 ? "library:" + id : id);
    if (reply.status == 404) {
      if (f.stable) out.add("stream: stable file not found: " + f.rel);
      return;
    }
    const int expected = range == nullptr ? 200 : 206;
    if (reply.status != expected || !reply.file) {
      return out.add("stream: status " + std::to_string(reply.status) + " for " + f.rel);
    }
    if (reply.file->fileSize != static_cast<int64_t>(f.content.size())) {
      return out.add("stream: size of " + f.rel + " is " + std::to_string(reply.file->fileSize));
    }
    if (!reply.file->multipart() && reply.headers.get("Content-Type") != f.mime) {
      return out.add("stream: media type of " + f.rel);
    }
    for (const web::Span& s : reply.file->spans) {
      std::string bytes(static_cast<std::size_t>(s.length), '\0');
      const std::optional<std::size_t> n = reply.file->file->readAt(s.first, bytes.data(), bytes.size());
      if (n != bytes.size() ||
          bytes != f.content.substr(static_cast<std::size_t>(s.first), bytes.size())) {
        return out.add("stream: bytes of " + f.rel + " differ");
      }
    }
  }

  TempTree tree_;
  std::vector<FileFacts> files_;
  std::map<std::string, const FileFacts*> byID_;
};

TEST_F(ConcurrencyTest, RepliesStayWholeWhileTheLibraryChanges) {
  library::Library lib(tree_.root());
  lib.scan();

  std::atomic<bool> stop{false};
  std::atomic<long> scans{0}, churns{0}, reads{0};
  std::atomic<int> readersLeft{kReaders};
  std::atomic<bool> scannerDone{false}, churnerDone{false};
  Findings findings;

  std::thread scanner([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      lib.scan();
      scans.fetch_add(1, std::memory_order_relaxed);
    }
    scannerDone = true;
  });
  std::thread churner([&] {
    churn(stop, churns);
    churnerDone = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (int round = 0; round < kReaderRounds && !stop.load(std::memory_order_relaxed) && findings.empty();
           ++round) {
        // The JSON accessors throw on a reply of the wrong shape.
        try {
          switch ((round + r) % 6) {
            case 0: checkListing(findings, lib, "", false); break;
            case 1: checkListing(findings, lib, "stable", true); break;
            case 2: checkPing(findings, lib); break;
            case 3: checkSearch(findings, lib, ""); break;
            case 4: checkSearch(findings, lib, "tune"); break;
            default: {
              const std::size_t pick = static_cast<std::size_t>(round * 7 + r) % files_.size();
              checkStream(findings, lib, files_[pick], round / 6 + r);
            }
          }
        } catch (const std::exception& e) {
          findings.add(std::string("reply of the wrong shape: ") + e.what());
        }
        reads.fetch_add(1, std::memory_order_relaxed);
      }
      readersLeft.fetch_sub(1);
    });
  }

  const auto deadline = std::chrono::steady_clock::now() + kRunTime;
  while (readersLeft.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  // A thread that does not stop is named, and the run ends, rather than the join
  // waiting for ever; the threads use this frame, so they cannot be left behind.
  const auto grace = std::chrono::steady_clock::now() + kStopGrace;
  while ((readersLeft.load() > 0 || !scannerDone.load() || !churnerDone.load()) &&
         std::chrono::steady_clock::now() < grace) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (readersLeft.load() > 0 || !scannerDone.load() || !churnerDone.load()) {
    std::fprintf(stderr, "FAILED: still running %lld s after the stop: %d readers%s%s\n",
                 static_cast<long long>(kStopGrace.count()), readersLeft.load(),
                 scannerDone.load() ? "" : ", the scanner", churnerDone.load() ? "" : ", the churner");
    std::fflush(stderr);
    std::_Exit(1);
  }
  for (auto& t : readers) t.join();
  scanner.join();
  churner.join();

  for (const std::string& f : findings.items()) ADD_FAILURE() << f;
  EXPECT_GT(scans.load(), 0);
  EXPECT_GT(churns.load(), 0);
  EXPECT_GT(reads.load(), 0);
  std::printf("concurrency: %ld reads, %ld scans, %ld file changes\n", reads.load(), scans.load(), churns.load());
}

// Rescans take the installed tracks over, so consecutive snapshots share stores.
// Here readers hold a snapshot for a while and search it (shared out in small
// pieces, so the pool's threads read the stores too), read its tracks and stream
// from it, then drop it, possibly as its last holder and so freeing stores that a
// newer snapshot still partly shares; meanwhile the scanner keeps installing
// snapshots made from the one before. A held snapshot must answer the same every
// time, and every track must carry its own file's names.
TEST_F(ConcurrencyTest, TracksSharedBetweenSnapshotsStayWhole) {
  // Enough unchanging files for a store that rescans keep while the churned files'
  // tracks are made and merged around it.
  for (int i = 0; i < 4200; ++i) {
    ASSERT_TRUE(tree_.file("Filler/" + std::to_string(i % 30) + "/F" + std::to_string(i) + ".mp3"));
  }
  library::Library lib(tree_.root());
  lib.scan();

  std::atomic<bool> stop{false};
  std::atomic<long> scans{0}, churns{0}, holds{0}, sharedScans{0};
  std::atomic<int> readersLeft{kReaders};
  Findings findings;

  std::thread scanner([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const auto before = lib.current();
      lib.scan();
      const auto after = lib.current();
      // A stable file's track from the store it had before counts as shared.
      for (const library::Track& t : after->tracks) {
        const library::Track* old = before->find(t.ID());
        if (old != nullptr && old->store() == t.store()) {
          sharedScans.fetch_add(1, std::memory_order_relaxed);
          break;
        }
      }
      scans.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::thread churner([&] { churn(stop, churns); });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (int round = 0; round < kReaderRounds / 10 && !stop.load(std::memory_order_relaxed) && findings.empty();
           ++round) {
        std::shared_ptr<const library::Snapshot> held = lib.current();
        const char* needles[] = {"tune", "stable", "s", "album/tune", "a"};
        std::vector<std::vector<uint32_t>> first;
        for (int pass = 0; pass < 4 && findings.empty(); ++pass) {
          for (size_t k = 0; k < std::size(needles); ++k) {
            const auto fields = (k + r) % 2 ? library::SearchFields::kSong : library::SearchFields::kTrack;
            std::vector<uint32_t> got = library::searchTracks(*held, needles[k], fields, 16);
            if (pass == 0) {
              first.push_back(std::move(got));
            } else if (got != first[k]) {
              findings.add(std::string("a held snapshot answered another way for ") + needles[k]);
            }
          }
          for (std::size_t i = static_cast<std::size_t>(pass); i < held->tracks.size(); i += 37) {
            const library::Track& t = held->tracks[i];
            if (library::trackID(t.Rel()) != t.ID() || t.Title() != library::parseName(t.Rel()).title) {
              findings.add("a held track does not carry its own names: " + std::string(t.Rel()));
            }
          }
          // Stream through the library as well: that takes whatever is installed now.
          const std::size_t pick = static_cast<std::size_t>(round + pass + r) % files_.size();
          checkStream(findings, lib, files_[pick], round + pass);
          if (pass % 2 == 1) checkSearch(findings, lib, "tune");
          // Every song, made while rescans install other snapshots.
          if (pass == 0 && r == 0) {
            checkLongListing(findings, lib, 4200 + kStable, [&] {
              const long seen = scans.load();
              const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
              while (scans.load() < seen + 2 && std::chrono::steady_clock::now() < until && !stop.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
            });
          }
        }
        held.reset();  // perhaps the last holder: its unshared stores go here
        holds.fetch_add(1, std::memory_order_relaxed);
      }
      readersLeft.fetch_sub(1);
    });
  }

  const auto deadline = std::chrono::steady_clock::now() + kRunTime;
  while (readersLeft.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  for (auto& t : readers) t.join();
  scanner.join();
  churner.join();

  for (const std::string& f : findings.items()) ADD_FAILURE() << f;
  EXPECT_GT(scans.load(), 0);
  EXPECT_GT(sharedScans.load(), 0) << "no rescan shared a store with the snapshot before it";
  EXPECT_GT(holds.load(), 0);
  std::printf("shared tracks: %ld holds, %ld scans (%ld sharing stores), %ld file changes\n", holds.load(),
              scans.load(), sharedScans.load(), churns.load());
}

// "Scan now" from many request threads while another thread rescans the way the
// periodic loop does: scans wait for one another, the requests that come while
// one is asked for or running are joined, and once the pass says it is done the
// file added before the requests is in the index and in the pass's table.
TEST_F(ConcurrencyTest, ScanRequestsFromManyThreadsAreJoined) {
  // The rescan and pass threads run for the rest of the process: the library and
  // the pass are never destroyed.
  auto* lib = new library::Library(tree_.root());
  lib->scan();
  lib->startRescanLoop();
  auto* pass = new media::MediaPass(*lib, 2);
  pass->start();
  const auto idle = [&] {
    const auto until = std::chrono::steady_clock::now() + kStopGrace;
    while (pass->scanning() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !pass->scanning();
  };
  ASSERT_TRUE(idle());

  ASSERT_TRUE(tree_.file("New/Arrived.mp3", "not audio, but a file"));
  const uint64_t before = lib->scanCount();
  std::atomic<int> periodic{0};
  std::thread scanner([&] {
    for (int i = 0; i < 3; ++i) {
      lib->scan();
      periodic.fetch_add(1);
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kReaders; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        pass->requestScan();
        (void)pass->scanning();
        (void)pass->passCount();
      }
    });
  }
  for (auto& t : callers) t.join();
  scanner.join();
  ASSERT_TRUE(idle());

  // The other thread's scans serve the requests that come before they start.
  const uint64_t asked = lib->scanCount() - before - static_cast<uint64_t>(periodic.load());
  EXPECT_LE(asked, 2u);
  const library::Track* t = lib->current()->find(library::trackID("New/Arrived.mp3"));
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(pass->current()->find(t->Key()));
}

}  // namespace
}  // namespace lyravale::main
