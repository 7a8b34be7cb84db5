// The desktop action follower: Codex threads running in the Codex desktop app ask their approvals
// and questions there. The follower connects to the desktop app's IPC socket as one more client,
// follows the conversation state of every thread a client has opened, shows each pending desktop
// request to every client as a server request marked "desktopIPCApproval", sends the client's
// answer back to the desktop app, and withdraws requests that disappear with
// serverRequest/resolved. Public members may be called from any thread (the request workers);
// the connection's own thread reads frames and applies state changes one at a time. The sink is
// called with no lock held.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codex/desktop_state.h"
#include "codex/rollout_mirror.h"
#include "common/mutex.h"
#include "protocol/codex_records.h"
#include "protocol/raw_json.h"

namespace wendloft::codex {

// A failed reply to a desktop request; its text is what the client is shown.
class DesktopFollowerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DesktopFollowerOptions {
  std::chrono::milliseconds dialTimeout{2000};
  std::chrono::milliseconds requestTimeout{10000};
};

class DesktopFollower {
 public:
  DesktopFollower(std::string socketPath, NotificationSink send,
                  DesktopFollowerOptions options = {});
  ~DesktopFollower();  // closes the connection and waits for its thread
  DesktopFollower(const DesktopFollower&) = delete;
  DesktopFollower& operator=(const DesktopFollower&) = delete;

  // A Codex request about to be sent: thread/read and thread/resume mark the thread followed.
  void observe(std::string_view method, const protocol::RawJson& params);
  // The whole answer line of a thread/read or thread/resume that succeeded.
  void observeResponse(std::string_view method, std::string_view line);
  // A client's reply: false when it is not for a desktop request. Throws DesktopFollowerError
  // when it is but could not be delivered; the request then stays pending.
  bool respond(const protocol::RawJson& id, const protocol::RawJson& result,
               const std::optional<protocol::CodexReplyError>& error);

  bool connectedForTest() const;
  std::size_t pendingRoutesForTest() const;

 private:
  struct Connection;
  struct Waiter;
  using Outbox = std::vector<std::string>;

  void ensureConnected();
  void runConnection();
  void readLoop(const std::shared_ptr<Connection>& conn, std::shared_ptr<Waiter> init);
  void closeConn(const std::shared_ptr<Connection>& conn);
  void handleEnvelope(const std::shared_ptr<Connection>& conn, const boost::json::object& envelope);
  void handleThreadStreamStateChanged(const boost::json::object& params);
  void recoverThreadBaseline(const std::string& threadId,
                             const std::optional<boost::json::object>& baseline,
                             const std::vector<boost::json::object>& changes);
  void syncProjectedActionsLocked(const std::string& threadId,
                                  const std::vector<DesktopAction>& actions, Outbox& out)
      WL_REQUIRES(mu_);
  void sendIpcRequest(const std::string& method, boost::json::object params);
  void writeEnvelope(const std::shared_ptr<Connection>& conn, const boost::json::object& envelope);
  void flush(const Outbox& out);
  void logRefusal(const std::string& reason);

  // Constant after construction.
  const std::string socketPath_;
  const NotificationSink send_;
  const DesktopFollowerOptions options_;

  mutable Mutex mu_;
  std::shared_ptr<Connection> conn_ WL_GUARDED_BY(mu_);
  std::string clientId_ WL_GUARDED_BY(mu_);
  bool connecting_ WL_GUARDED_BY(mu_) = false;
  bool stopping_ WL_GUARDED_BY(mu_) = false;
  std::string lastRefusal_ WL_GUARDED_BY(mu_);  // logged once until it changes
  std::set<std::string, std::less<>> activeThreads_ WL_GUARDED_BY(mu_);
  std::map<std::string, boost::json::object, std::less<>> states_ WL_GUARDED_BY(mu_);
  std::set<std::string, std::less<>> recovering_ WL_GUARDED_BY(mu_);
  std::map<std::string, std::vector<boost::json::object>, std::less<>> queuedChanges_
      WL_GUARDED_BY(mu_);
  std::map<std::string, DesktopActionRoute, std::less<>> pendingRoutes_ WL_GUARDED_BY(mu_);
  // Requests answered from here that the desktop state still lists (its next change may come
  // before the desktop has applied the answer): not shown again until they leave the state.
  std::map<std::string, std::string, std::less<>> answered_ WL_GUARDED_BY(mu_);  // key → thread
  std::map<std::string, std::shared_ptr<Waiter>, std::less<>> pendingIpc_ WL_GUARDED_BY(mu_);
  std::thread connectionThread_ WL_GUARDED_BY(mu_);  // the one that ran or runs the connection
};

// The reply the desktop app expects for a client's answer: (IPC method, params), or nothing
// when the answer fits no form the route's method allows.
std::optional<std::pair<std::string, boost::json::object>> desktopReplyRequest(
    const DesktopActionRoute& route, const protocol::RawJson& result);

}  // namespace wendloft::codex
