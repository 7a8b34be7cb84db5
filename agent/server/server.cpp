#include "server/server.h"

#include <algorithm>
#include <cmath>

#include "platform/executables.h"
#include "platform/system.h"
#include "protocol/core_records.h"
#include "server/watch_subscriptions.h"
#include "workspace/operations.h"

namespace wendloft::server {

Server::Server(std::unique_ptr<workspace::Manager> manager, std::string token)
    : manager_(std::move(manager)), token_(std::move(token)) {
  registerCoreOperations();
  workspace::registerOperations(dispatcher_, *manager_);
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
    return r;
  });
}

protocol::Envelope Server::handleForSession(ProtocolSession* session, std::string_view text) const {
  protocol::Envelope env;
  try {
    env = protocol::parseEnvelope(text);
  } catch (const protocol::CodedError& e) {
    return protocol::errorResponse("", e);
  }
  return handleEnvelope(session, env);
}

protocol::Envelope Server::handleForSession(ProtocolSession* session, boost::json::value message) const {
  protocol::Envelope env;
  try {
    env = protocol::envelopeFromValue(std::move(message));
  } catch (const protocol::CodedError& e) {
    return protocol::errorResponse("", e);
  }
  return handleEnvelope(session, env);
}

protocol::Envelope Server::handleEnvelope(ProtocolSession* session, const protocol::Envelope& env) const {
  if (env.type == "clientHello") return clientHello(env);
  if (env.type == "request") return request(session, env);
  return protocol::errorResponse(env.requestId, protocol::errors::unknownMessageType());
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

void Server::afterAnswer(ProtocolSession& session, const protocol::Envelope& request,
                         const protocol::Envelope& response) const {
  updateWatchSubscription(*manager_, session, request, response);
}

std::string encodeMessage(const protocol::Envelope& envelope) { return protocol::encode(envelope); }

}  // namespace wendloft::server
