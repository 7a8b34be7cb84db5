/*
 * Looks up an operation by its exact name, runs its handler and turns the result or the exception
 * into a response envelope. The caller writes that response first and then calls finish, which
 * runs any work the handler left behind.
 */
#include "server/dispatcher.h"

#include "common/log.h"

namespace wendloft::server {

void Answer::finish(ProtocolSession& session) {
  if (!after) return;
  try {
    after(session);
  } catch (const std::exception& e) {
    log::line(std::string("after answer: ") + e.what());
  }
  after = nullptr;
}

void Dispatcher::addRaw(std::string name, Handler handler) {
  handlers_[std::move(name)] = std::move(handler);
}

Answer Dispatcher::request(ProtocolSession& session, const protocol::Envelope& envelope) const {
  const auto it = handlers_.find(envelope.operation);
  if (it == handlers_.end()) {
    return {protocol::errorResponse(envelope.requestId, protocol::errors::unknownOperation()), {}};
  }
  Answer answer;
  try {
    // The handler may fill answer.after through this pointer before something throws, which is why
    // both catch blocks clear it.
    answer.response = protocol::success(
        envelope.requestId, it->second(RequestContext{session, envelope, &answer.after}));
  } catch (const protocol::EncodeError&) {
    answer.after = nullptr;
    answer.response = protocol::errorResponse(
        envelope.requestId, protocol::CodedError("internal_error", "Could not encode response."));
  } catch (...) {
    answer.after = nullptr;
    answer.response = protocol::fromError(envelope.requestId, std::current_exception());
  }
  return answer;
}

}  // namespace wendloft::server
