// Server: the one object that owns every subsystem of the agent for the life of the process,
// and the entry of every client message whatever transport carried it (handleForSession).
// handleForSession may be called from many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "auth/device_store.h"
#include "protocol/envelope.h"
#include "server/access_control.h"
#include "server/dispatcher.h"
#include "server/session.h"
#include "workspace/manager.h"

namespace wendloft::server {

class Server {
 public:
  // `devices` may be null: pairing is then unavailable and only the token opens WebSockets.
  Server(std::unique_ptr<workspace::Manager> manager, std::string token,
         std::unique_ptr<auth::DeviceStore> devices = nullptr);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Turns one incoming message into one response envelope.
  protocol::Envelope handleForSession(ProtocolSession* session, std::string_view text) const;
  protocol::Envelope handleForSession(ProtocolSession* session, boost::json::value message) const;
  protocol::Envelope clientHello(const protocol::Envelope& hello) const;
  protocol::Envelope request(ProtocolSession* session, const protocol::Envelope& envelope) const;

  protocol::HostCapabilities capabilities() const;
  workspace::Manager& manager() const { return *manager_; }
  const std::string& token() const { return token_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  // Upgrade checks, the pairing nonce and the relay admission rule.
  AccessControl& access() const { return *access_; }

 private:
  void registerCoreOperations();
  protocol::Envelope handleEnvelope(ProtocolSession* session, const protocol::Envelope& env) const;

  // Constant after construction.
  std::unique_ptr<workspace::Manager> manager_;
  std::string token_;
  std::unique_ptr<auth::DeviceStore> devices_;
  std::unique_ptr<AccessControl> access_;
  Dispatcher dispatcher_;
};

// Encodes an envelope as one line of JSON text (without the line feed).
std::string encodeMessage(const protocol::Envelope& envelope);

}  // namespace wendloft::server
