// Child processes: output capture, input, exit statuses, time limit, missing programs, and the
// descriptors a child is started with.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <system_error>

#include "platform/descriptor_limit.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "test_support.h"

namespace wendloft::platform {
namespace {

using namespace std::chrono_literals;

TEST(Process, RunsArgumentVectorWithoutAShell) {
  ProcessOptions o;
  o.argv = {"printf", "%s|%s", "a b", "$HOME;`x`"};
  const auto r = runProcess(o, {}, 5s);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "a b|$HOME;`x`");
}

TEST(Process, FeedsInputAndSeparatesStreams) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "cat; echo oops >&2; exit 3"};
  const std::string big(1 << 20, 'x');  // larger than a pipe buffer in both directions
  const auto r = runProcess(o, big, 10s);
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.out, big);
  EXPECT_EQ(r.err, "oops\n");
}

TEST(Process, EnvironmentAndWorkingFolder) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "pwd; echo \"$WL_ADDED-${HOME:-unset}\""};
  o.workingFolder = "/tmp";
  o.environment = {{"WL_ADDED", "yes"}, {"HOME", std::nullopt}};
  const auto r = runProcess(o, {}, 5s);
  EXPECT_EQ(r.out, "/tmp\nyes-unset\n");
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "sleep 30 & sleep 30"};
  const auto r = runProcess(o, {}, 200ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 128 + 9);
}

TEST(Process, OutputBeyondTheLimitIsDropped) {
  ProcessOptions o;
  o.argv = {"head", "-c", "100000", "/dev/zero"};
  const auto r = runProcess(o, {}, 5s, 1000);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.outTruncated);
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(Process, StartFailuresAreErrors) {
  ProcessOptions missing;
  missing.argv = {"wendloft-no-such-program"};
  EXPECT_THROW(Process::start(missing), std::system_error);
  ProcessOptions badFolder;
  badFolder.argv = {"true"};
  badFolder.workingFolder = "/no/such/folder";
  EXPECT_THROW(Process::start(badFolder), std::system_error);
}

TEST(Process, MovedFromObjectNoLongerOwnsTheChild) {
  ProcessOptions o;
  o.argv = {"sleep", "30"};
  std::optional<Process> first(Process::start(o));
  Process second = std::move(*first);
  first.reset();  // must not kill or reap the child
  EXPECT_FALSE(second.poll().has_value());
  second.kill();
  EXPECT_EQ(second.wait(), 128 + 9);
}

#if defined(__linux__)
// What a pty's program prints before its terminal ends.
std::string terminalOutput(const std::string& program) {
  PtyOptions o;
  o.program = program;
  const auto pty = Pty::start(o);
  std::string out;
  char buf[256];
  std::size_t got = 0;
  while (pty->read(buf, sizeof buf, got, 10s) == Pty::ReadResult::kData) out.append(buf, got);
  pty->waitForExit();
  pty->reap();
  return out;
}

// A descriptor the agent holds without close-on-exec (a library opened it so, or another thread
// opened it a moment before the spawn) reaches no child, whichever way the child starts.
TEST(ChildDescriptors, OnlyTheStandardThreeReachTheChild) {
  constexpr int kStray = 57;  // a number no shell takes for itself
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::dup2(devNull.get(), kStray), kStray);  // dup2 leaves close-on-exec off
  const UniqueFd stray(kStray);
  const std::string check =
      "if [ -e /proc/$$/fd/57 ]; then echo leaked; else echo clean; fi";
  testing::TempDir dir;
  const std::string script = dir / "check.sh";
  dir.write("check.sh", "#!/bin/sh\n" + check + "\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

  const std::vector<std::pair<std::string, std::function<std::string()>>> starts = {
      {"runProcess", [&] { return runProcess({.argv = {"sh", "-c", check}}, {}, 10s).out; }},
      {"pty", [&] { return terminalOutput(script); }},
  };
  for (const auto& [name, output] : starts) {
    EXPECT_NE(output().find("clean"), std::string::npos) << name;
  }
}

// The agent raises its own soft limit on descriptors for its connections; a child, whichever
// way it starts, gets the limit the agent was started with. In a process of its own: the raise
// changes the whole test binary.
TEST(ChildDescriptors, ChildrenGetTheLimitTheAgentStartedWith) {
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 256) GTEST_SKIP() << "hard limit " << limit.rlim_max << " leaves nothing to raise";
  testing::TempDir dir;
  const std::string script = dir / "limit.sh";
  dir.write("limit.sh", "#!/bin/sh\nulimit -n\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        limit.rlim_cur = 256;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
        const bool raised = raiseDescriptorLimit() > 256;
        // The limit reaches a spawned child just after it starts, before its input is written.
        const std::string spawned =
            runProcess({.argv = {"sh", "-c", "read go; ulimit -n"}}, "go\n", 10s).out;
        const std::string terminal = terminalOutput(script);
        std::fprintf(stderr, "raised %d, spawned '%s', terminal '%s'\n", raised, spawned.c_str(),
                     terminal.c_str());
        const bool both = spawned == "256\n" && terminal.find("256") != std::string::npos;
        std::_Exit(raised && both ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace wendloft::platform
