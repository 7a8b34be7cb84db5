// Language-server starts and ends with short time limits, against the scripted stand-in server
// (tests/e2e/fake_lsp.py) started through a wrapper that sets how it behaves: a start that never
// finishes is ended at its limit and tried again later, a slow start holds up no other language,
// a crashed server is replaced, and the manager's end ends every server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "intel/fallback.h"
#include "lsp/manager.h"
#include "test_support.h"

namespace wendloft::lsp {
namespace {

using namespace std::chrono_literals;

// True while the process exists and is not a zombie.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class LspManagerTest : public ::testing::Test {
 protected:
  // A program named `name` that runs the stand-in with FAKE_LSP_INIT=`init`.
  void addServer(const std::string& name, const std::string& init) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nFAKE_LSP_INIT='" << init << "' FAKE_LSP_PIDS='" << pidsDir()
                        << "' exec /usr/bin/python3 " << WENDLOFT_FAKE_LSP << "\n";
    ::chmod(path.c_str(), 0755);
  }

  std::string pidsDir() {
    const std::string pids = dir_.path() + "/pids";
    ::mkdir(pids.c_str(), 0700);
    return pids;
  }

  // The servers started so far, from the files the stand-in leaves.
  std::vector<pid_t> startedPids() {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator(pidsDir())) {
      std::ifstream in(entry.path());
      pid_t pid = 0;
      if (in >> pid) pids.push_back(pid);
    }
    return pids;
  }

  ManagerOptions options(std::chrono::milliseconds startLimit = 10s,
                         std::chrono::milliseconds requestTimeout = 1500ms) {
    ManagerOptions o;
    o.lookup = [dir = dir_.path()](std::string_view name) -> std::optional<std::string> {
      const std::string path = dir + "/" + std::string(name);
      if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
      return path;
    };
    o.requestTimeout = requestTimeout;
    o.fallbackDiagnostics = intel::diagnostics;
    o.fallbackCompletions = intel::completions;
    o.startLimit = startLimit;
    return o;
  }

  protocol::LSPPositionRequest hoverRequest(const std::string& language) {
    protocol::LSPPositionRequest r;
    r.language = language;
    r.text = "text\n";
    r.line = 1;
    r.column = 1;
    return r;
  }

  DocumentPlace place(const std::string& file) { return {dir_.path(), dir_.path() + "/" + file}; }

  // The hover answer once the server has started.
  std::string hoverWhenReady(Manager& m, const std::string& language) {
    for (int attempt = 0;; ++attempt) {
      try {
        return m.hover(place("a.txt"), hoverRequest(language)).contents;
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()).find("still starting") == std::string::npos || attempt > 100)
          throw;
      }
    }
  }

  testing::TempDir dir_;
};

TEST_F(LspManagerTest, StartThatNeverFinishesIsEndedAtItsLimitAndTriedAgain) {
  addServer("gopls", "never");
  Manager m(options(600ms, 100ms));
  try {
    m.hover(place("a.go"), hoverRequest("go"));
    ADD_FAILURE() << "a server that never starts answered";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "gopls is still starting");
  }
  ASSERT_TRUE(eventually([&] { return startedPids().size() == 1; }));
  const pid_t first = startedPids()[0];
  ASSERT_TRUE(eventually([&] { return !running(first); }));

  // Nothing was kept: the next request starts a new server.
  EXPECT_THROW(m.hover(place("a.go"), hoverRequest("go")), std::runtime_error);
  ASSERT_TRUE(eventually([&] { return startedPids().size() == 2; }));
}

TEST_F(LspManagerTest, SlowStartHoldsUpNoOtherLanguage) {
  addServer("gopls", "slow:30");
  addServer("rust-analyzer", "");
  Manager m(options());
  EXPECT_THROW(m.hover(place("a.go"), hoverRequest("go")), std::runtime_error);
  EXPECT_EQ(hoverWhenReady(m, "rust"), "hover at 0:0");
  // Diagnostics and completions of the starting one fall back, naming why.
  protocol::DiagnosticsRequest d;
  d.language = "go";
  d.text = "f(\n";
  const auto listed = m.diagnostics(place("a.go"), d).diagnostics;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].message, "File has unclosed brackets");
  EXPECT_EQ(listed[0].source, "Wendloft fallback");
}

TEST_F(LspManagerTest, CrashedServerIsReplacedOnTheNextRequest) {
  addServer("gopls", "");
  Manager m(options());
  EXPECT_EQ(hoverWhenReady(m, "go"), "hover at 0:0");
  const auto first = m.serverPidsForTest();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !running(first[0]); }));
  EXPECT_EQ(hoverWhenReady(m, "go"), "hover at 0:0");
  const auto second = m.serverPidsForTest();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
}

TEST_F(LspManagerTest, EndOfTheManagerEndsRunningAndStartingServers) {
  addServer("gopls", "");
  addServer("rust-analyzer", "never");
  std::vector<pid_t> pids;
  {
    Manager m(options(60s));
    hoverWhenReady(m, "go");
    EXPECT_THROW(m.hover(place("a.rs"), hoverRequest("rust")), std::runtime_error);
    pids = m.serverPidsForTest();
    ASSERT_EQ(pids.size(), 2u);
    for (pid_t pid : pids) EXPECT_TRUE(running(pid));
  }
  // The destructor has returned well before the 60 s start limit, and nothing is left.
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return !running(pid); }));
}

}  // namespace
}  // namespace wendloft::lsp
