#include "setup/ngrok_tunnel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "common/log.h"
#include "common/strings.h"
#include "platform/executables.h"
#include "platform/exit_kill.h"
#include "setup/ngrok_log.h"

namespace wendloft::setup {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kAgentDescription = "Wendloft Host";
constexpr std::size_t kMaxLogLine = 64 * 1024;
constexpr std::size_t kStderrTail = 4096;
constexpr auto kKillGrace = 3s;
// After ngrok itself has ended, output still held open by something it left behind is read for
// this long at most.
constexpr auto kDrainAfterEnd = 500ms;

constexpr std::string_view kNotFound =
    "ngrok was not found on PATH; install ngrok v3 (https://ngrok.com/download) and make sure "
    "the ngrok command is on PATH, or start the agent without --tunnel-mode ngrok";
constexpr std::string_view kFixHint =
    "check the ngrok authtoken (--ngrok-authtoken or VANTREL_NGROK_AUTHTOKEN), the network "
    "connection, and that ngrok is version 3";

// Secrets of the agent that ngrok has no use for.
constexpr std::string_view kAgentSecrets[] = {"VANTREL_HOST_TOKEN", "VANTREL_RELAY_TOKEN",
                                              "VANTREL_PAIRING_NONCE", "VANTREL_NGROK_AUTHTOKEN"};

platform::ProcessOptions ngrokOptions(const std::string& program, std::string_view upstream,
                                      const std::string& authtoken) {
  platform::ProcessOptions o;
  o.argv = {program,
            "http",
            std::string(upstream),
            "--log",
            "stdout",
            "--log-format",
            "json",
            "--log-level",
            "info",
            "--metadata",
            std::string(kAgentDescription)};
  for (const auto name : kAgentSecrets) o.environment[std::string(name)] = std::nullopt;
  // Other users can read a command line but not another user's environment.
  if (!authtoken.empty()) o.environment["NGROK_AUTHTOKEN"] = authtoken;
  o.pipeStdout = true;
  o.pipeStderr = true;
  return o;
}

std::string describeExit(int exitStatus) {
  if (exitStatus > 128) return "ngrok was killed by signal " + std::to_string(exitStatus - 128);
  return "ngrok exited with status " + std::to_string(exitStatus);
}

std::pair<platform::UniqueFd, platform::UniqueFd> makeStopPipe() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return {platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

// Cuts a byte stream into lines; a line longer than the limit is dropped whole.
class LineSplitter {
 public:
  template <class Fn>
  void feed(std::string_view bytes, Fn&& onLine) {
    for (const char c : bytes) {
      if (c == '\n') {
        if (!overflow_) {
          if (!buffer_.empty() && buffer_.back() == '\r') buffer_.pop_back();
          onLine(std::string_view(buffer_));
        }
        buffer_.clear();
        overflow_ = false;
      } else if (!overflow_) {
        buffer_.push_back(c);
        if (buffer_.size() > kMaxLogLine) {
          buffer_.clear();
          overflow_ = true;
        }
      }
    }
  }

 private:
  std::string buffer_;
  bool overflow_ = false;
};

}  // namespace

NgrokTunnel::NgrokTunnel(SharedTunnelStatus& status, std::string authtoken,
                         platform::Process process)
    : status_(status),
      authtoken_(std::move(authtoken)),
      pid_(process.pid()),
      process_(std::move(process)) {
  auto [r, w] = makeStopPipe();
  stopRead_ = std::move(r);
  stopWrite_ = std::move(w);
  watcher_ = std::thread([this] { watch(); });
}

NgrokTunnel::~NgrokTunnel() {
  const char byte = 1;
  while (::write(stopWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  if (watcher_.joinable()) watcher_.join();
}

std::string NgrokTunnel::redact(std::string text) const {
  // ngrok repeats a rejected authtoken in its error text; it must not reach the agent's log.
  if (authtoken_.empty()) return text;
  for (std::size_t at = text.find(authtoken_); at != std::string::npos;
       at = text.find(authtoken_, at)) {
    text.replace(at, authtoken_.size(), "[redacted]");
    at += 10;
  }
  return text;
}

bool NgrokTunnel::leaderEnded() const {
  // WNOWAIT leaves the zombie in place, so the process group id stays reserved until the reap.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

void NgrokTunnel::handleStdoutLine(std::string_view line) {
  NgrokLogEvent event = parseNgrokLogLine(line);
  if (event.tunnelUrl.empty() && event.error.empty()) return;
  std::lock_guard lock(mu_);
  if (!event.error.empty()) logError_ = redact(std::move(event.error));
  if (!event.tunnelUrl.empty() && reportedUrl_.empty()) {
    reportedUrl_ = std::move(event.tunnelUrl);
    cv_.notify_all();
  }
}

std::string NgrokTunnel::lastErrorLocked() const {
  return logError_.empty() ? stderrError_ : logError_;
}

void NgrokTunnel::watch() {
  try {
    LineSplitter lines;
    bool stopRequested = false;
    std::optional<Clock::time_point> killAt, endedAt;
    char buf[8192];
    while (true) {
      const bool outOpen = process_.stdoutFd().valid();
      const bool errOpen = process_.stderrFd().valid();
      if (!endedAt && leaderEnded()) endedAt = Clock::now();
      if (endedAt && ((!outOpen && !errOpen) || Clock::now() - *endedAt >= kDrainAfterEnd)) break;
      if (killAt && Clock::now() >= *killAt) {
        process_.kill();
        killAt.reset();
      }

      pollfd fds[3];
      nfds_t count = 0;
      int outIdx = -1, errIdx = -1, stopIdx = -1;
      if (outOpen) {
        outIdx = static_cast<int>(count);
        fds[count++] = {process_.stdoutFd().get(), POLLIN, 0};
      }
      if (errOpen) {
        errIdx = static_cast<int>(count);
        fds[count++] = {process_.stderrFd().get(), POLLIN, 0};
      }
      if (!stopRequested) {
        stopIdx = static_cast<int>(count);
        fds[count++] = {stopRead_.get(), POLLIN, 0};
      }
      // Output normally wakes us; the timeout only notices an end that left the pipes open.
      const int timeoutMs = (outOpen || errOpen) && !killAt && !endedAt ? 1000 : 50;
      if (::poll(fds, count, timeoutMs) < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "poll");
      }
      if (stopIdx >= 0 && fds[stopIdx].revents != 0) {
        stopRequested = true;
        process_.signal(SIGTERM);
        killAt = Clock::now() + kKillGrace;
      }
      if (outIdx >= 0 && fds[outIdx].revents != 0) {
        const ssize_t n = ::read(process_.stdoutFd().get(), buf, sizeof buf);
        if (n > 0) {
          lines.feed(std::string_view(buf, static_cast<std::size_t>(n)),
                     [this](std::string_view line) { handleStdoutLine(line); });
        } else if (n == 0 || errno != EINTR) {
          process_.stdoutFd().reset();
        }
      }
      if (errIdx >= 0 && fds[errIdx].revents != 0) {
        const ssize_t n = ::read(process_.stderrFd().get(), buf, sizeof buf);
        if (n > 0) {
          stderrTail_.append(buf, static_cast<std::size_t>(n));
          if (stderrTail_.size() > kStderrTail) {
            stderrTail_.erase(0, stderrTail_.size() - kStderrTail);
          }
        } else if (n == 0 || errno != EINTR) {
          process_.stderrFd().reset();
        }
      }
    }
    // Whatever ngrok left running in its group goes with it; the leader is not reaped yet, so
    // the group id cannot belong to anyone else.
    process_.kill();
    platform::forgetGroupAtExit(pid_);
    finish(process_.wait(), stopRequested);
  } catch (const std::exception& e) {
    log::line(std::string("ngrok watcher: ") + e.what());
    process_.kill();
    platform::forgetGroupAtExit(pid_);
    finish(process_.wait(), false);
  }
}

void NgrokTunnel::finish(int exitStatus, bool stopRequested) {
  std::lock_guard lock(mu_);
  stderrError_ = redact(oneLineNgrokError(stderrTail_));
  ended_ = true;
  exitStatus_ = exitStatus;
  if (online_) {
    std::string reason;
    if (!stopRequested) {
      reason = describeExit(exitStatus);
      if (const std::string last = lastErrorLocked(); !last.empty()) reason += ": " + last;
    }
    status_.markStopped(kNgrokProvider, reportedUrl_, reason);
  }
  cv_.notify_all();
}

std::unique_ptr<NgrokTunnel> startNgrokTunnel(SharedTunnelStatus& status,
                                              std::string_view authtoken,
                                              std::string_view upstreamUrl,
                                              Clock::time_point deadline) {
  const Clock::time_point began = Clock::now();
  const std::string token(strings::trim(authtoken));
  status.set(kNgrokProvider, kTunnelStarting, "", "");
  const auto fail = [&status](const std::string& message) {
    status.setFailure(message);
    return std::runtime_error(message);
  };

  const auto program = platform::findExecutable("ngrok");
  if (!program) throw fail(std::string(kNotFound));
  std::optional<platform::Process> process;
  try {
    process.emplace(platform::Process::start(ngrokOptions(*program, upstreamUrl, token)));
  } catch (const std::system_error& e) {
    throw fail("could not start ngrok (" + *program + "): " + e.what());
  }
  const pid_t pid = process->pid();
  platform::endGroupAtExit(pid);
  std::unique_ptr<NgrokTunnel> tunnel;
  try {
    tunnel.reset(new NgrokTunnel(status, token, std::move(*process)));
  } catch (const std::exception& e) {
    process.reset();  // kills and reaps ngrok
    platform::forgetGroupAtExit(pid);
    throw fail(std::string("could not watch ngrok: ") + e.what());
  }

  std::string message;
  {
    std::unique_lock lock(tunnel->mu_);
    tunnel->cv_.wait_until(lock, deadline,
                           [&] { return !tunnel->reportedUrl_.empty() || tunnel->ended_; });
    if (!tunnel->ended_ && !tunnel->reportedUrl_.empty()) {
      // Under mu_, so that an end noticed from now on finds the status "online" to mark.
      tunnel->online_ = true;
      tunnel->publicUrl_ = tunnel->reportedUrl_;
      status.set(kNgrokProvider, kTunnelOnline, tunnel->publicUrl_, "");
      return tunnel;
    }
    const std::string last = tunnel->lastErrorLocked();
    if (tunnel->ended_) {
      message = describeExit(tunnel->exitStatus_) + " before the tunnel was online";
    } else {
      const auto waited = std::chrono::ceil<std::chrono::seconds>(deadline - began);
      message =
          "ngrok did not report a public URL within " + std::to_string(waited.count()) + " seconds";
    }
    if (!last.empty()) message += ": " + last;
    message += "; " + std::string(kFixHint);
  }
  // Destroying the tunnel stops ngrok; the status it leaves is the failure.
  throw fail(message);
}

}  // namespace wendloft::setup
