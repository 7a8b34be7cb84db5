// Server: the one object that owns every subsystem of the agent for the life of the process,
// the one path from a client message to its answer whatever transport carried it
// (handleForSession), the set of connected socket sessions and the broadcasts of events to them.
// Every public member may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/device_store.h"
#include "claude/approval_broker.h"
#include "claude/bridge.h"
#include "codex/bridge.h"
#include "codex/desktop_follower.h"
#include "codex/rollout_mirror.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "lsp/manager.h"
#include "protocol/envelope.h"
#include "protocol/terminal_records.h"
#include "server/access_control.h"
#include "server/dispatcher.h"
#include "server/incoming_message.h"
#include "server/pending_requests.h"
#include "server/session.h"
#include "services/services.h"
#include "terminal/manager.h"
#include "workspace/manager.h"

namespace wendloft::server {

// The subsystems with threads of their own, made and connected by the wiring. They end before
// the sessions they broadcast to: declared in the order they may be destroyed last to first.
struct Subsystems {
  std::unique_ptr<terminal::Manager> terminals;
  std::unique_ptr<codex::Bridge> codex;
  std::unique_ptr<claude::Bridge> claude;
  std::unique_ptr<claude::ApprovalBroker> approvals;  // null when it could not start
  std::unique_ptr<codex::RolloutMirror> rolloutMirror;
  std::unique_ptr<codex::DesktopFollower> desktopFollower;
  std::unique_ptr<services::Services> services;
  std::unique_ptr<lsp::Manager> languageServers;
};

// What "hostInfo" reports of the relay: set once when the relay task starts, empty before.
struct RelayInfo {
  std::string mode;  // "privateRelay"
  std::string sessionId;
  std::string version;  // "elixirV2" or "goV1"
};

class Server {
 public:
  // `devices` may be null: pairing is then unavailable and only the token opens WebSockets.
  Server(std::unique_ptr<workspace::Manager> manager, std::string token,
         std::unique_ptr<auth::DeviceStore> devices = nullptr);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Turns one incoming message into its answer: hellos, the admission rule, the dispatcher.
  // The transport writes answer.response to `session`, then calls answer.finish(session).
  Answer handleForSession(ProtocolSession& session, IncomingMessage& message) const;

  // Socket sessions receive broadcasts from registration until unregistration. A relay session
  // is a new connection to the relay after every drop: it is sent the requests still waiting for
  // an answer at once, since whatever was broadcast while it was gone never reached it.
  void registerSession(std::shared_ptr<ProtocolSession> session);
  void unregisterSession(const ProtocolSession* session);
  // Called once when a socket session has ended and its queued requests are done, off the I/O
  // threads: ends the session's watches and waits for them, and when no session is left, hands
  // the memory the sessions freed back to the system.
  void sessionEnded(ProtocolSession& session) const;
  // Sends a "codexEvent" (harness "claude" for Claude Code, empty for Codex) carrying `message`
  // (one JSON object) to every session. Requests for the clients are kept until answered or
  // withdrawn, so that sessions saying hello later are shown them (see PendingRequests).
  void broadcastAgentEvent(std::string_view message, const std::string& harness) const;
  // Sends a "terminalEvent" carrying `snapshot` to every session.
  void broadcastTerminalEvent(const protocol::TerminalSnapshot& snapshot) const;
  std::size_t sessionCount() const;

  protocol::HostCapabilities capabilities() const;
  // The health document served at /healthz, with its line feed.
  std::string healthDocument() const;
  // Where /healthz gets the tunnel status (encoded JSON); "disabled" until a tunnel is set up.
  void setTunnelStatusSource(std::function<protocol::RawJson()> source);

  void setRelayInfo(RelayInfo info);
  RelayInfo relayInfo() const;

  workspace::Manager& manager() const { return *manager_; }
  const std::string& token() const { return token_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  PendingRequests& pendingRequests() const { return *pending_; }
  // Upgrade checks, the pairing nonce and the relay admission rule.
  AccessControl& access() const { return *access_; }
  auth::DeviceStore* devices() const { return devices_.get(); }
  const Subsystems& subsystems() const { return subsystems_; }

 private:
  protocol::Envelope clientHello(const protocol::Envelope& hello) const;
  void broadcast(std::string message) const;
  // Requests and their withdrawals: the store changes and every session's queue gets the event
  // in one step under sessionsMu_, so a replay (which takes the same lock) never repeats a
  // request a session was sent live, nor sends one after its withdrawal.
  void broadcastPendingChange(const AgentMessageKind& kind, const std::string& harness,
                              std::string event) const;
  // After a hello: a local session is sent what was waiting when it connected, once; a relay
  // session everything waiting, at every hello (the relay hides the client's own reconnections).
  void replayPendingRequests(ProtocolSession& session) const;
  void sendPendingLocked(ProtocolSession& session, std::uint64_t last) const
      WL_REQUIRES(sessionsMu_);

  // Constant after construction (the wiring runs before any client connects).
  std::unique_ptr<workspace::Manager> manager_;
  std::string token_;
  std::unique_ptr<auth::DeviceStore> devices_;
  std::unique_ptr<AccessControl> access_;
  Dispatcher dispatcher_;
  std::function<protocol::RawJson()> tunnelStatus_;
  std::unique_ptr<PendingRequests> pending_;

  mutable SharedMutex relayInfoMu_;
  RelayInfo relayInfo_ WL_GUARDED_BY(relayInfoMu_);

  mutable Mutex sessionsMu_;
  std::vector<std::shared_ptr<ProtocolSession>> sessions_ WL_GUARDED_BY(sessionsMu_);
  // Local sessions that have not said hello yet, with the last request sequence number they
  // were not sent live (see replayPendingRequests).
  mutable std::unordered_map<const ProtocolSession*, std::uint64_t> awaitingHello_
      WL_GUARDED_BY(sessionsMu_);
  // Last, so that they end first: their threads broadcast to the sessions above until joined.
  Subsystems subsystems_;
};

// Encodes an envelope as one line of JSON text (without the line feed).
std::string encodeMessage(const protocol::Envelope& envelope);

}  // namespace wendloft::server
