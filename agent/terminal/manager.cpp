#include "terminal/manager.h"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/strings.h"
#include "platform/pty.h"
#include "platform/system.h"
#include "terminal/output_buffers.h"

namespace wendloft::terminal {
namespace {

using Clock = PendingOutput::Clock;
using strings::trim;

// How long a replacing open waits for the old shell's last events, so that a client sees the
// old terminal closed before the new one starts.
constexpr std::chrono::seconds kReplaceWait{2};
// How long the waiter lets the reader drain the terminal after the shell has ended, so that
// the last output goes out before the "exited" snapshot.
constexpr std::chrono::milliseconds kDrainWait{500};

int clampTo(std::int64_t v, int lo, int hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return static_cast<int>(v);
}

[[noreturn]] void notFound() { throw std::runtime_error("terminal not found"); }

}  // namespace

std::string terminalIdOrDefault(std::string_view id) {
  const std::string_view t = trim(id);
  return std::string(t.empty() ? kDefaultTerminalId : t);
}

int clampOpenCols(std::int64_t cols) {
  return cols <= 0 ? kDefaultCols : clampTo(cols, kMinCols, kMaxCols);
}
int clampOpenRows(std::int64_t rows) {
  return rows <= 0 ? kDefaultRows : clampTo(rows, kMinRows, kMaxRows);
}
int clampResizeCols(std::int64_t cols, int current) {
  return cols <= 0 ? current : clampTo(cols, kMinCols, kMaxCols);
}
int clampResizeRows(std::int64_t rows, int current) {
  return rows <= 0 ? current : clampTo(rows, kMinRows, kMaxRows);
}

std::string defaultShell() {
  if (std::string shell = platform::env("SHELL"); !trim(shell).empty()) return shell;
  // zsh is the Mac's login shell; a host without it still gets a working terminal.
  if (::access("/bin/zsh", X_OK) == 0) return "/bin/zsh";
  return "/bin/sh";
}

struct Manager::Session {
  explicit Session(const Options& o)
      : history(o.historyCap), pending(o.flushDelay, o.flushThreshold) {}

  // All guarded by the manager's mu_.
  std::string id;
  std::string cwd;
  int cols = kDefaultCols;
  int rows = kDefaultRows;
  std::string status;
  History history;
  std::shared_ptr<platform::Pty> pty;
  std::string err;
  PendingOutput pending;
  bool pendingDirty = false;
  bool readerDone = true;
  bool ended = true;  // no waiter will send anything more for this session

  std::uint64_t nextTicket = 0;  // guarded by mu_

  // The session's events are delivered one at a time, in ticket order.
  Mutex emitMu;
  CondVar emitTurn;
  std::uint64_t servedTickets WL_GUARDED_BY(emitMu) = 0;
};

Manager::Manager(EventSink onEvent, Options options)
    : onEvent_(std::move(onEvent)), options_(options) {}

Manager::~Manager() {
  {
    Lock lock(mu_);
    stopping_ = true;
    for (auto& [id, s] : terms_) {
      if (!s->pty) continue;
      s->pty->hangUp();
      s->pty->kill(SIGKILL);
    }
  }
  MutexLock lock(workersMu_);
  workersDone_.wait(lock, [&]() WL_REQUIRES(workersMu_) { return runningWorkers_ == 0; });
}

std::shared_ptr<Manager::Session> Manager::findLocked(const std::string& id) {
  const auto it = terms_.find(id);
  return it == terms_.end() ? nullptr : it->second;
}

protocol::TerminalSnapshot Manager::lightLocked(const Session& s) {
  protocol::TerminalSnapshot snap;
  snap.terminalId = s.id;
  snap.status = s.status;
  snap.cwd = s.cwd;
  snap.cols = s.cols;
  snap.rows = s.rows;
  snap.error = s.err;
  return snap;
}

protocol::TerminalSnapshot Manager::fullLocked(const Session& s) {
  protocol::TerminalSnapshot snap = lightLocked(s);
  snap.history = std::string(s.history.view());
  return snap;
}

void Manager::emitLocked(Session& s, const protocol::TerminalSnapshot& snapshot) {
  const bool send = !stopping_ && onEvent_;
  // The ticket is drawn under the manager's lock, so events go out in the order they were
  // prepared; the wait for our turn and the delivery itself hold no lock at all.
  const std::uint64_t ticket = s.nextTicket++;
  mu_.unlock();
  {
    MutexLock order(s.emitMu);
    s.emitTurn.wait(order, [&]() WL_REQUIRES(s.emitMu) { return s.servedTickets == ticket; });
  }
  if (send) {
    try {
      onEvent_(snapshot);
    } catch (const std::exception& e) {
      log::line(std::string("terminal event not delivered: ") + e.what());
    }
  }
  {
    MutexLock order(s.emitMu);
    ++s.servedTickets;
  }
  s.emitTurn.notifyAll();
  mu_.lock();
}

void Manager::flushPendingLocked(Session& s, bool final) {
  std::string data = s.pending.take(final);
  if (data.empty() && !s.pendingDirty) return;
  s.pendingDirty = false;
  protocol::TerminalSnapshot snap = lightLocked(s);
  snap.data = std::move(data);
  emitLocked(s, snap);
}

protocol::TerminalSnapshot Manager::open(const std::string& cwd, std::string_view terminalId,
                                         std::int64_t cols, std::int64_t rows,
                                         std::string_view shell) {
  const std::string id = terminalIdOrDefault(terminalId);
  const int c = clampOpenCols(cols);
  const int r = clampOpenRows(rows);
  const std::string program = trim(shell).empty() ? defaultShell() : std::string(shell);

  Lock lock(mu_);
  if (auto old = findLocked(id)) {
    if (old->status == "running" && old->cwd == cwd) {
      old->cols = c;
      old->rows = r;
      protocol::TerminalSnapshot snap = fullLocked(*old);
      const auto pty = old->pty;
      lock.unlock();
      if (pty) pty->resize(static_cast<unsigned short>(c), static_cast<unsigned short>(r));
      return snap;
    }
    old->status = "closed";
    if (old->pty) {
      old->pty->hangUp();
      old->pty->kill(SIGKILL);
    }
    // Let the old shell's last events go out before the new terminal's.
    changed_.waitFor(lock, kReplaceWait, [&]() WL_REQUIRES(mu_) { return old->ended; });
  }
  auto s = std::make_shared<Session>(options_);
  s->id = id;
  s->cwd = cwd;
  s->cols = c;
  s->rows = r;
  s->status = "starting";
  terms_[id] = s;
  lock.unlock();

  std::shared_ptr<platform::Pty> pty;
  try {
    platform::PtyOptions po;
    po.program = program;
    po.workingFolder = cwd;
    po.environment = {std::string(kTerminalType)};
    po.cols = static_cast<unsigned short>(c);
    po.rows = static_cast<unsigned short>(r);
    pty = platform::Pty::start(po);
  } catch (const std::exception& e) {
    lock.lock();
    s->status = "error";
    s->err = e.what();
    emitLocked(*s, fullLocked(*s));
    throw;
  }

  lock.lock();
  s->pty = pty;
  if (s->status == "starting") {
    s->status = "running";
  } else {
    // Closed or replaced while starting: the new shell goes at once.
    pty->hangUp();
    pty->kill(SIGKILL);
  }
  s->readerDone = false;
  s->ended = false;
  const protocol::TerminalSnapshot snap = fullLocked(*s);
  emitLocked(*s, snap);
  lock.unlock();
  startThread([this, s] { readLoop(s); });
  startThread([this, s] { waitLoop(s); });
  return snap;
}

protocol::TerminalSnapshot Manager::input(std::string_view terminalId, std::string_view data) {
  Lock lock(mu_);
  const auto s = findLocked(terminalIdOrDefault(terminalId));
  if (!s || !s->pty) throw std::runtime_error("terminal is not running");
  protocol::TerminalSnapshot snap = lightLocked(*s);
  const auto pty = s->pty;
  lock.unlock();
  pty->write(data, options_.inputPatience);
  return snap;
}

protocol::TerminalSnapshot Manager::resize(std::string_view terminalId, std::int64_t cols,
                                           std::int64_t rows) {
  Lock lock(mu_);
  const auto s = findLocked(terminalIdOrDefault(terminalId));
  if (!s) notFound();
  s->cols = clampResizeCols(cols, s->cols);
  s->rows = clampResizeRows(rows, s->rows);
  protocol::TerminalSnapshot snap = lightLocked(*s);
  const auto pty = s->pty;
  lock.unlock();
  if (pty)
    pty->resize(static_cast<unsigned short>(snap.cols), static_cast<unsigned short>(snap.rows));
  return snap;
}

protocol::TerminalSnapshot Manager::close(std::string_view terminalId) {
  Lock lock(mu_);
  const auto s = findLocked(terminalIdOrDefault(terminalId));
  if (!s) notFound();
  s->status = "closed";
  if (s->pty) {
    s->pty->hangUp();
    s->pty->kill(SIGKILL);
  }
  flushPendingLocked(*s, true);
  protocol::TerminalSnapshot snap = fullLocked(*s);
  emitLocked(*s, snap);
  return snap;
}

protocol::TerminalSnapshot Manager::clear(std::string_view terminalId) {
  Lock lock(mu_);
  const auto s = findLocked(terminalIdOrDefault(terminalId));
  if (!s) notFound();
  s->history.clear();
  s->pending.clear();
  protocol::TerminalSnapshot snap = fullLocked(*s);
  snap.data = std::string(kClearSequence);
  emitLocked(*s, snap);
  return snap;
}

protocol::TerminalSnapshot Manager::snapshot(std::string_view terminalId) {
  const std::string id = terminalIdOrDefault(terminalId);
  Lock lock(mu_);
  const auto s = findLocked(id);
  if (!s) {
    protocol::TerminalSnapshot idle;
    idle.terminalId = id;
    idle.status = "idle";
    idle.cols = kDefaultCols;
    idle.rows = kDefaultRows;
    return idle;
  }
  flushPendingLocked(*s, false);
  return fullLocked(*s);
}

protocol::TerminalListResponse Manager::list() {
  Lock lock(mu_);
  protocol::TerminalListResponse out;
  out.terminals.reserve(terms_.size());
  for (const auto& [id, s] : terms_) out.terminals.push_back(fullLocked(*s));
  return out;
}

void Manager::readLoop(std::shared_ptr<Session> s) {
  Lock lock(mu_);
  const auto pty = s->pty;
  lock.unlock();
  std::string buf(options_.readChunk, '\0');
  for (;;) {
    std::optional<std::chrono::milliseconds> timeout;
    lock.lock();
    if (const auto deadline = s->pending.deadline()) {
      // Rounded up, so that the wake-up is never early and the loop never spins.
      timeout = std::max(std::chrono::milliseconds(0),
                         std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
    }
    lock.unlock();

    std::size_t got = 0;
    platform::Pty::ReadResult result;
    try {
      result = pty->read(buf.data(), buf.size(), got, timeout);
    } catch (const std::exception& e) {
      lock.lock();
      if (s->status == "running") s->err = e.what();
      s->pendingDirty = true;
      flushPendingLocked(*s, true);
      break;
    }
    lock.lock();
    if (result == platform::Pty::ReadResult::kData) {
      const std::string_view bytes(buf.data(), got);
      const auto now = Clock::now();
      s->history.append(bytes);
      if (s->pending.add(bytes, now) || s->pending.due(now)) flushPendingLocked(*s, false);
    } else if (result == platform::Pty::ReadResult::kTimeout) {
      if (s->pending.due(Clock::now())) flushPendingLocked(*s, false);
    } else {
      if (result == platform::Pty::ReadResult::kEnd) flushPendingLocked(*s, true);
      break;
    }
    lock.unlock();
  }
  // Lock held here. Nothing reads the terminal any more: closing it hangs up whatever still
  // has it open.
  s->readerDone = true;
  lock.unlock();
  pty->closeTerminal();
  changed_.notifyAll();
}

void Manager::waitLoop(std::shared_ptr<Session> s) {
  Lock lock(mu_);
  const auto pty = s->pty;
  lock.unlock();
  pty->waitForExit();
  lock.lock();
  changed_.waitFor(lock, kDrainWait, [&]() WL_REQUIRES(mu_) { return s->readerDone; });
  if (!s->readerDone) {
    // Something the shell started still holds the terminal open. The shell's end is the
    // terminal's end: the reader lets go, and with it the terminal and its descriptors.
    lock.unlock();
    pty->hangUp();
    lock.lock();
    changed_.waitFor(lock, kReplaceWait, [&]() WL_REQUIRES(mu_) { return s->readerDone; });
  }
  lock.unlock();
  const std::string why = pty->reap();
  lock.lock();
  if (s->status == "running" || s->status == "starting") s->status = "exited";
  if (!why.empty() && s->err.empty()) s->err = why;
  flushPendingLocked(*s, true);
  emitLocked(*s, fullLocked(*s));
  s->ended = true;
  lock.unlock();
  changed_.notifyAll();
}

void Manager::startThread(std::function<void()> body) {
  MutexLock lock(workersMu_);
  std::thread([this, body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      log::line(std::string("terminal task failed: ") + e.what());
    }
    body = nullptr;  // the session it holds goes now, while the manager surely exists
    // Notified under the lock: once it is released the manager may be gone, and this thread
    // touches nothing of it any more.
    MutexLock done(workersMu_);
    --runningWorkers_;
    workersDone_.notifyAll();
  }).detach();
  ++runningWorkers_;
}

}  // namespace wendloft::terminal
