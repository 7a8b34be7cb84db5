// Starting and stopping watches after "watchSubscribe" and "watchUnsubscribe" answers have been
// written. Called by every transport through Server::afterAnswer, on the thread that wrote the
// answer; the watch's own work runs on the watch's thread.
#pragma once

#include "protocol/envelope.h"
#include "server/session.h"
#include "workspace/manager.h"
#include "workspace/watch.h"

namespace wendloft::server {

// Does nothing unless `response` is a successful answer to a watch request. Never throws.
void updateWatchSubscription(const workspace::Manager& manager, ProtocolSession& session,
                             const protocol::Envelope& request, const protocol::Envelope& response,
                             const workspace::WatchOptions& options = {});

}  // namespace wendloft::server
