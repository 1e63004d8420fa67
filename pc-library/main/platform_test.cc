#include "pc-library/main/platform.h"

#include <gtest/gtest.h>

namespace lyravale::main {
namespace {

TEST(ConsoleHoldTest, WaitsOnlyWhenAloneOnTheConsoleAndWritingToIt) {
  const struct {
    unsigned long processes;
    bool stderrIsConsole;
    bool wait;
  } cases[] = {
      {1, true, true},    // started from Explorer: the console closes with the program
      {2, true, false},   // started from a shell, which keeps the console open
      {5, true, false},
      {1, false, false},  // standard error redirected: the line is kept anyway
      {2, false, false},
      {0, true, false},   // no console, or the count could not be read
      {0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.processes << " processes, console " << c.stderrIsConsole);
    EXPECT_EQ(waitForEnterBeforeExit(c.processes, c.stderrIsConsole), c.wait);
  }
}

}  // namespace
}  // namespace lyravale::main
