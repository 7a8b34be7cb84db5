// RelaySession: one relay connection seen as a ProtocolSession. It is registered for event
// broadcasts while the connection lasts, hands every opened message to its own StreamDispatcher
// (a queue and worker per relay stream) and writes answers and events sealed through the
// connection. writeJSON() and sendEvent() may be called from any thread except the relay's
// I/O thread; deliver() runs on that thread.
#pragma once

#include <memory>
#include <string>

#include "relay/connection.h"
#include "relay/task.h"
#include "server/server.h"
#include "server/session.h"
#include "server/stream_dispatcher.h"

namespace wendloft::server {

class RelaySession : public ProtocolSession, public std::enable_shared_from_this<RelaySession> {
 public:
  RelaySession(Server& server, std::shared_ptr<relay::Connection> connection);
  ~RelaySession() override;

  // Registers the session and starts taking the connection's messages.
  void start();
  // The connection has ended: unregisters the session; its queued requests finish and its
  // watches end on a thread of their own, so the relay can dial again at once.
  void end();

  void writeJSON(std::string_view message) override;
  void sendEvent(SharedMessage message) override;
  bool isRelay() const override { return true; }

 private:
  bool deliver(const std::string& stream, std::string& plaintext);
  void answer(IncomingMessage message);

  Server& server_;
  const std::shared_ptr<relay::Connection> connection_;
  std::unique_ptr<StreamDispatcher> dispatcher_;
};

// Runs the relay task for `server` on the calling thread (see relay::serveRelay); each
// connection becomes a RelaySession. Returns why the task ended.
std::string serveRelaySessions(Server& server, const relay::RelayTaskOptions& options);

}  // namespace wendloft::server
