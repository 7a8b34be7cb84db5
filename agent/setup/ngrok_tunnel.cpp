/*
 * Runs ngrok as a child process, learns the public URL from its log and mirrors its life in the
 * shared status. startNgrokTunnel spawns the child, hands it to a NgrokTunnel and blocks on cv_,
 * while the child's reader thread feeds handleStdoutLine and keepStderr and calls finish at the
 * end. mu_ guards what the two threads share. online_ decides who reports the end: finish once the
 * tunnel was online, startNgrokTunnel before that.
 */
#include "setup/ngrok_tunnel.h"

#include <stdexcept>
#include <system_error>

#include "common/strings.h"
#include "platform/executables.h"
#include "setup/ngrok_log.h"

namespace wendloft::setup {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kAgentDescription = "Wendloft Host";
constexpr std::size_t kLogReadSize = 8192;
constexpr std::size_t kMaxLogLine = 64 * 1024;
constexpr std::size_t kStderrTail = 4096;
constexpr auto kKillGrace = 3s;

constexpr std::string_view kNotFound =
    "ngrok was not found on PATH; install ngrok v3 (https://ngrok.com/download) and make sure "
    "the ngrok command is on PATH, or start the agent without --tunnel-mode ngrok";
constexpr std::string_view kFixHint =
    "check the ngrok authtoken (--ngrok-authtoken or VANTREL_NGROK_AUTHTOKEN), the network "
    "connection, and that ngrok is version 3";

// Secrets of the agent that ngrok has no use for.
constexpr std::string_view kAgentSecrets[] = {"VANTREL_HOST_TOKEN", "VANTREL_RELAY_TOKEN",
                                              "VANTREL_PAIRING_NONCE", "VANTREL_NGROK_AUTHTOKEN"};

// NGROK_AUTHTOKEN is not among kAgentSecrets, so blanking those names first cannot undo it. With
// an empty token no entry is added.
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

std::string describeExit(const platform::ExitStatus& exit) {
  if (exit.signal != 0) return "ngrok was killed by signal " + std::to_string(exit.signal);
  return "ngrok exited with status " + std::to_string(exit.code);
}

}  // namespace

NgrokTunnel::NgrokTunnel(SharedTunnelStatus& status, std::string authtoken,
                         std::unique_ptr<platform::Child> ngrok)
    : status_(status), authtoken_(std::move(authtoken)), ngrok_(std::move(ngrok)) {
  platform::ChildWatch watch;
  watch.name = "ngrok";
  watch.out = {.onData = [this](std::string_view line) { handleStdoutLine(line); },
               .readSize = kLogReadSize,
               .maxLine = kMaxLogLine};
  watch.err = {.onData = [this](std::string_view bytes) { keepStderr(bytes); },
               .lines = false,
               .readSize = kLogReadSize};
  watch.stopGrace = kKillGrace;
  // Whatever ngrok left running in its group goes with it.
  watch.endGroupWithLeader = true;
  watch.onEnd = [this](const platform::ChildEnd& end) { finish(end.status, end.stopped); };
  // The callbacks capture this and may run on the reader thread from here on, so everything they
  // use must be set up before this call.
  ngrok_->startReader(std::move(watch));
}

// Stops ngrok and waits for its reader before the members it uses go.
NgrokTunnel::~NgrokTunnel() { ngrok_.reset(); }

std::string NgrokTunnel::redact(std::string text) const {
  // ngrok repeats a rejected authtoken in its error text; it must not reach the agent's log.
  if (authtoken_.empty()) return text;
  // The search resumes behind each replacement, whose length is the 10 added below. Without that
  // step a token that is itself part of "[redacted]" would be found again in the new text and the
  // loop would not end.
  for (std::size_t at = text.find(authtoken_); at != std::string::npos;
       at = text.find(authtoken_, at)) {
    text.replace(at, authtoken_.size(), "[redacted]");
    at += 10;
  }
  return text;
}

void NgrokTunnel::handleStdoutLine(std::string_view line) {
  NgrokLogEvent event = parseNgrokLogLine(line);
  if (event.tunnelUrl.empty() && event.error.empty()) return;
  MutexLock lock(mu_);
  if (!event.error.empty()) logError_ = redact(std::move(event.error));
  // The first URL stays while a later error replaces the earlier one. Only a URL wakes the
  // starter, since its wait condition does not look at errors.
  if (!event.tunnelUrl.empty() && reportedUrl_.empty()) {
    reportedUrl_ = std::move(event.tunnelUrl);
    cv_.notifyAll();
  }
}

std::string NgrokTunnel::lastErrorLocked() const {
  return logError_.empty() ? stderrError_ : logError_;
}

void NgrokTunnel::keepStderr(std::string_view bytes) {
  stderrTail_.append(bytes);
  // Drops the oldest bytes: 4000 kept plus 200 new make 4200, so 104 go from the front. No lock is
  // needed, as finish reads the tail on this same thread.
  if (stderrTail_.size() > kStderrTail) stderrTail_.erase(0, stderrTail_.size() - kStderrTail);
}

void NgrokTunnel::finish(const platform::ExitStatus& exit, bool stopRequested) {
  MutexLock lock(mu_);
  stderrError_ = redact(oneLineNgrokError(stderrTail_));
  ended_ = true;
  exit_ = exit;
  // Before the tunnel is online the status is left alone, because startNgrokTunnel reports that
  // failure itself. A requested stop is marked with an empty reason; an end by itself carries the
  // exit and the last error.
  if (online_) {
    std::string reason;
    if (!stopRequested) {
      reason = describeExit(exit);
      if (const std::string last = lastErrorLocked(); !last.empty()) reason += ": " + last;
    }
    status_.markStopped(kNgrokProvider, reportedUrl_, reason);
  }
  cv_.notifyAll();
}

std::unique_ptr<NgrokTunnel> startNgrokTunnel(SharedTunnelStatus& status,
                                              std::string_view authtoken,
                                              std::string_view upstreamUrl,
                                              Clock::time_point deadline) {
  const Clock::time_point began = Clock::now();
  const std::string token(strings::trim(authtoken));
  status.set(kNgrokProvider, kTunnelStarting, "", "");
  // Records the message in the status and returns the exception to throw, so both carry the same
  // text.
  const auto fail = [&status](const std::string& message) {
    status.setFailure(message);
    return std::runtime_error(message);
  };

  const auto program = platform::findExecutable("ngrok");
  if (!program) throw fail(std::string(kNotFound));
  std::unique_ptr<platform::Child> ngrok;
  try {
    ngrok = platform::Child::spawn(ngrokOptions(*program, upstreamUrl, token));
  } catch (const std::system_error& e) {
    throw fail("could not start ngrok (" + *program + "): " + e.what());
  }
  std::unique_ptr<NgrokTunnel> tunnel;
  try {
    // The constructor is private and open to this friend function, which std::make_unique could
    // not use.
    tunnel.reset(new NgrokTunnel(status, token, std::move(ngrok)));
  } catch (const std::exception& e) {
    throw fail(std::string("could not watch ngrok: ") + e.what());
  }

  // Built under the lock but thrown after it is released: destroying the tunnel waits for the
  // reader thread, whose finish needs mu_, so throwing inside the block would deadlock.
  std::string message;
  {
    MutexLock lock(tunnel->mu_);
    tunnel->cv_.waitUntil(lock, deadline, [&]() WL_REQUIRES(tunnel->mu_) {
      return !tunnel->reportedUrl_.empty() || tunnel->ended_;
    });
    // An ngrok that reported a URL but has already ended counts as a failed start.
    if (!tunnel->ended_ && !tunnel->reportedUrl_.empty()) {
      // Under mu_, so that an end noticed from now on finds the status "online" to mark.
      tunnel->online_ = true;
      tunnel->publicUrl_ = tunnel->reportedUrl_;
      status.set(kNgrokProvider, kTunnelOnline, tunnel->publicUrl_, "");
      return tunnel;
    }
    const std::string last = tunnel->lastErrorLocked();
    if (tunnel->ended_) {
      message = describeExit(tunnel->exit_) + " before the tunnel was online";
    } else {
      // Rounded up, so a deadline 44.2 seconds after the call began reads as 45 seconds.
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
