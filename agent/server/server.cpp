#include "server/server.h"

#include <algorithm>

#include "platform/executables.h"
#include "protocol/core_records.h"
#include "server/wiring.h"

namespace wendloft::server {

Server::Server(std::unique_ptr<workspace::Manager> manager, std::string token,
               std::unique_ptr<auth::DeviceStore> devices)
    : manager_(std::move(manager)),
      token_(std::move(token)),
      devices_(std::move(devices)),
      access_(std::make_unique<AccessControl>(token_, devices_.get())) {
  subsystems_ = wireSubsystems(*this);
}

protocol::HostCapabilities Server::capabilities() const {
  // Whether Claude Code is installed is looked up once: PATH does not change under us.
  static const bool claudeInstalled = platform::findExecutable("claude").has_value();
  protocol::HostCapabilities caps;
  caps.claudeCode = claudeInstalled;
  return caps;
}

Answer Server::handleForSession(ProtocolSession& session, IncomingMessage& message) const {
  const protocol::Envelope* env = message.envelope();
  if (env == nullptr) return {protocol::errorResponse("", message.error()), {}};
  if (env->type == "clientHello") return {clientHello(*env), {}};
  if (env->type != "request") {
    return {protocol::errorResponse(env->requestId, protocol::errors::unknownMessageType()), {}};
  }
  if (!access_->admits(&session, env->operation)) {
    return {protocol::errorResponse(env->requestId, errors::deviceAuthRequired()), {}};
  }
  return dispatcher_.request(session, *env);
}

void Server::sessionEnded(ProtocolSession& session) const { session.endWatches(); }

void Server::registerSession(std::shared_ptr<ProtocolSession> session) {
  MutexLock lock(sessionsMu_);
  sessions_.push_back(std::move(session));
}

void Server::unregisterSession(const ProtocolSession* session) {
  MutexLock lock(sessionsMu_);
  std::erase_if(sessions_, [&](const auto& s) { return s.get() == session; });
}

std::size_t Server::sessionCount() const {
  MutexLock lock(sessionsMu_);
  return sessions_.size();
}

void Server::broadcast(std::string message) const {
  // Copy the list so that no lock is held while writing; every session queues the same bytes.
  std::vector<std::shared_ptr<ProtocolSession>> targets;
  {
    MutexLock lock(sessionsMu_);
    targets = sessions_;
  }
  if (targets.empty()) return;
  const SharedMessage shared = shareMessage(std::move(message));
  for (const auto& s : targets) s->sendEvent(shared);
}

void Server::broadcastAgentEvent(const protocol::RawJson& message,
                                 const std::string& harness) const {
  protocol::CodexEventEnvelope env;
  env.message = message;
  env.harness = harness;
  broadcast(protocol::encode(env));
}

void Server::broadcastTerminalEvent(const protocol::TerminalSnapshot& snapshot) const {
  protocol::TerminalEventEnvelope env;
  env.event = snapshot;
  broadcast(protocol::encode(env));
}

void Server::setRelayInfo(RelayInfo info) {
  WriterLock lock(relayInfoMu_);
  relayInfo_ = std::move(info);
}

RelayInfo Server::relayInfo() const {
  ReaderLock lock(relayInfoMu_);
  return relayInfo_;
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

std::string encodeMessage(const protocol::Envelope& envelope) { return protocol::encode(envelope); }

}  // namespace wendloft::server
