// The route table: every API route behind the cross-origin and passcode wrappers,
// the root page behind the cross-origin wrapper only. Built once at start-up.
#pragma once

#include <string>

#include "pc-library/library/index.h"
#include "pc-library/web/router.h"

namespace lyravale::main {

// Builds the router. `lib` must outlive it.
web::Router buildRoutes(const library::Library& lib, const std::string& passcode, const std::string& companionOrigin);

}  // namespace lyravale::main
