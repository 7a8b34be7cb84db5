/*
 * Answers the messages of all sessions and spreads events to them. handleForSession() settles
 * hellos itself, and passes requests to the dispatcher only after the access check. Events go out
 * through broadcast(), except agent requests and their resolutions, which also change the pending
 * store. sessionsMu_ covers the session list, the sessions awaiting a hello and the order of
 * pending changes, so that a client connecting at any moment sees each waiting request. A
 * transport registers a session first and unregisters it before calling sessionEnded().
 */
#include "server/server.h"

#include <algorithm>

#include "platform/allocator.h"
#include "platform/executables.h"
#include "protocol/core_records.h"
#include "server/wiring.h"

namespace wendloft::server {

Server::Server(std::unique_ptr<workspace::Manager> manager, std::string token,
               std::unique_ptr<auth::DeviceStore> devices)
    : manager_(std::move(manager)),
      token_(std::move(token)),
      devices_(std::move(devices)),
      access_(std::make_unique<AccessControl>(token_, devices_.get())),
      pending_(std::make_unique<PendingRequests>()) {
  // Done in the body, when the members above exist, because the wiring is handed the whole server.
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
  // A hello is answered before the access check, so a device that has not yet authenticated can
  // still agree on the protocol version.
  if (env->type == "clientHello") {
    Answer answer{clientHello(*env), {}};
    // Only a successful hello replays the waiting requests; after a refused one they are kept for
    // the next try. The replay is put in after so that it follows the response.
    if (answer.response.ok.value_or(false)) {
      answer.after = [this](ProtocolSession& s) { replayPendingRequests(s); };
    }
    return answer;
  }
  if (env->type != "request") {
    return {protocol::errorResponse(env->requestId, protocol::errors::unknownMessageType()), {}};
  }
  if (!access_->admits(&session, env->operation)) {
    return {protocol::errorResponse(env->requestId, errors::deviceAuthRequired()), {}};
  }
  return dispatcher_.request(session, *env);
}

void Server::sessionEnded(ProtocolSession& session) const {
  session.endWatches();
  // The list is checked under the lock but memory is released outside it, so other sessions are
  // not held up. The ending session must already be unregistered, or the list would not be empty.
  bool quiet = false;
  {
    MutexLock lock(sessionsMu_);
    quiet = sessions_.empty();
  }
  // The last client has gone. What the sessions freed stays with the allocator, which keeps
  // free space inside the heap (more of it with every burst of sessions, as it fragments)
  // instead of handing it back; an agent nobody uses goes back to its idle footprint instead.
  if (quiet) platform::releaseFreeMemory();
}

void Server::registerSession(std::shared_ptr<ProtocolSession> session) {
  MutexLock lock(sessionsMu_);
  sessions_.push_back(session);
  if (session->isRelay()) {
    sendPendingLocked(*session, pending_->lastSequence());
  } else {
    // Notes where live events take over. If the last sequence number is 5 now, request 6 reaches
    // this session by broadcast, and its hello later replays only those up to 5 that still wait,
    // so none comes twice.
    awaitingHello_[session.get()] = pending_->lastSequence();
  }
}

void Server::unregisterSession(const ProtocolSession* session) {
  MutexLock lock(sessionsMu_);
  std::erase_if(sessions_, [&](const auto& s) { return s.get() == session; });
  // The key is a bare address, which a later session could be given again, so the entry must not
  // outlive this one.
  awaitingHello_.erase(session);
}

void Server::replayPendingRequests(ProtocolSession& session) const {
  MutexLock lock(sessionsMu_);
  // A relay session gets the whole waiting list again on every successful hello; any other session
  // gets it once, up to the number noted at registration.
  if (session.isRelay()) {
    // Only a registered session is sent events at all.
    const bool registered = std::any_of(sessions_.begin(), sessions_.end(),
                                        [&](const auto& s) { return s.get() == &session; });
    if (registered) sendPendingLocked(session, pending_->lastSequence());
    return;
  }
  const auto it = awaitingHello_.find(&session);
  if (it == awaitingHello_.end()) return;  // a later hello, or the unregistered stdio session
  const std::uint64_t last = it->second;
  awaitingHello_.erase(it);
  sendPendingLocked(session, last);
}

void Server::sendPendingLocked(ProtocolSession& session, std::uint64_t last) const {
  // sendEvent only queues, so holding the lock here holds no one up for a slow client.
  for (auto& event : pending_->eventsUpTo(last)) session.sendEvent(std::move(event));
}

std::size_t Server::sessionCount() const {
  MutexLock lock(sessionsMu_);
  return sessions_.size();
}

// The copied pointers keep the sessions alive while they are written to, so one that unregisters
// meanwhile may still be sent this event.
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

void Server::broadcastAgentEvent(std::string_view message, const std::string& harness) const {
  // Classified on the agent's own text, before the envelope is wrapped around it, because the id
  // and method must be top-level members.
  const AgentMessageKind kind = classifyAgentMessage(message);
  protocol::CodexEventEnvelope env;
  env.message = protocol::RawJson::fromText(std::string(message));
  env.harness = harness;
  if (kind.kind == AgentMessageKind::Kind::kOther) return broadcast(protocol::encode(env));
  broadcastPendingChange(kind, harness, protocol::encode(env));
}

void Server::broadcastPendingChange(const AgentMessageKind& kind, const std::string& harness,
                                    std::string event) const {
  const SharedMessage shared = shareMessage(std::move(event));
  // The store changes and the event is sent under the same lock that registerSession() takes. A
  // session registered before gets the event live; one registered after has it within its noted
  // number. Outside the lock, a session could miss a request or get it twice. The store's own
  // mutex is taken inside this one, and the store calls nothing that takes sessionsMu_.
  MutexLock lock(sessionsMu_);
  if (kind.kind == AgentMessageKind::Kind::kRequest) {
    pending_->add(kind, harness, shared);
  } else {
    pending_->withdraw(kind.id);
  }
  for (const auto& s : sessions_) s->sendEvent(shared);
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
  // The source's JSON goes in as it stands; without a source the member is an object whose state
  // is "disabled".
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

// The client may list several versions in any order, but only an exact match with kProtocolVersion
// is accepted. A payload that fails to decode is answered with the hello's own error instead of
// the decoder's.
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
