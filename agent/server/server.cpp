#include "server/server.h"

#include <algorithm>
#include <cmath>

#include "platform/executables.h"
#include "platform/system.h"
#include "protocol/core_records.h"
#include "server/agent_operations.h"
#include "server/pairing_operations.h"
#include "server/service_operations.h"
#include "server/watch_subscriptions.h"
#include "terminal/operations.h"
#include "workspace/operations.h"

namespace wendloft::server {

Server::Server(std::unique_ptr<workspace::Manager> manager, std::string token,
               std::unique_ptr<auth::DeviceStore> devices)
    : manager_(std::move(manager)),
      token_(std::move(token)),
      devices_(std::move(devices)),
      access_(std::make_unique<AccessControl>(token_, devices_.get())),
      services_(std::make_unique<services::Services>(manager_->hostId())) {
  registerCoreOperations();
  registerPairingOperations(dispatcher_, *access_);
  workspace::registerOperations(dispatcher_, *manager_);
  registerAgentOperations(*this);
  registerServiceOperations(dispatcher_, *services_);
  terminals_ = terminal::registerOperations(dispatcher_, *manager_, *this);
}

protocol::HostCapabilities Server::capabilities() const {
  // Whether Claude Code is installed is looked up once: PATH does not change under us.
  static const bool claudeInstalled = platform::findExecutable("claude").has_value();
  protocol::HostCapabilities caps;
  caps.claudeCode = claudeInstalled;
  return caps;
}

void Server::registerCoreOperations() {
  dispatcher_.addWithoutPayload("ping", [] {
    protocol::PingResponse r;
    r.serverTime = static_cast<double>(platform::nowUnixMillis()) / 1000.0;
    return r;
  });
  dispatcher_.addWithoutPayload("hostInfo", [this] {
    protocol::HostInfoResponse r;
    r.hostId = manager_->hostId();
    r.capabilities = capabilities();
    if (devices_) r.trustedDevices = devices_->list();
    return r;
  });
}

HandledMessage Server::handleMessage(ProtocolSession* session, std::string_view text) const {
  HandledMessage out;
  try {
    out.request = protocol::parseEnvelope(text);
  } catch (const protocol::CodedError& e) {
    out.response = protocol::errorResponse("", e);
    return out;
  }
  out.response = answer(session, out.request);
  return out;
}

HandledMessage Server::handleEnvelope(ProtocolSession* session, protocol::Envelope request) const {
  HandledMessage out;
  out.request = std::move(request);
  out.response = answer(session, out.request);
  return out;
}

bool Server::answersAtOnce(const protocol::Envelope& request) {
  if (request.type == "clientHello") return true;
  return request.type == "request" && (request.operation == "ping" || request.operation == "hostInfo");
}

HandledMessage Server::handleMessage(ProtocolSession* session, boost::json::value message) const {
  HandledMessage out;
  try {
    out.request = protocol::envelopeFromValue(std::move(message));
  } catch (const protocol::CodedError& e) {
    out.response = protocol::errorResponse("", e);
    return out;
  }
  out.response = answer(session, out.request);
  return out;
}

protocol::Envelope Server::answer(ProtocolSession* session, const protocol::Envelope& env) const {
  if (env.type == "clientHello") return clientHello(env);
  if (env.type == "request") {
    if (!access_->admits(session, env.operation)) {
      return protocol::errorResponse(env.requestId, errors::deviceAuthRequired());
    }
    return request(session, env);
  }
  return protocol::errorResponse(env.requestId, protocol::errors::unknownMessageType());
}

void Server::afterAnswer(ProtocolSession& session, const HandledMessage& handled) const {
  updateWatchSubscription(*manager_, session, handled.request, handled.response);
}

void Server::sessionEnded(ProtocolSession& session) const { session.endWatches(); }

void Server::registerSession(std::shared_ptr<ProtocolSession> session) {
  std::lock_guard lock(sessionsMu_);
  sessions_.push_back(std::move(session));
}

void Server::unregisterSession(const ProtocolSession* session) {
  std::lock_guard lock(sessionsMu_);
  std::erase_if(sessions_, [&](const auto& s) { return s.get() == session; });
}

std::size_t Server::sessionCount() const {
  std::lock_guard lock(sessionsMu_);
  return sessions_.size();
}

void Server::broadcast(const std::string& message) const {
  // Copy the list so that no lock is held while writing.
  std::vector<std::shared_ptr<ProtocolSession>> targets;
  {
    std::lock_guard lock(sessionsMu_);
    targets = sessions_;
  }
  for (const auto& s : targets) s->sendEvent(message);
}

void Server::broadcastAgentEvent(const protocol::RawJson& message, const std::string& harness) const {
  protocol::CodexEventEnvelope env;
  env.message = message;
  env.harness = harness;
  broadcast(protocol::encode(env));
}

void Server::broadcastTerminalEvent(const protocol::RawJson& snapshot) const {
  protocol::JsonWriter w;
  w.beginObject();
  w.key("type");
  w.string("terminalEvent");
  w.key("event");
  protocol::writeRaw(w, snapshot);
  w.endObject();
  broadcast(w.take());
}

void Server::setTunnelStatusSource(std::function<protocol::RawJson()> source) {
  tunnelStatus_ = std::move(source);
}

std::string Server::healthDocument() const {
  protocol::JsonWriter w;
  w.beginObject();
  w.key("agentBuild");
  w.string(protocol::kAgentBuild);
  w.key("capabilities");
  protocol::writeValue(w, capabilities());
  w.key("ok");
  w.boolean(true);
  w.key("protocolVersion");
  w.integer(protocol::kProtocolVersion);
  w.key("tunnel");
  if (tunnelStatus_) {
    protocol::writeRaw(w, tunnelStatus_());
  } else {
    w.beginObject();
    w.key("state");
    w.string("disabled");
    w.endObject();
  }
  w.endObject();
  return w.take() + "\n";
}

protocol::Envelope Server::clientHello(const protocol::Envelope& hello) const {
  protocol::ClientHello payload;
  try {
    payload = Dispatcher::decodePayload<protocol::ClientHello>(hello.payload);
  } catch (const protocol::CodedError&) {
    return protocol::errorResponse(hello.requestId, protocol::errors::invalidHelloPayload());
  }
  const auto& versions = payload.supportedProtocolVersions;
  if (std::find(versions.begin(), versions.end(), protocol::kProtocolVersion) == versions.end()) {
    return protocol::errorResponse(hello.requestId, protocol::errors::protocolVersionUnsupported());
  }
  protocol::ServerHello answer;
  answer.hostId = manager_->hostId();
  answer.capabilities = capabilities();
  return protocol::success(hello.requestId, answer);
}

protocol::Envelope Server::request(ProtocolSession* session, const protocol::Envelope& envelope) const {
  return dispatcher_.request(session, envelope);
}

std::string encodeMessage(const protocol::Envelope& envelope) { return protocol::encode(envelope); }

}  // namespace wendloft::server
