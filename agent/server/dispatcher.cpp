#include "server/dispatcher.h"

namespace wendloft::server {

void Dispatcher::addRaw(std::string name, Handler handler) {
  handlers_[std::move(name)] = std::move(handler);
}

protocol::Envelope Dispatcher::request(ProtocolSession* session,
                                       const protocol::Envelope& envelope) const {
  const auto it = handlers_.find(envelope.operation);
  if (it == handlers_.end()) {
    return protocol::errorResponse(envelope.requestId, protocol::errors::unknownOperation());
  }
  try {
    return protocol::success(envelope.requestId, it->second(RequestContext{session, envelope}));
  } catch (const protocol::EncodeError&) {
    return protocol::errorResponse(envelope.requestId,
                                   protocol::CodedError("internal_error", "Could not encode response."));
  } catch (...) {
    return protocol::fromError(envelope.requestId, std::current_exception());
  }
}

}  // namespace wendloft::server
