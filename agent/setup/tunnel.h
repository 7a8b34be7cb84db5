// The public tunnel's status, shared between start-up, the tunnel's end watcher and every
// health request, and the rule that turns the tunnel's public URL into the WebSocket endpoint
// of the setup link. SharedTunnelStatus may be used from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "protocol/tunnel_records.h"

namespace wendloft::setup {

inline constexpr std::string_view kTunnelDisabled = "disabled";
inline constexpr std::string_view kTunnelStarting = "starting";
inline constexpr std::string_view kTunnelOnline = "online";
inline constexpr std::string_view kTunnelStopped = "stopped";
inline constexpr std::string_view kTunnelFailed = "failed";
inline constexpr std::string_view kNgrokProvider = "ngrok";

class SharedTunnelStatus {
 public:
  // A consistent copy of all four fields; the state is "disabled" until something was set.
  protocol::TunnelStatus get() const;
  // Replaces all four fields at once; an empty state is stored as "disabled".
  void set(std::string_view provider, std::string_view state, std::string_view publicUrl,
           std::string_view lastError);
  // ("ngrok", "failed", "", error).
  void setFailure(std::string_view error);
  // Marks the tunnel at `publicUrl` of `provider` as "stopped", only while the status still
  // names that provider and URL, so that a newer tunnel's status is never overwritten. The
  // last error becomes `reason` when it is not empty. Returns whether the status changed.
  bool markStopped(std::string_view provider, std::string_view publicUrl, std::string_view reason);

 private:
  mutable SharedMutex mu_;
  protocol::TunnelStatus status_ WL_GUARDED_BY(mu_){"", std::string(kTunnelDisabled), "", ""};
};

// The WebSocket endpoint behind a tunnel's public URL: scheme http → ws, https → wss (ws and
// wss stay, letter case ignored), trailing "/" of the path removed and "/ws" appended, query
// and fragment dropped. Throws std::invalid_argument for an unparsable URL and for any other
// scheme ("tunnel URL must be http, https, ws, or wss").
std::string webSocketEndpointForPublicTunnel(std::string_view publicUrl);

}  // namespace wendloft::setup
