/*
 * Turns a subscribe or unsubscribe request into a replace or a cancel on the session, both under
 * the key that watchKey() builds from the request's workspace id and path.
 */
#include "server/watch_subscriptions.h"

#include "common/log.h"
#include "server/watch_registry.h"

namespace wendloft::server {

void startWatch(const workspace::Manager& manager, ProtocolSession& session,
                const protocol::WatchSubscribeRequest& request) {
  // The answer is already out, so a watch that cannot be built or started is only logged.
  try {
    auto send = [&session](const std::string& message) { session.writeJSON(message); };
    session.replaceWatch(watchKey(request.workspaceId, request.path),
                         std::make_unique<workspace::Watch>(manager, request.workspaceId,
                                                            request.path, send));
  } catch (const std::exception& e) {
    log::line(std::string("watch subscription: ") + e.what());
  }
}

void stopWatch(ProtocolSession& session, const protocol::WatchSubscribeRequest& request) {
  session.cancelWatch(watchKey(request.workspaceId, request.path));
}

}  // namespace wendloft::server
