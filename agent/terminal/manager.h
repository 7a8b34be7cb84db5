// The terminal manager: interactive shells on pseudo-terminals named by client-chosen ids, each
// with a bounded history and coalesced output events. Sessions live as long as the agent,
// whatever the clients do; what a shell holds of the system (its terminal, descriptors and
// threads) is released when it ends. Every public member may be called from any thread; events
// are delivered on the manager's own threads (one reader and one waiter per running shell) or on
// the caller's, never with the manager's lock held, and in order for each terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "protocol/terminal_records.h"

namespace wendloft::terminal {

inline constexpr std::string_view kDefaultTerminalId = "term-1";
inline constexpr int kDefaultCols = 100;
inline constexpr int kDefaultRows = 28;
inline constexpr int kMinCols = 20, kMaxCols = 240;
inline constexpr int kMinRows = 8, kMaxRows = 80;
inline constexpr std::string_view kClearSequence = "\x1b[H\x1b[2J";
inline constexpr std::string_view kTerminalType = "TERM=xterm-256color";

struct Options {
  std::size_t readChunk = 8192;
  std::chrono::milliseconds flushDelay{30};
  std::size_t flushThreshold = 32000;
  std::size_t historyCap = 256000;
  // How long an input may wait for a shell that does not read its terminal.
  std::chrono::milliseconds inputPatience{10000};
};

// The terminal id a request names: trimmed, "term-1" when empty.
std::string terminalIdOrDefault(std::string_view id);
// Sizes for a new terminal: 0 or less gives the default, others are clamped to the range.
int clampOpenCols(std::int64_t cols);
int clampOpenRows(std::int64_t rows);
// Sizes for a resize: 0 or less keeps `current`, others are clamped to the range.
int clampResizeCols(std::int64_t cols, int current);
int clampResizeRows(std::int64_t rows, int current);
// SHELL when it is not blank, else /bin/zsh, else (on hosts without zsh) /bin/sh.
std::string defaultShell();

class Manager {
 public:
  using EventSink = std::function<void(const protocol::TerminalSnapshot&)>;

  explicit Manager(EventSink onEvent, Options options = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Kills every shell and waits for the manager's threads; no events are sent any more.
  ~Manager();

  // Each returns the snapshot the operation answers with or throws (std::runtime_error with
  // "terminal not found" / "terminal is not running", std::system_error from the system).
  protocol::TerminalSnapshot open(const std::string& cwd, std::string_view terminalId,
                                  std::int64_t cols, std::int64_t rows, std::string_view shell);
  protocol::TerminalSnapshot input(std::string_view terminalId, std::string_view data);
  protocol::TerminalSnapshot resize(std::string_view terminalId, std::int64_t cols,
                                    std::int64_t rows);
  protocol::TerminalSnapshot close(std::string_view terminalId);
  protocol::TerminalSnapshot clear(std::string_view terminalId);
  protocol::TerminalSnapshot snapshot(std::string_view terminalId);
  protocol::TerminalListResponse list();

 private:
  struct Session;
  using Lock = MutexLock;

  std::shared_ptr<Session> findLocked(const std::string& id) WL_REQUIRES(mu_);
  protocol::TerminalSnapshot fullLocked(const Session& s) WL_REQUIRES(mu_);
  protocol::TerminalSnapshot lightLocked(const Session& s) WL_REQUIRES(mu_);
  // Sends whatever output is waiting (or an event at all when the session is marked dirty).
  void flushPendingLocked(Session& s, bool final) WL_REQUIRES(mu_);
  // Sends the event in the session's order. Both step out of mu_ while the event goes out (a
  // client's callback may take its own locks or be slow) and return with it held again.
  void emitLocked(Session& s, const protocol::TerminalSnapshot& snapshot) WL_REQUIRES(mu_);
  void readLoop(std::shared_ptr<Session> s);
  void waitLoop(std::shared_ptr<Session> s);
  void startThread(std::function<void()> body);

  // Constant after construction.
  const EventSink onEvent_;
  const Options options_;

  Mutex mu_;
  CondVar changed_;  // a reader or waiter of some session has finished
  std::map<std::string, std::shared_ptr<Session>> terms_ WL_GUARDED_BY(mu_);
  bool stopping_ WL_GUARDED_BY(mu_) = false;

  // The reader and waiter threads run detached, so an ended shell's threads are gone with it;
  // the destructor waits for this count to reach zero.
  Mutex workersMu_;
  CondVar workersDone_;
  std::size_t runningWorkers_ WL_GUARDED_BY(workersMu_) = 0;
};

}  // namespace wendloft::terminal
