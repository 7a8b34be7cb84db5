#include "server/watch_subscriptions.h"

#include "common/log.h"
#include "protocol/watch_records.h"
#include "server/dispatcher.h"
#include "server/watch_registry.h"

namespace wendloft::server {

void updateWatchSubscription(const workspace::Manager& manager, ProtocolSession& session,
                             const protocol::Envelope& request, const protocol::Envelope& response,
                             const workspace::WatchOptions& options) {
  if (response.ok != true || request.type != "request") return;
  const bool subscribe = request.operation == "watchSubscribe";
  if (!subscribe && request.operation != "watchUnsubscribe") return;
  try {
    const auto payload =
        Dispatcher::decodePayload<protocol::WatchSubscribeRequest>(request.payload);
    const std::string key = watchKey(payload.workspaceId, payload.path);
    if (!subscribe) {
      session.cancelWatch(key);
      return;
    }
    auto send = [&session](const std::string& message) { session.writeJSON(message); };
    session.replaceWatch(key, std::make_unique<workspace::Watch>(manager, payload.workspaceId,
                                                                 payload.path, send, options));
  } catch (const protocol::CodedError&) {
    // An undecodable payload was already answered with its error; nothing to start.
  } catch (const std::exception& e) {
    log::line(std::string("watch subscription: ") + e.what());
  }
}

}  // namespace wendloft::server
