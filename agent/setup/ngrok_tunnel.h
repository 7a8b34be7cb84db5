// The public ngrok tunnel: drives the ngrok agent program (version 3) found on PATH, forwarding a
// public https URL to the agent's local listener, and keeps the shared tunnel status current
// ("starting", then "online" or "failed", and "stopped" when ngrok ends). The authtoken reaches
// ngrok only through its environment (NGROK_AUTHTOKEN), never on its command line.
// startNgrokTunnel is called once at start-up; the tunnel's own thread watches ngrok.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "platform/child.h"
#include "setup/tunnel.h"

namespace wendloft::setup {

// How long start-up gives ngrok to report its public URL.
inline constexpr std::chrono::seconds kTunnelStartTimeout{45};

class NgrokTunnel;

// Starts ngrok with "http <upstreamUrl> --log stdout --log-format json" and waits until it
// reports its public URL. The authtoken is trimmed; when it is empty ngrok uses whatever its own
// configuration holds. Sets `status` to ("ngrok", "starting"), then ("ngrok", "online", URL);
// on failure sets ("ngrok", "failed", "", message) and throws std::runtime_error with a message
// telling the user what to install or fix: ngrok missing from PATH, ngrok exiting early (with its
// own error text, the authtoken blanked out), or no URL before `deadline` (ngrok is then
// stopped). The returned tunnel must be kept for as long as it should stay open; `status` must
// outlive it. When ngrok ends by itself later the status becomes "stopped" (same provider and
// URL) with the reason as last error.
std::unique_ptr<NgrokTunnel> startNgrokTunnel(SharedTunnelStatus& status,
                                              std::string_view authtoken,
                                              std::string_view upstreamUrl,
                                              std::chrono::steady_clock::time_point deadline);

class NgrokTunnel {
 public:
  NgrokTunnel(const NgrokTunnel&) = delete;
  NgrokTunnel& operator=(const NgrokTunnel&) = delete;
  // Stops ngrok (SIGTERM to its process group, SIGKILL 3 seconds later) and waits for it; the
  // status then reads "stopped". ngrok is also ended when the agent exits or is terminated by a
  // signal (platform/exit_kill.h).
  ~NgrokTunnel();

  // The public URL ngrok assigned (https://...).
  const std::string& publicUrl() const { return publicUrl_; }

 private:
  friend std::unique_ptr<NgrokTunnel> startNgrokTunnel(SharedTunnelStatus&, std::string_view,
                                                       std::string_view,
                                                       std::chrono::steady_clock::time_point);
  NgrokTunnel(SharedTunnelStatus& status, std::string authtoken,
              std::unique_ptr<platform::Child> ngrok);

  // On ngrok's reader thread: its log lines, the tail of its standard error, its end.
  void handleStdoutLine(std::string_view line);
  void keepStderr(std::string_view bytes);
  void finish(const platform::ExitStatus& exit, bool stopRequested);
  // The error text ngrok gave last (its log, else its standard error), on one line.
  std::string lastErrorLocked() const WL_REQUIRES(mu_);
  std::string redact(std::string text) const;

  // Constant after construction.
  SharedTunnelStatus& status_;
  const std::string authtoken_;

  // Used only by ngrok's reader thread once it runs.
  std::string stderrTail_;

  // Written by startNgrokTunnel before it returns; read by the owner.
  std::string publicUrl_;

  mutable Mutex mu_;
  CondVar cv_;
  std::string reportedUrl_ WL_GUARDED_BY(mu_);  // the first URL ngrok reported
  std::string logError_ WL_GUARDED_BY(mu_);     // the last error line of ngrok's log
  std::string stderrError_ WL_GUARDED_BY(mu_);  // ngrok's standard error at its end
  bool online_ WL_GUARDED_BY(mu_) = false;      // the status says "online" with our URL
  bool ended_ WL_GUARDED_BY(mu_) = false;
  platform::ExitStatus exit_ WL_GUARDED_BY(mu_);

  // Last: its reader starts after every member above is ready and is joined before they go.
  std::unique_ptr<platform::Child> ngrok_;
};

}  // namespace wendloft::setup
