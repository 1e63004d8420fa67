#include "pc-library/main/platform.h"

namespace lyravale::main {

bool waitForEnterBeforeExit(unsigned long processesOnConsole, bool stderrIsConsole) {
  // A shell or script shares the console (two or more processes), and a redirected
  // standard error keeps the line anyway; zero means no console or a failed query.
  return processesOnConsole == 1 && stderrIsConsole;
}

}  // namespace lyravale::main
