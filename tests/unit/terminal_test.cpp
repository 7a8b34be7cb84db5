// Terminal manager: size clamps, ids, the default shell, history and output coalescing as
// plain values, and real /bin/sh shells on pseudo-terminals.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/utf8.h"
#include "platform/exit_kill.h"
#include "terminal/manager.h"
#include "terminal/output_buffers.h"
#include "test_support.h"

namespace wendloft::terminal {
namespace {

using namespace std::chrono_literals;
using protocol::TerminalSnapshot;

TEST(TerminalSizes, ClampsTable) {
  struct Case {
    std::int64_t asked;
    int open;
    int resizedFrom50;
  };
  const Case cols[] = {{0, 100, 50},    {-5, 100, 50},   {1, 20, 20},
                       {19, 20, 20},    {20, 20, 20},    {120, 120, 120},
                       {240, 240, 240}, {241, 240, 240}, {1LL << 40, 240, 240}};
  for (const auto& c : cols) {
    EXPECT_EQ(clampOpenCols(c.asked), c.open) << c.asked;
    EXPECT_EQ(clampResizeCols(c.asked, 50), c.resizedFrom50) << c.asked;
  }
  const Case rows[] = {{0, 28, 50},  {-1, 28, 50}, {7, 8, 8},    {8, 8, 8},
                       {40, 40, 40}, {80, 80, 80}, {200, 80, 80}};
  for (const auto& c : rows) {
    EXPECT_EQ(clampOpenRows(c.asked), c.open) << c.asked;
    EXPECT_EQ(clampResizeRows(c.asked, 50), c.resizedFrom50) << c.asked;
  }
}

TEST(TerminalIds, TrimmedWithDefault) {
  EXPECT_EQ(terminalIdOrDefault(""), "term-1");
  EXPECT_EQ(terminalIdOrDefault(" \t "), "term-1");
  EXPECT_EQ(terminalIdOrDefault("  build "), "build");
}

TEST(TerminalShell, DefaultShell) {
  const std::string fallback = ::access("/bin/zsh", X_OK) == 0 ? "/bin/zsh" : "/bin/sh";
  {
    testing::ScopedEnv env("SHELL", "/usr/bin/fish ");
    EXPECT_EQ(defaultShell(), "/usr/bin/fish ");  // used unchanged
  }
  {
    testing::ScopedEnv env("SHELL", "  ");
    EXPECT_EQ(defaultShell(), fallback);
  }
  testing::ScopedEnv env("SHELL", std::nullopt);
  EXPECT_EQ(defaultShell(), fallback);
}

TEST(TerminalHistory, KeepsExactlyTheLastBytes) {
  struct Case {
    std::vector<std::string> appends;
    std::string expected;
  };
  const Case cases[] = {
      {{"abc"}, "abc"},
      {{"0123456789"}, "0123456789"},
      {{"0123456789", "ab"}, "23456789ab"},
      {{"0123456789abcdefghij"}, "abcdefghij"},
      {{"01234", "56789", "abcde", "fghij", "k"}, "bcdefghijk"},
  };
  for (const auto& c : cases) {
    History h(10);
    for (const auto& a : c.appends) h.append(a);
    EXPECT_EQ(h.view(), c.expected);
  }
  // A burst larger than the real cap, in read-sized pieces, of a pattern that shows any slip.
  std::string all;
  for (int i = 0; all.size() < 300'000; ++i) all += std::to_string(i) + ",";
  History h(256'000);
  for (std::size_t at = 0; at < all.size(); at += 8192)
    h.append(std::string_view(all).substr(at, 8192));
  EXPECT_EQ(h.view(), std::string_view(all).substr(all.size() - 256'000));
  h.clear();
  EXPECT_EQ(h.view(), "");
}

TEST(PendingOutput, DeadlineFromTheFirstByteAndThreshold) {
  const auto t0 = PendingOutput::Clock::time_point{} + 1h;
  PendingOutput p(30ms, 32'000);
  EXPECT_FALSE(p.deadline());
  EXPECT_FALSE(p.add("a", t0));
  EXPECT_FALSE(p.add("b", t0 + 20ms));  // later bytes do not push the deadline back
  EXPECT_EQ(p.deadline(), t0 + 30ms);
  EXPECT_FALSE(p.due(t0 + 29ms));
  EXPECT_TRUE(p.due(t0 + 30ms));
  EXPECT_EQ(p.take(false), "ab");
  EXPECT_FALSE(p.deadline());
  EXPECT_FALSE(p.hasData(true));

  EXPECT_FALSE(p.add(std::string(31'999, 'x'), t0 + 40ms));
  EXPECT_TRUE(p.add("y", t0 + 41ms));  // 32,000 waiting: send at once
  EXPECT_EQ(p.take(false).size(), 32'000u);
  p.add("z", t0 + 50ms);
  p.clear();
  EXPECT_FALSE(p.hasData(true));
  EXPECT_FALSE(p.deadline());
}

TEST(PendingOutput, CharacterSplitBetweenReadsIsCarriedOver) {
  const std::string texts[] = {
      "h\xC3\xA9llo",  // é, two bytes
      "\xE2\x82\xAC"
      "uro",  // €, three bytes
      "a\xF0\x9F\x98\x80"
      "b",                                     // 😀, four bytes
      "\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9",  // three characters back to back
  };
  const auto t0 = PendingOutput::Clock::time_point{} + 1h;
  for (const auto& text : texts) {
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      PendingOutput p(30ms, 32'000);
      p.add(text.substr(0, cut), t0);
      const std::string first = p.take(false);
      p.add(text.substr(cut), t0 + 1ms);
      const std::string second = p.take(false);
      EXPECT_TRUE(utf8::isValid(first)) << cut;
      EXPECT_TRUE(utf8::isValid(second)) << cut;
      EXPECT_EQ(first + second, text) << cut;
      EXPECT_FALSE(p.hasData(true));
    }
  }
  // Bytes that are not UTF-8 at all pass through untouched (the JSON writer repairs them), and
  // an unfinished character goes out when the output has ended.
  PendingOutput p(30ms, 32'000);
  p.add(
      "a\xFF"
      "b\xE2\x82",
      t0);
  EXPECT_EQ(p.take(false),
            "a\xFF"
            "b");
  EXPECT_TRUE(p.hasData(true));
  EXPECT_EQ(p.take(true), "\xE2\x82");
}

// Collects the manager's events; a predicate can hold back the delivery of some of them.
class Events {
 public:
  Manager::EventSink sink() {
    return [this](const TerminalSnapshot& s) {
      std::unique_lock lock(mu_);
      gate_.wait(lock, [&] { return !hold_ || !hold_(s); });
      events_.push_back(s);
      changed_.notify_all();
    };
  }
  void holdWhile(std::function<bool(const TerminalSnapshot&)> hold) {
    std::lock_guard lock(mu_);
    hold_ = std::move(hold);
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = nullptr;
    gate_.notify_all();
  }
  std::vector<TerminalSnapshot> all() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Everything the terminal sent as data, in order.
  std::string output(const std::string& id) {
    std::lock_guard lock(mu_);
    return outputLocked(id);
  }
  bool waitForOutput(const std::string& id, const std::string& needle) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 15s,
                             [&] { return outputLocked(id).find(needle) != std::string::npos; });
  }
  bool waitForStatus(const std::string& id, const std::string& status) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 15s, [&] {
      for (const auto& e : events_) {
        if (e.terminalId == id && e.status == status) return true;
      }
      return false;
    });
  }

 private:
  std::string outputLocked(const std::string& id) {
    std::string out;
    for (const auto& e : events_) {
      if (e.terminalId == id) out += e.data;
    }
    return out;
  }
  std::mutex mu_;
  std::condition_variable changed_, gate_;
  std::vector<TerminalSnapshot> events_;
  std::function<bool(const TerminalSnapshot&)> hold_;
};

class TerminalManagerTest : public ::testing::Test {
 protected:
  TerminalSnapshot openSh(const std::string& id, const std::string& cwd = "") {
    return manager_.open(cwd.empty() ? dir_.path() : cwd, id, 0, 0, "/bin/sh");
  }
  // Runs a command and waits for a marker that only its output (not its echo) contains.
  void run(const std::string& id, const std::string& command, const std::string& marker) {
    manager_.input(id, command + "; echo '<'done'>'\n");
    ASSERT_TRUE(events_.waitForOutput(id, marker)) << events_.output(id);
  }

  testing::TempDir dir_;
  Events events_;  // outlives the manager, whose threads deliver to it
  Manager manager_{events_.sink()};
};

TEST_F(TerminalManagerTest, EchoRoundTripAndEventShapes) {
  const TerminalSnapshot opened = openSh("t");
  EXPECT_EQ(opened.status, "running");
  EXPECT_EQ(opened.cwd, dir_.path());
  EXPECT_EQ(opened.cols, 100);
  EXPECT_EQ(opened.rows, 28);

  const TerminalSnapshot answer = manager_.input("t", "echo ab$((1+2))cd; pwd; echo $TERM\n");
  EXPECT_EQ(answer.status, "running");
  EXPECT_EQ(answer.history, "");  // light snapshot
  ASSERT_TRUE(events_.waitForOutput("t", "ab3cd"));
  ASSERT_TRUE(events_.waitForOutput("t", "xterm-256color\r\n"));
  EXPECT_NE(events_.output("t").find(dir_.path() + "\r\n"), std::string::npos);

  const auto events = events_.all();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().status, "running");  // the start event comes first, in full
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].history, "") << i;
    EXPECT_FALSE(events[i].data.empty()) << i;
  }
  EXPECT_NE(manager_.snapshot("t").history.find("ab3cd"), std::string::npos);
}

TEST_F(TerminalManagerTest, ResizeReachesTheShell) {
  openSh("t");
  const TerminalSnapshot r = manager_.resize("t", 0, 30);
  EXPECT_EQ(r.cols, 100);  // 0 keeps the width
  EXPECT_EQ(r.rows, 30);
  run("t", "stty size", "30 100\r\n<done>");
  const TerminalSnapshot clamped = manager_.resize("t", 10, 200);
  EXPECT_EQ(clamped.cols, 20);
  EXPECT_EQ(clamped.rows, 80);
  run("t", "stty size", "80 20\r\n<done>");
}

TEST_F(TerminalManagerTest, BurstLeavesExactlyTheLastBytesInHistory) {
  openSh("t");
  manager_.input("t", "seq 1 70000; exit\n");  // about 420,000 bytes with the terminal's CRs
  ASSERT_TRUE(events_.waitForStatus("t", "exited"));
  const std::string all = events_.output("t");
  ASSERT_GT(all.size(), 256'000u);
  EXPECT_NE(all.find("\r\n70000\r\n"), std::string::npos);
  const TerminalSnapshot snap = manager_.snapshot("t");
  EXPECT_EQ(snap.history.size(), 256'000u);
  EXPECT_EQ(snap.history, all.substr(all.size() - 256'000));
}

TEST_F(TerminalManagerTest, CharacterSplitAcrossWritesStaysWhole) {
  openSh("t");
  // The euro sign in two writes a moment apart: two reads, and two flushes.
  run("t", R"(printf 'x\342\202'; sleep 0.2; printf '\254y\n')", "x\xE2\x82\xACy");
  for (const auto& e : events_.all()) EXPECT_TRUE(utf8::isValid(e.data)) << e.data;
}

TEST_F(TerminalManagerTest, ClearEmptiesHistoryAndSendsTheClearSequence) {
  openSh("t");
  run("t", "echo before", "before\r\n<done>");
  const TerminalSnapshot cleared = manager_.clear("t");
  EXPECT_EQ(cleared.history, "");
  EXPECT_EQ(cleared.data, "\x1b[H\x1b[2J");
  EXPECT_EQ(events_.all().back().data, "\x1b[H\x1b[2J");
  EXPECT_EQ(manager_.snapshot("t").history.find("before"), std::string::npos);
}

TEST_F(TerminalManagerTest, ExitKeepsHistoryAndRefusesInput) {
  openSh("t");
  manager_.input("t", "echo bye; exit 3\n");
  ASSERT_TRUE(events_.waitForStatus("t", "exited"));
  const TerminalSnapshot last = events_.all().back();
  EXPECT_EQ(last.status, "exited");
  EXPECT_EQ(last.error, "exit status 3");
  EXPECT_NE(last.history.find("bye"), std::string::npos);
  EXPECT_NE(manager_.snapshot("t").history.find("bye"), std::string::npos);
  EXPECT_THROW(manager_.input("t", "echo again\n"), std::system_error);
  // Opening the id again starts a new shell, even on the same folder.
  EXPECT_EQ(openSh("t").status, "running");
  run("t", "echo new", "new\r\n<done>");
}

TEST_F(TerminalManagerTest, CloseKillsTheShell) {
  openSh("t");
  run("t", "echo hi", "hi\r\n<done>");
  const TerminalSnapshot closed = manager_.close("t");
  EXPECT_EQ(closed.status, "closed");
  EXPECT_NE(closed.history.find("hi"), std::string::npos);
  ASSERT_TRUE(events_.waitForStatus("t", "closed"));
  // The waiter's own event follows, still "closed", with how the shell ended.
  std::string error;
  for (int i = 0; i < 200 && error.empty(); ++i) {
    for (const auto& e : events_.all()) {
      if (e.status == "closed" && !e.error.empty()) error = e.error;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(error, "signal: killed");
  EXPECT_THROW(manager_.input("t", "echo\n"), std::system_error);
  EXPECT_EQ(manager_.snapshot("t").status, "closed");
  EXPECT_EQ(manager_.list().terminals.size(), 1u);
}

TEST_F(TerminalManagerTest, UnknownIdsAndStartFailures) {
  const auto message = [](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { manager_.input("nope", "x"); }), "terminal is not running");
  EXPECT_EQ(message([&] { manager_.resize("nope", 80, 24); }), "terminal not found");
  EXPECT_EQ(message([&] { manager_.close("nope"); }), "terminal not found");
  EXPECT_EQ(message([&] { manager_.clear("nope"); }), "terminal not found");
  const TerminalSnapshot idle = manager_.snapshot(" ");
  EXPECT_EQ(idle.terminalId, "term-1");
  EXPECT_EQ(idle.status, "idle");
  EXPECT_EQ(idle.cols, 100);
  EXPECT_EQ(idle.rows, 28);
  EXPECT_TRUE(manager_.list().terminals.empty());

  const std::string failure =
      message([&] { manager_.open(dir_.path(), "bad", 0, 0, "/nonexistent/shell"); });
  EXPECT_NE(failure.find("No such file"), std::string::npos) << failure;
  const auto events = events_.all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, "error");
  EXPECT_EQ(events[0].error, failure);
  EXPECT_EQ(manager_.snapshot("bad").status, "error");
  EXPECT_EQ(message([&] { manager_.input("bad", "x"); }), "terminal is not running");
  EXPECT_NE(message([&] { manager_.open(dir_ / "missing", "bad", 0, 0, "/bin/sh"); }), "no error");
}

TEST_F(TerminalManagerTest, ReopenKeepsARunningShellOnTheSameFolderOnly) {
  openSh("t");
  run("t", "KEPT=yes", "<done>");
  const TerminalSnapshot again = manager_.open(dir_.path(), "t", 120, 40, "/nonexistent/shell");
  EXPECT_EQ(again.status, "running");  // the shell argument is ignored
  EXPECT_EQ(again.cols, 120);
  EXPECT_NE(again.history.find("KEPT=yes"), std::string::npos);
  run("t", "echo kept-$KEPT", "kept-yes\r\n<done>");

  testing::TempDir other;
  const std::size_t before = events_.all().size();
  const TerminalSnapshot moved = openSh("t", other.path());
  EXPECT_EQ(moved.status, "running");
  EXPECT_EQ(moved.cwd, other.path());
  EXPECT_EQ(moved.history, "");
  // The old shell's end is reported before the new one's start.
  std::vector<std::string> order;
  const auto events = events_.all();
  for (std::size_t i = before; i < events.size(); ++i) {
    order.push_back(events[i].status + "@" + (events[i].cwd == other.path() ? "new" : "old"));
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "running@new");
  EXPECT_NE(std::find(order.begin(), order.end(), "closed@old"), order.end());
  run("t", "pwd", other.path() + "\r\n<done>");
}

TEST_F(TerminalManagerTest, AnEndedTerminalHoldsNothingOfTheSystem) {
  // Every way a terminal ends; the last leaves a job behind that keeps the terminal open.
  struct Case {
    std::string name;
    std::string input;  // empty: closed by the client
    std::string status;
    int terminals;
  };
  const Case cases[] = {
      {"closed", "", "closed", 10},
      {"exited", "exit\n", "exited", 10},
      // The job outlives the wait below: only the shell's end may release the terminal.
      {"exited leaving a job", "sleep 8 & exit\n", "exited", 4},
  };
  // The orphan watcher's socket stays open for the life of the process; it is opened before
  // the count, as the agent does at start-up.
  platform::startOrphanWatcher();
  const std::size_t descriptors = testing::openDescriptors();
  const std::size_t threads = testing::runningThreads();
  // Threads of earlier tests may still be ending when the count is taken: fewer afterwards is
  // fine, more is a terminal holding on to one.
  const auto settled = [&] {
    return testing::openDescriptors() == descriptors && testing::runningThreads() <= threads;
  };
  for (const auto& c : cases) {
    for (int i = 0; i < c.terminals; ++i) {
      const std::string id = c.name + "-" + std::to_string(i);
      openSh(id);
      if (c.input.empty()) {
        manager_.close(id);
      } else {
        manager_.input(id, c.input);
      }
      ASSERT_TRUE(events_.waitForStatus(id, c.status)) << id;
    }
    EXPECT_TRUE(testing::waitFor(settled, 5s))
        << c.name << ": " << testing::openDescriptors() << " descriptors (" << descriptors
        << " before), " << testing::runningThreads() << " threads (" << threads << " before)";
  }
  // Ended terminals stay listed.
  EXPECT_EQ(manager_.list().terminals.size(), 24u);
}

TEST_F(TerminalManagerTest, StalledDeliveryOfOneTerminalHoldsUpNoOther) {
  openSh("flood");
  openSh("quiet");
  events_.holdWhile(
      [](const TerminalSnapshot& s) { return s.terminalId == "flood" && !s.data.empty(); });
  manager_.input("flood", "yes\n");
  run("quiet", "echo alive", "alive\r\n<done>");
  EXPECT_EQ(manager_.list().terminals.size(), 2u);
  events_.release();
  manager_.close("flood");
  ASSERT_TRUE(events_.waitForStatus("flood", "closed"));
}

}  // namespace
}  // namespace wendloft::terminal
