// Server: the one object that owns every subsystem of the agent for the life of the process,
// and the entry of every client message whatever transport carried it (handleForSession).
// handleForSession may be called from many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "protocol/envelope.h"
#include "server/dispatcher.h"
#include "server/session.h"
#include "workspace/manager.h"

namespace wendloft::server {

class Server {
 public:
  Server(std::unique_ptr<workspace::Manager> manager, std::string token);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Turns one incoming message into one response envelope.
  protocol::Envelope handleForSession(ProtocolSession* session, std::string_view text) const;
  protocol::Envelope handleForSession(ProtocolSession* session, boost::json::value message) const;
  protocol::Envelope clientHello(const protocol::Envelope& hello) const;
  protocol::Envelope request(ProtocolSession* session, const protocol::Envelope& envelope) const;
  // Answers an already parsed message; handleForSession is parsing plus this.
  protocol::Envelope handleEnvelope(ProtocolSession* session, const protocol::Envelope& env) const;

  // Every transport calls this after it has written the answer to a request on `session`,
  // with the parsed request and that answer (whatever their operation), on the thread that
  // wrote it. It starts or cancels the session's watches: a successful "watchSubscribe"
  // starts a watch (on a thread of its own) whose "watchEvent" messages go to
  // session.writeJSON; a "watchUnsubscribe" cancels one. Returns at once; never throws.
  // When the session ends, the transport calls session.endWatches().
  void afterAnswer(ProtocolSession& session, const protocol::Envelope& request,
                   const protocol::Envelope& response) const;

  protocol::HostCapabilities capabilities() const;
  workspace::Manager& manager() const { return *manager_; }
  const std::string& token() const { return token_; }
  Dispatcher& dispatcher() { return dispatcher_; }

 private:
  void registerCoreOperations();

  // Constant after construction.
  std::unique_ptr<workspace::Manager> manager_;
  std::string token_;
  Dispatcher dispatcher_;
};

// Encodes an envelope as one line of JSON text (without the line feed).
std::string encodeMessage(const protocol::Envelope& envelope);

}  // namespace wendloft::server
