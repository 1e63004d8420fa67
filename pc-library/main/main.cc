// The program's entry: resolve the settings, prepare the library folder, build the
// first index, start the rescan, then serve until the server fails.
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pc-library/library/index.h"
#include "pc-library/main/log.h"
#include "pc-library/media/helper.h"
#include "pc-library/media/pass.h"
#include "pc-library/media/process.h"
#include "pc-library/main/platform.h"
#include "pc-library/main/routes.h"
#include "pc-library/main/settings.h"
#include "pc-library/main/setup.h"
#include "pc-library/store/store.h"
#include "pc-library/web/gate.h"
#include "pc-library/web/server.h"

namespace m = lyravale::main;

int main(int argc, char** argv) {
  const std::vector<std::string> args = m::commandLine(argc, argv);
  // The same program started by the server as its media helper: no settings,
  // no log, only requests in and replies out.
  if (args.size() >= 2 && args[1] == lyravale::media::kHelperRole) return lyravale::media::helperMain(args);
  const m::EnvLookup env = m::systemEnvironment();
  // The Windows installer's helper steps (setup.h); never a server.
  if (args.size() > 1 && args[1] == m::kSetupFlag) return m::runSetup(args, env);

  auto resolved = m::resolveSettings(args, env);
  if (auto* failure = std::get_if<m::Failure>(&resolved)) m::exitWith(*failure);
  const m::Settings settings = std::get<m::Settings>(std::move(resolved));

  // The companion player's origin can be moved for testing; it is read once, here.
  std::string companionOrigin(lyravale::web::kCompanionOrigin);
  if (auto value = env("LYRAVALE_COMPANION_ORIGIN"); value && !value->empty()) companionOrigin = *value;

  if (auto status = m::createLibraryFolder(settings.musicDir); !status.ok()) m::logFatal(*status.error);

  // The compatible mode keeps what users do in their apps in the data folder;
  // strict mode creates and opens nothing there.
  const bool compatible = settings.subsonic == m::kSubsonicCompatible;
  std::unique_ptr<lyravale::store::Store> store;
  if (compatible) {
    if (auto status = m::checkDataFolder(settings.dataDir, settings.musicDir); !status.ok()) m::logFatal(*status.error);
    if (auto status = m::makeFolders(settings.dataDir); !status.ok()) {
      m::logFatal("mkdir " + settings.dataDir + ": " + *status.error);
    }
    auto opened = lyravale::store::Store::open(settings.dataDir);
    if (auto* why = std::get_if<std::string>(&opened)) m::logFatal(*why);
    store = std::move(std::get<std::unique_ptr<lyravale::store::Store>>(opened));
  }

  lyravale::library::Library library(settings.musicDir);
  library.scan();
  library.startRescanLoop();

  // The compatible mode reads what the files say about themselves in the
  // background; strict mode never opens a file but to stream it.
  std::unique_ptr<lyravale::media::MediaPass> media;
  if (compatible) {
    media = std::make_unique<lyravale::media::MediaPass>(library);
    // Tags and pictures are read by helper processes: this program again, in
    // its helper role.
    std::string self = lyravale::media::currentProgram();
    if (self.empty()) self = args.empty() ? std::string() : args[0];
    media->useHelper(lyravale::media::processHelper(std::move(self), media->threads(),
                                                    [](std::string_view line) { m::logLine(line); }));
  }
  // The compatible mode transcodes with the ffmpeg that the settings name, else
  // the one on PATH, looked for once, here. A name that is not a program means
  // none, said in one line before the start line.
  std::string ffmpeg;
  if (compatible) {
    if (!settings.ffmpeg.empty()) {
      if (lyravale::media::isProgram(settings.ffmpeg)) {
        ffmpeg = settings.ffmpeg;
      } else {
        m::logLine("ffmpeg \"" + settings.ffmpeg + "\" (" + std::string(m::kFfmpegVar) +
                   " or config member \"ffmpeg\") is not " + std::string(lyravale::media::programKind()) +
                   ": transcoding is off");
      }
    } else {
      ffmpeg = lyravale::media::findOnPath("ffmpeg", env("PATH").value_or(""));
    }
  }
  lyravale::web::Router router =
      m::buildRoutes(library, settings.passcode, companionOrigin, compatible, media.get(), ffmpeg, store.get());
  if (media) media->start();
  const std::size_t tracks = library.current()->tracks.size();
  m::logLine("Lyravale library on " + settings.listenAddr + " serving " + settings.musicDir + " (" +
             std::to_string(tracks) + " tracks)");
  if (store) m::logLine("Lyravale state kept in " + settings.dataDir);

  lyravale::web::raiseOpenFileLimit();
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::string error = lyravale::web::serve(
      settings.listenAddr, [&router](lyravale::web::Reply& r, const lyravale::web::Request& q) { router.dispatch(r, q); },
      threads);
  m::logFatal(error);
}
