// The route table: every API route behind the cross-origin and passcode wrappers,
// the root page behind the cross-origin wrapper only. Built once at start-up.
#pragma once

#include <string>

#include "pc-library/library/index.h"
#include "pc-library/media/pass.h"
#include "pc-library/store/store.h"
#include "pc-library/web/router.h"

namespace lyravale::main {

// Builds the router. `lib` must outlive it. With `subsonicCompatible` the
// Subsonic subtree "/rest/" is answered by the compatible dispatcher instead of
// the strict routes.
// `pass`, when given, is the media pass whose findings the compatible mode shows;
// it must not have been started yet. `ffmpeg`, when not empty, is the program the
// compatible mode transcodes with. `store`, when given, keeps what the users of
// the compatible mode do; it must outlive the router.
web::Router buildRoutes(const library::Library& lib, const std::string& passcode, const std::string& companionOrigin,
                        bool subsonicCompatible = false, media::MediaPass* pass = nullptr,
                        const std::string& ffmpeg = {}, store::Store* store = nullptr);

}  // namespace lyravale::main
