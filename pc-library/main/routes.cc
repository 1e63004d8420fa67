#include "pc-library/main/routes.h"

#include <memory>

#include "pc-library/api/native.h"
#include "pc-library/subsonic/compat.h"
#include "pc-library/subsonic/methods.h"
#include "pc-library/web/delivery.h"
#include "pc-library/web/gate.h"

namespace lyravale::main {

web::Router buildRoutes(const library::Library& lib, const std::string& passcode, const std::string& companionOrigin,
                        bool subsonicCompatible, media::MediaPass* pass, const std::string& ffmpeg,
                        store::Store* store) {
  auto ctx = std::make_shared<api::NativeContext>(api::NativeContext{lib, passcode});
  auto guarded = [&](web::Handler h) { return web::cors(web::auth(std::move(h), passcode), companionOrigin); };
  const library::Library* l = &lib;

  web::Router router;
  router.exact("/api/ping", guarded([ctx](web::Reply& r, const web::Request& q) { api::ping(*ctx, r, q); }));
  router.exact("/api/tracks", guarded([ctx](web::Reply& r, const web::Request& q) { api::listTracks(*ctx, r, q); }));
  router.exact("/api/random", guarded([ctx](web::Reply& r, const web::Request& q) { api::randomTracks(*ctx, r, q); }));
  router.subtree("/api/stream/", guarded([l](web::Reply& r, const web::Request& q) { web::stream(*l, r, q); }));
  if (subsonicCompatible) {
    // The whole "/rest/" subtree goes to the compatible dispatcher, which checks
    // the credentials itself and answers failures as envelopes. The router has
    // one subtree route, so the catch-all hands it on.
    web::Handler compat = subsonic::compatHandler(lib, passcode, pass, ffmpeg, store);
    router.catchAll(web::cors(
        [compat = std::move(compat)](web::Reply& r, const web::Request& q) {
          if (q.path.starts_with("/rest/")) {
            compat(r, q);
          } else {
            web::rootPage(r, q);
          }
        },
        companionOrigin));
    return router;
  }
  router.exact("/rest/ping.view", guarded(subsonic::subsonicPing));
  router.exact("/rest/getRandomSongs.view",
               guarded([l](web::Reply& r, const web::Request& q) { subsonic::subsonicRandom(*l, r, q); }));
  router.exact("/rest/search3.view",
               guarded([l](web::Reply& r, const web::Request& q) { subsonic::subsonicSearch(*l, r, q); }));
  router.exact("/rest/stream.view",
               guarded([l](web::Reply& r, const web::Request& q) { subsonic::subsonicStream(*l, r, q); }));
  router.exact("/rest/getIndexes.view", guarded(subsonic::subsonicIndexes));
  router.exact("/rest/getMusicFolders.view", guarded(subsonic::subsonicFolders));
  router.catchAll(web::cors(web::rootPage, companionOrigin));
  return router;
}

}  // namespace lyravale::main
