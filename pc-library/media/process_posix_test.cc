#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "pc-library/media/process.h"

namespace lyravale::media {
namespace {

std::string readAll(Process& p) {
  std::string out;
  char buf[4096];
  while (auto n = p.read(buf, sizeof buf)) {
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(ProcessTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  Started s = startProcess("/usr/bin/printf", {"%s|", "-n", "a b", "$(echo no)", "; |", "'\"", "\xc3\xbc", ""});
  ASSERT_TRUE(s.process) << s.error;
  EXPECT_EQ(readAll(*s.process), "-n|a b|$(echo no)|; ||'\"|\xc3\xbc||");
}

TEST(ProcessTest, ChildHasOnlyItsThreeDescriptorsAndNullInput) {
  // ls lists its own descriptors: 0, 1, 2 and the one it reads the folder with.
  Started s = startProcess("/bin/ls", {"/proc/self/fd"});
  ASSERT_TRUE(s.process) << s.error;
  EXPECT_EQ(readAll(*s.process), "0\n1\n2\n3\n");
  Started cat = startProcess("/bin/cat", {});
  ASSERT_TRUE(cat.process) << cat.error;
  EXPECT_EQ(readAll(*cat.process), "");
  Started input = startProcess("/usr/bin/readlink", {"/proc/self/fd/0"});
  ASSERT_TRUE(input.process);
  EXPECT_EQ(readAll(*input.process), "/dev/null\n");
}

TEST(ProcessTest, StderrKeepsOnlyItsTailAndNeverBlocksTheProgram) {
  // 1 MiB to standard error, then a word on standard output.
  Started s = startProcess("/bin/sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2; printf '%s' tail >&2; echo out"});
  ASSERT_TRUE(s.process) << s.error;
  EXPECT_EQ(readAll(*s.process), "out\n");
  const std::string tail = s.process->stderrTail();
  EXPECT_EQ(tail.size(), kStderrTail);
  EXPECT_TRUE(tail.ends_with("eeetail"));
}

TEST(ProcessTest, KillEndsAWaitingReadPromptly) {
  Started s = startProcess("/bin/sleep", {"60"});
  ASSERT_TRUE(s.process) << s.error;
  const auto begin = std::chrono::steady_clock::now();
  s.process->kill();
  char buf[16];
  EXPECT_EQ(s.process->read(buf, sizeof buf), std::optional<std::size_t>(0));
  s.process->kill();  // again: nothing happens
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

TEST(ProcessTest, MissingProgramIsAnErrorValue) {
  Started s = startProcess("/nonexistent/ffmpeg", {"-version"});
  EXPECT_FALSE(s.process);
  EXPECT_NE(s.error.find("/nonexistent/ffmpeg"), std::string::npos) << s.error;
}

TEST(FindOnPathTest, FirstExecutableInAbsoluteFolders) {
  EXPECT_EQ(findOnPath("sh", "/nonexistent::relative:/bin:/usr/bin"), "/bin/sh");
  EXPECT_EQ(findOnPath("sh", "relative:"), "");
  EXPECT_EQ(findOnPath("../bin/sh", "/bin"), "");
  EXPECT_EQ(findOnPath("passwd", "/etc"), "");  // a file that is not executable
  EXPECT_TRUE(isProgram("/bin/sh"));
  EXPECT_FALSE(isProgram("/bin"));
}

}  // namespace
}  // namespace lyravale::media

namespace lyravale::media {
namespace {

TEST(ProcessTest, PipedInputGoesBothWaysAndKillEndsIt) {
  ProcessOptions options;
  options.pipeInput = true;
  Started s = startProcessWith("/bin/cat", {}, options);
  ASSERT_TRUE(s.process) << s.error;
  // More than a pipe holds, so that the write waits for the program to read.
  const std::string sent(1 << 20, 'q');
  std::thread writer([&] { EXPECT_TRUE(s.process->write(sent.data(), sent.size())); });
  std::string got;
  char buffer[65536];
  while (got.size() < sent.size()) {
    const std::optional<std::size_t> n = s.process->read(buffer, sizeof buffer);
    ASSERT_TRUE(n && *n > 0);
    got.append(buffer, *n);
  }
  writer.join();
  EXPECT_TRUE(got == sent);
  const std::optional<std::size_t> resident = s.process->residentBytes();
  ASSERT_TRUE(resident.has_value());
  EXPECT_GT(*resident, 0u);
  s.process->kill();
  EXPECT_FALSE(s.process->residentBytes().has_value());
  EXPECT_FALSE(s.process->write("x", 1));
}

TEST(ProcessTest, CurrentProgramIsThisTest) {
  const std::string self = currentProgram();
  EXPECT_TRUE(self.ends_with("/media_test")) << self;
  EXPECT_TRUE(isProgram(self));
}

}  // namespace
}  // namespace lyravale::media
