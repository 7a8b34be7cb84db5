// Child processes: output capture, input, exit statuses, time limit and missing programs.
#include <gtest/gtest.h>

#include <optional>
#include <system_error>

#include "platform/process.h"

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

}  // namespace
}  // namespace wendloft::platform
