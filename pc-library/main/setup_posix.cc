// POSIX systems have no installer, so there are no installed copies to find.
#include "pc-library/main/setup.h"

namespace lyravale::main {

std::vector<unsigned long> runningCopiesIn(const std::string&) { return {}; }

bool endProcesses(const std::vector<unsigned long>& ids) { return ids.empty(); }

}  // namespace lyravale::main
