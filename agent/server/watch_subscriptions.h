// The session side of "watchSubscribe" and "watchUnsubscribe": after the answer has been
// written, a watch starts on the session (its "watchEvent" messages go to session.writeJSON from
// the watch's own thread) or stops. Called on the thread that wrote the answer; never throws.
#pragma once

#include "protocol/watch_records.h"
#include "server/session.h"
#include "workspace/manager.h"
#include "workspace/watch/watch.h"

namespace wendloft::server {

// Starts the watch, replacing one of the session's watches with the same workspace and path.
void startWatch(const workspace::Manager& manager, ProtocolSession& session,
                const protocol::WatchSubscribeRequest& request);
void stopWatch(ProtocolSession& session, const protocol::WatchSubscribeRequest& request);

}  // namespace wendloft::server
