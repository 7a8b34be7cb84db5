// Long-lived children: lines and raw bytes from the reader, over-long lines, exit texts, writes
// with a deadline, stops with and without a grace, output held open by what a child left
// behind, and everything released once the child has ended.
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.h"
#include "platform/exit_kill.h"
#include "test_support.h"

namespace wendloft::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ProcessOptions shell(const std::string& script, bool pipeStdin = false) {
  ProcessOptions o;
  o.argv = {"sh", "-c", script};
  o.pipeStdin = pipeStdin;
  return o;
}

// What the reader handed out, collected for the test's thread.
class Seen {
 public:
  void watch(Child& child, ChildWatch w = {}) {
    w.name = "test child";
    if (!w.out.onData) w.out.onData = [this](std::string_view l) { add(out_, l); };
    if (!w.err.onData) w.err.onData = [this](std::string_view l) { add(err_, l); };
    w.out.onLineDropped = [this] { add(out_, "<dropped>"); };
    w.onEnd = [this](const ChildEnd& end) {
      std::lock_guard lock(mu_);
      end_ = end;
      cv_.notify_all();
    };
    child.startReader(std::move(w));
  }
  ChildEnd waitForEnd(std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, limit, [&] { return end_.has_value(); }));
    return end_.value_or(ChildEnd{});
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return end_.has_value();
  }
  std::vector<std::string> out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::vector<std::string> err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void add(std::vector<std::string>& to, std::string_view item) {
    std::lock_guard lock(mu_);
    to.emplace_back(item);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_, err_;
  std::optional<ChildEnd> end_;
};

TEST(ChildExit, TextsOfEveryKindOfEnd) {
  struct Case {
    std::string script;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"exit 137", "exit status 137"},  // a high exit code is no signal
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    Seen seen;  // outlives the child, whose reader reports to it
    auto child = Child::spawn(shell(c.script));
    seen.watch(*child);
    const ChildEnd end = seen.waitForEnd();
    EXPECT_EQ(end.status.text(), c.text) << c.script;
    EXPECT_EQ(end.status.ok(), c.text.empty()) << c.script;
    EXPECT_FALSE(end.stopped);
    EXPECT_EQ(end.readError, "");
  }
}

TEST(ChildOutput, LinesBytesAndOverLongLines) {
  // Standard output as lines with a limit of 8 bytes; standard error as raw bytes.
  Seen seen;
  std::string errBytes;
  auto child = Child::spawn(shell(
      "printf 'one\\n12345678\\n123456789\\n\\ntwo'; printf 'e1\\ne2' >&2; sleep 0.1; "
      "printf '\\nthree\\nno end'"));
  ChildWatch w;
  w.out.maxLine = 8;
  w.out.readSize = 4;  // lines cut across reads
  w.err.lines = false;
  w.err.onData = [&](std::string_view bytes) { errBytes.append(bytes); };
  seen.watch(*child, std::move(w));
  seen.waitForEnd();
  // The over-long line is dropped whole and reported; the line without a line feed comes last.
  EXPECT_EQ(seen.out(), (std::vector<std::string>{"one", "12345678", "<dropped>", "", "two",
                                                  "three", "no end"}));
  EXPECT_EQ(errBytes, "e1\ne2");
}

TEST(ChildOutput, AThrowingHandlerDoesNotStopTheReader) {
  std::vector<std::string> lines;
  Seen seen;
  auto child = Child::spawn(shell("echo a; echo b"));
  ChildWatch w;
  w.out.onData = [&](std::string_view line) {
    lines.emplace_back(line);
    throw std::runtime_error("handler failed");
  };
  seen.watch(*child, std::move(w));
  EXPECT_TRUE(seen.waitForEnd().status.ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}

TEST(ChildInput, WritesWithADeadline) {
  // `cat` echoes what it is given.
  Seen seen;
  auto child = Child::spawn(shell("cat", true));
  seen.watch(*child);
  EXPECT_EQ(child->write("hello\n", Clock::now() + 5s), Child::WriteResult::kWritten);
  ASSERT_TRUE(testing::waitFor([&] { return seen.out().size() == 1; }));
  EXPECT_EQ(seen.out()[0], "hello");
  child->closeInput();  // cat ends with its input
  EXPECT_EQ(child->write("late\n", Clock::now() + 5s), Child::WriteResult::kInputClosed);
  EXPECT_TRUE(seen.waitForEnd().status.ok());

  // A child that never reads: a full pipe first times out with nothing sent, then a message
  // that only partly fits ends the child.
  Seen deafSeen;
  auto deaf = Child::spawn(shell("exec sleep 30", true));
  deafSeen.watch(*deaf);
  const std::string block(1 << 20, 'x');
  EXPECT_EQ(deaf->write(block, Clock::now() + 100ms), Child::WriteResult::kCutShort);
  EXPECT_FALSE(deaf->inputOpen());
  EXPECT_EQ(deafSeen.waitForEnd().status.text(), "signal: killed");

  Seen fullSeen;
  auto full = Child::spawn(shell("exec sleep 30", true));
  fullSeen.watch(*full);
  std::size_t sent = 0;
  while (full->write("y", Clock::now() + 50ms) == Child::WriteResult::kWritten) ++sent;
  EXPECT_GT(sent, 0u);
  EXPECT_TRUE(full->inputOpen());  // nothing of the last message went out: the child lives on
  EXPECT_FALSE(fullSeen.ended());
}

TEST(ChildStop, KillsAtOnceOrAfterTheGrace) {
  struct Case {
    std::string script;
    std::chrono::milliseconds grace;
    std::string text;
  };
  const Case cases[] = {
      {"exec sleep 30", 0ms, "signal: killed"},
      {"exec sleep 30", 3s, "signal: terminated"},
      // A child that ignores SIGTERM is killed once the grace has passed.
      {"trap '' TERM; echo ready; while :; do sleep 0.05; done", 300ms, "signal: killed"},
  };
  for (const auto& c : cases) {
    Seen seen;
    auto child = Child::spawn(shell(c.script));
    ChildWatch w;
    w.stopGrace = c.grace;
    seen.watch(*child, std::move(w));
    if (c.script.find("ready") != std::string::npos) {
      ASSERT_TRUE(testing::waitFor([&] { return !seen.out().empty(); }));
    }
    const auto began = Clock::now();
    child->stop();
    const ChildEnd end = seen.waitForEnd();
    EXPECT_EQ(end.status.text(), c.text) << c.script;
    EXPECT_TRUE(end.stopped) << c.script;
    EXPECT_LT(Clock::now() - began, c.grace + 2s) << c.script;
  }
}

TEST(ChildLifetime, OutputHeldOpenByWhatTheChildLeftIsAbandonedAfterTheDrain) {
  // The background sleep keeps standard output open after the shell has ended.
  for (const bool endGroup : {false, true}) {
    Seen seen;
    auto child = Child::spawn(shell("sleep 30 & echo $!; echo last"));
    ChildWatch w;
    w.drainAfterExit = 300ms;
    w.endGroupWithLeader = endGroup;
    seen.watch(*child, std::move(w));
    const auto began = Clock::now();
    const ChildEnd end = seen.waitForEnd();
    EXPECT_LT(Clock::now() - began, 3s);
    EXPECT_TRUE(end.status.ok());
    const auto out = seen.out();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], "last");
    const pid_t sleeper = std::stoi(out[0]);
    EXPECT_EQ(testing::waitFor([&] { return testing::processGone(sleeper); }, 1s), endGroup);
    if (!endGroup) ::kill(sleeper, SIGKILL);
  }
}

TEST(ChildLifetime, EverythingIsReleasedWhenTheChildEnds) {
  // The orphan watcher's socket stays open for the life of the process; it is opened before
  // the count, as the agent does at start-up.
  platform::startOrphanWatcher();
  const std::size_t descriptors = testing::openDescriptors();
  const std::size_t threads = testing::runningThreads();
  std::vector<Seen> seen(10);
  std::vector<std::unique_ptr<Child>> children;  // kept: the end alone must release all
  for (auto& s : seen) {
    children.push_back(Child::spawn(shell("read line; echo \"$line\" >&2", true)));
    s.watch(*children.back());
    children.back()->write("bye\n", Clock::now() + 5s);
    s.waitForEnd();
    children.back()->join();
  }
  EXPECT_EQ(testing::openDescriptors(), descriptors);
  EXPECT_EQ(testing::runningThreads(), threads);

  // A child that is never watched is ended by its owner.
  auto unwatched = Child::spawn(shell("exec sleep 30"));
  const pid_t pid = unwatched->pid();
  unwatched.reset();
  EXPECT_TRUE(testing::processGone(pid));
  EXPECT_EQ(testing::openDescriptors(), descriptors);
}

}  // namespace
}  // namespace wendloft::platform
