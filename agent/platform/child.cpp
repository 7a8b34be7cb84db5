#include "platform/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "common/line_splitter.h"
#include "common/log.h"

namespace wendloft::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Where no exit descriptor exists the reader looks for the child's end this often: seldom
// while output may still wake it, often once the pipes are closed.
constexpr auto kExitCheckWhileReading = 250ms;
constexpr auto kExitCheckIdle = 20ms;

// A descriptor that turns readable once the process has ended, so the reader needs no timer.
UniqueFd openExitFd([[maybe_unused]] pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // close-on-exec
#else
  return UniqueFd();
#endif
}

// Runs one handler; what it throws is logged, and the reader goes on.
template <class Fn>
void runHandler(const std::string& name, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::line(name + ": " + e.what());
  }
}

int msUntil(Clock::time_point when, Clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

// One output pipe with its line splitter.
struct Child::Stream {
  Stream(UniqueFd& pipe, const OutputHandling& how, const std::string& childName)
      : fd(pipe),
        handling(how),
        name(childName),
        lines(how.readSize, how.maxLine),
        buffer(std::max<std::size_t>(how.readSize, 1), '\0') {}

  bool open() const { return fd.valid(); }

  void deliver(std::string_view bytes) {
    if (!handling.lines) {
      if (handling.onData) runHandler(name, [&] { handling.onData(bytes); });
      return;
    }
    lines.feed(bytes, [&](std::string_view line) { onLine(line); });
    reportDrops();
  }
  // The pipe ended: the last line may lack its line feed.
  void finish() {
    if (handling.lines) {
      lines.finish([&](std::string_view line) { onLine(line); });
      reportDrops();
    }
    fd.reset();
  }

  UniqueFd& fd;
  const OutputHandling& handling;
  const std::string& name;
  LineSplitter lines;
  std::string buffer;
  std::size_t reportedDrops = 0;

 private:
  void onLine(std::string_view line) {
    reportDrops();  // a line dropped before this one is reported in its place
    if (handling.onData) runHandler(name, [&] { handling.onData(line); });
  }
  void reportDrops() {
    while (reportedDrops < lines.droppedLines()) {
      ++reportedDrops;
      if (handling.onLineDropped) runHandler(name, handling.onLineDropped);
    }
  }
};

std::unique_ptr<Child> Child::spawn(const ProcessOptions& options) {
  return std::unique_ptr<Child>(new Child(Process::start(options)));
}

Child::Child(Process process)
    : pid_(process.pid()), exitFd_(openExitFd(process.pid())), process_(std::move(process)) {
  MutexLock input(inputMu_);
  MutexLock exit(exitMu_);
  stdin_ = std::move(process_.stdinFd());
  stdout_ = std::move(process_.stdoutFd());
  stderr_ = std::move(process_.stderrFd());
  // Writes wait with a deadline of their own instead of blocking on a child that stopped reading.
  if (stdin_.valid()) ::fcntl(stdin_.get(), F_SETFL, ::fcntl(stdin_.get(), F_GETFL) | O_NONBLOCK);
}

Child::~Child() {
  stop();
  if (reader_.joinable()) reader_.join();
  // Never watched, or the reader failed before its end: the child is ended here.
  MutexLock lock(exitMu_);
  if (reaped_) return;
  process_.kill();
  process_.wait();
  reaped_ = true;
}

void Child::startReader(ChildWatch watch) {
  if (reader_.joinable()) throw std::logic_error("the child's reader runs already");
  watch_ = std::move(watch);
  stopGraceMs_ = watch_.stopGrace.count();
  reader_ = std::thread([this] {
    runHandler(watch_.name + " reader", [this] { readUntilEnd(); });
    finished_.store(true);
  });
}

Child::WriteResult Child::write(std::string_view message, Clock::time_point deadline) {
  MutexLock lock(inputMu_);
  // The reader leaves the input to a write that holds it when the child ends.
  const auto closeIfEnded = [this]() WL_REQUIRES(inputMu_) {
    if (ended_.load()) stdin_.reset();
  };
  WriteResult result;
  try {
    result = writeLocked(message, deadline);
  } catch (...) {
    closeIfEnded();
    throw;
  }
  closeIfEnded();
  return result;
}

Child::WriteResult Child::writeLocked(std::string_view message, Clock::time_point deadline) {
  if (!stdin_.valid()) return WriteResult::kInputClosed;
  const std::size_t written = writeBefore(stdin_.get(), message, deadline);
  if (written == message.size()) return WriteResult::kWritten;
  if (written == 0) return WriteResult::kTimedOut;
  // Half a message in the pipe would garble everything after it.
  stdin_.reset();
  kill();
  return WriteResult::kCutShort;
}

void Child::closeInput() {
  MutexLock lock(inputMu_);
  stdin_.reset();
}

bool Child::inputOpen() {
  MutexLock lock(inputMu_);
  return stdin_.valid();
}

void Child::signal(int sig) {
  // Until the reap the child is at worst a zombie, so its group id cannot be anyone else's.
  MutexLock lock(exitMu_);
  if (!reaped_) process_.signal(sig);
}

void Child::kill() { signal(SIGKILL); }

void Child::stop() {
  if (stop_.signalled()) return;
  // Marked before the signal goes: a reader that sees the child end from it must know the end
  // was asked for, or it reports a stopped child as one that died.
  stop_.signal();
  signal(stopGraceMs_.load() > 0 ? SIGTERM : SIGKILL);
}

void Child::join() {
  if (reader_.joinable()) reader_.join();
}

bool Child::leaderEnded() {
  // WNOWAIT leaves the zombie in place, so the group id stays reserved until the reap.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

ExitStatus Child::reap() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  MutexLock lock(exitMu_);
  process_.wait();
  reaped_ = true;
  return process_.exitStatus();
}

void Child::readUntilEnd() {
  Stream out(stdout_, watch_.out, watch_.name);
  Stream err(stderr_, watch_.err, watch_.name);
  ChildEnd end;
  bool stopping = false;
  std::optional<Clock::time_point> endedAt, killAt;
  const auto failReading = [&](int error) {
    if (end.readError.empty()) end.readError = std::strerror(error);
    // Output that cannot be read cannot be followed, and the child must not block on a full
    // pipe either.
    kill();
  };

  for (;;) {
    const auto now = Clock::now();
    const bool reading = out.open() || err.open();
    if (endedAt && (!reading || now >= *endedAt + watch_.drainAfterExit)) break;
    if (killAt && now >= *killAt) {
      kill();
      killAt.reset();
    }

    pollfd fds[4];
    Stream* streamAt[4] = {};
    nfds_t count = 0;
    for (Stream* s : {&out, &err}) {
      if (!s->open()) continue;
      streamAt[count] = s;
      fds[count++] = {s->fd.get(), POLLIN, 0};
    }
    const int stopIdx = stopping ? -1 : static_cast<int>(count);
    if (!stopping) fds[count++] = {stop_.fd(), POLLIN, 0};
    const int exitIdx = endedAt || !exitFd_.valid() ? -1 : static_cast<int>(count);
    if (exitIdx >= 0) fds[count++] = {exitFd_.get(), POLLIN, 0};

    std::optional<Clock::time_point> wake = killAt;
    const auto wakeBy = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
    if (endedAt) wakeBy(*endedAt + watch_.drainAfterExit);
    if (!endedAt && !exitFd_.valid()) {
      wakeBy(now + (reading ? kExitCheckWhileReading : kExitCheckIdle));
    }
    const int ready = ::poll(fds, count, wake ? msUntil(*wake, now) : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      failReading(errno);
      break;  // the reap below waits for the killed child
    }

    if (!endedAt && (exitIdx >= 0 ? fds[exitIdx].revents != 0 : leaderEnded())) {
      endedAt = Clock::now();
    }
    if (stopIdx >= 0 && fds[stopIdx].revents != 0) {
      stopping = true;
      if (watch_.stopGrace.count() > 0) killAt = Clock::now() + watch_.stopGrace;
    }
    for (nfds_t i = 0; i < count; ++i) {
      Stream* s = streamAt[i];
      if (s == nullptr || fds[i].revents == 0) continue;
      const ssize_t n = ::read(s->fd.get(), s->buffer.data(), s->buffer.size());
      if (n > 0) {
        if (!stopping) s->deliver(std::string_view(s->buffer.data(), static_cast<std::size_t>(n)));
      } else if (n == 0) {
        if (stopping) {
          s->fd.reset();
        } else {
          s->finish();
        }
      } else if (errno != EINTR && errno != EAGAIN) {
        failReading(errno);
        s->fd.reset();
      }
    }
  }

  // The leader is not reaped yet, so its group id still names what it left behind.
  if (watch_.endGroupWithLeader) kill();
  end.status = reap();
  end.stopped = stopping || stop_.signalled();
  // Everything the child held is released now, not when its owner lets go of it.
  stdout_.reset();
  stderr_.reset();
  exitFd_.reset();
  stop_.close();
  ended_.store(true);
  // A write still waiting on the input closes it when it gives up; the end is not held up.
  if (inputMu_.tryLock()) {
    stdin_.reset();
    inputMu_.unlock();
  }
  if (watch_.onEnd) runHandler(watch_.name, [&] { watch_.onEnd(end); });
}

}  // namespace wendloft::platform
