// The program's entry: resolve the settings, prepare the library folder, build the
// first index, start the rescan, then serve until the server fails.
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pc-library/library/index.h"
#include "pc-library/main/log.h"
#include "pc-library/main/platform.h"
#include "pc-library/main/routes.h"
#include "pc-library/main/settings.h"
#include "pc-library/web/gate.h"
#include "pc-library/web/server.h"

namespace m = lyravale::main;

int main(int argc, char** argv) {
  const std::vector<std::string> args = m::commandLine(argc, argv);
  const m::EnvLookup env = m::systemEnvironment();

  auto resolved = m::resolveSettings(args, env);
  if (auto* failure = std::get_if<m::Failure>(&resolved)) m::exitWith(*failure);
  const m::Settings settings = std::get<m::Settings>(std::move(resolved));

  // The companion player's origin can be moved for testing; it is read once, here.
  std::string companionOrigin(lyravale::web::kCompanionOrigin);
  if (auto value = env("LYRAVALE_COMPANION_ORIGIN"); value && !value->empty()) companionOrigin = *value;

  if (auto status = m::createLibraryFolder(settings.musicDir); !status.ok()) m::logFatal(*status.error);

  lyravale::library::Library library(settings.musicDir);
  library.scan();
  library.startRescanLoop();

  lyravale::web::Router router = m::buildRoutes(library, settings.passcode, companionOrigin,
                                                     settings.subsonic == m::kSubsonicCompatible);
  const std::size_t tracks = library.current()->tracks.size();
  m::logLine("Lyravale library on " + settings.listenAddr + " serving " + settings.musicDir + " (" +
             std::to_string(tracks) + " tracks)");

  lyravale::web::raiseOpenFileLimit();
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::string error = lyravale::web::serve(
      settings.listenAddr, [&router](lyravale::web::Reply& r, const lyravale::web::Request& q) { router.dispatch(r, q); },
      threads);
  m::logFatal(error);
}
