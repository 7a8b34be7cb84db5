// Server: the one object that owns every subsystem of the agent for the life of the process,
// the entry of every client message whatever transport carried it (handleMessage), the set of
// connected socket sessions and the broadcasts of events to them. Every public member may be
// called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "auth/device_store.h"
#include "claude/approval_broker.h"
#include "claude/bridge.h"
#include "codex/bridge.h"
#include "common/thread_annotations.h"
#include "protocol/envelope.h"
#include "server/access_control.h"
#include "server/dispatcher.h"
#include "server/session.h"
#include "services/services.h"
#include "terminal/manager.h"
#include "workspace/manager.h"

namespace wendloft::server {

// One incoming message and the answer it got.
struct HandledMessage {
  protocol::Envelope request;
  protocol::Envelope response;
};

class Server {
 public:
  // `devices` may be null: pairing is then unavailable and only the token opens WebSockets.
  Server(std::unique_ptr<workspace::Manager> manager, std::string token,
         std::unique_ptr<auth::DeviceStore> devices = nullptr);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Turns one incoming message into one response envelope.
  HandledMessage handleMessage(ProtocolSession* session, std::string_view text) const;
  HandledMessage handleMessage(ProtocolSession* session, boost::json::value message) const;
  HandledMessage handleEnvelope(ProtocolSession* session, protocol::Envelope request) const;
  // Messages cheap enough to answer on a network thread: no disk, no child process, no wait.
  static bool answersAtOnce(const protocol::Envelope& request);
  protocol::Envelope handleForSession(ProtocolSession* session, std::string_view text) const {
    return handleMessage(session, text).response;
  }
  protocol::Envelope clientHello(const protocol::Envelope& hello) const;
  protocol::Envelope request(ProtocolSession* session, const protocol::Envelope& envelope) const;
  // Every transport calls this after it has written the answer to a message on `session`, on
  // the thread that wrote it. It starts or cancels the session's watches: a successful
  // "watchSubscribe" starts a watch (on a thread of its own) whose "watchEvent" messages go to
  // session.writeJSON; a "watchUnsubscribe" cancels one. Returns at once; never throws.
  void afterAnswer(ProtocolSession& session, const HandledMessage& handled) const;

  // Socket sessions receive broadcasts from registration until unregistration.
  void registerSession(std::shared_ptr<ProtocolSession> session);
  void unregisterSession(const ProtocolSession* session);
  // Called once when a socket session has ended and its queued requests are done, off the I/O
  // threads: ends the session's watches and waits for them.
  void sessionEnded(ProtocolSession& session) const;
  // Sends a "codexEvent" (harness "claude" for Claude Code, empty for Codex) to every session.
  void broadcastAgentEvent(const protocol::RawJson& message, const std::string& harness) const;
  // Sends a "terminalEvent" whose `event` is the given encoded snapshot to every session.
  void broadcastTerminalEvent(const protocol::RawJson& snapshot) const;
  std::size_t sessionCount() const;

  protocol::HostCapabilities capabilities() const;
  // The health document served at /healthz, with its line feed.
  std::string healthDocument() const;
  // Where /healthz gets the tunnel status (encoded JSON); "disabled" until a tunnel is set up.
  void setTunnelStatusSource(std::function<protocol::RawJson()> source);

  workspace::Manager& manager() const { return *manager_; }
  const std::string& token() const { return token_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  // Upgrade checks, the pairing nonce and the relay admission rule.
  AccessControl& access() const { return *access_; }
  codex::Bridge& codexBridge() const { return *codex_; }
  claude::Bridge& claudeBridge() const { return *claude_; }
  // The tool-approval broker; null when it could not start (Claude turns then run unasked).
  claude::ApprovalBroker* approvalBroker() const { return approvals_.get(); }
  // Set once while the server is being built.
  void setApprovalBroker(std::unique_ptr<claude::ApprovalBroker> broker) { approvals_ = std::move(broker); }

 private:
  void registerCoreOperations();
  protocol::Envelope answer(ProtocolSession* session, const protocol::Envelope& env) const;
  void broadcast(const std::string& message) const;

  // Constant after construction (set-up functions run before any client connects).
  std::unique_ptr<workspace::Manager> manager_;
  std::string token_;
  std::unique_ptr<auth::DeviceStore> devices_;
  std::unique_ptr<AccessControl> access_;
  Dispatcher dispatcher_;
  std::unique_ptr<services::Services> services_;
  std::function<protocol::RawJson()> tunnelStatus_;

  mutable std::mutex sessionsMu_;
  std::vector<std::shared_ptr<ProtocolSession>> sessions_ WL_GUARDED_BY(sessionsMu_);
  // Last, so that they end first: their threads broadcast to the sessions above until joined.
  std::unique_ptr<terminal::Manager> terminals_;
  std::unique_ptr<codex::Bridge> codex_ = std::make_unique<codex::Bridge>();
  std::unique_ptr<claude::Bridge> claude_ = std::make_unique<claude::Bridge>();
  std::unique_ptr<claude::ApprovalBroker> approvals_;
};

// Encodes an envelope as one line of JSON text (without the line feed).
std::string encodeMessage(const protocol::Envelope& envelope);

}  // namespace wendloft::server
