// The compatible Subsonic mode: one handler for the whole "/rest/" subtree that
// lets the common Subsonic players log in, browse and play. Every method answers
// as "/rest/NAME" and "/rest/NAME.view", by GET or by POST with a form body whose
// parameters follow those of the query string. Replies are envelopes with the
// OpenSubsonic attributes; failures are envelopes with status "failed" and an
// error child, always over HTTP 200, except getCoverArt (404 at once) and the
// audio of stream and download.
//
// Only built when the setting asks for it; the strict routes never reach it.
// A CompatApi is built once at start-up and then used from any number of threads:
// it keeps only the browse tables of the installed index (BrowseCache).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pc-library/library/index.h"
#include "pc-library/media/pass.h"
#include "pc-library/store/store.h"
#include "pc-library/subsonic/browse.h"
#include "pc-library/subsonic/state_methods.h"
#include "pc-library/subsonic/transcode.h"
#include "pc-library/web/http.h"

namespace lyravale::subsonic {

// The OpenSubsonic extensions that this server implements, each in version 1;
// with ffmpeg, also kTranscodeExtension (stream's timeOffset for transcodes).
inline constexpr std::string_view kExtensions[] = {"apiKeyAuthentication", "formPost", "songLyrics"};
// With a store, also these (what users do is kept).
inline constexpr std::string_view kStateExtensions[] = {"indexBasedQueue", "playbackReport"};
inline constexpr std::string_view kTranscodeExtension = "transcodeOffset";

class CompatApi {
 public:
  // `lib`, and `pass` when given, must outlive the object. With a pass, replies
  // carry what it read of the files; it must not have been started yet (the
  // object asks to hear of every table it publishes). `ffmpeg`, when not empty,
  // is the program that `stream` transcodes with. `store`, when given, keeps what
  // users do (stars, ratings, plays, playlists, queues); it must outlive the object.
  CompatApi(const library::Library& lib, std::string passcode, media::MediaPass* pass = nullptr,
            std::string ffmpeg = {}, store::Store* store = nullptr);

  // Answers one request whose decoded path begins with "/rest/". Never fails:
  // every failure becomes an error envelope.
  void handle(web::Reply& reply, const web::Request& req);

  // The artist and album tables of the installed index (built on first use).
  BrowseView browse() { return cache_.get(lib_, pass_); }
  const media::MediaPass* pass() const { return pass_; }
  // The pass to ask for a rescan at once (startScan), or nullptr.
  media::MediaPass* scanner() { return pass_; }

  // Scaled cover art kept for later requests, at most kCacheBytes in all.
  struct PictureCache;
  PictureCache& pictureCache() { return *pictures_; }

  Transcoder& transcoder() { return transcoder_; }
  UserState& userState() { return state_; }

 private:
  const library::Library& lib_;
  std::string passcode_;
  media::MediaPass* pass_;
  BrowseCache cache_;
  std::shared_ptr<PictureCache> pictures_;
  Transcoder transcoder_;
  UserState state_;
};

// Every method name the compatible dispatcher answers other than "not
// supported", in its tables' order: for checks that must follow the tables as
// methods are added.
std::vector<std::string_view> compatMethodNames();

// A handler for the "/rest/" subtree backed by one CompatApi.
web::Handler compatHandler(const library::Library& lib, std::string passcode, media::MediaPass* pass = nullptr,
                           std::string ffmpeg = {}, store::Store* store = nullptr);

}  // namespace lyravale::subsonic
