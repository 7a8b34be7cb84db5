/*
 * Checks the relay settings, publishes the relay's details on the server, then runs relay sessions
 * on a detached thread. Unusable settings are logged and end only the relay part, so the caller
 * goes on to serve either way.
 */
#include "app/relay_start.h"

#include <stdexcept>
#include <thread>

#include "common/log.h"
#include "platform/system.h"
#include "relay/endpoint.h"
#include "server/relay_session.h"
#include "setup/setup_link.h"

namespace wendloft::app {

void startRelay(server::Server& server, const Options& options) {
  if (options.relayUrl.empty()) return;
  if (options.relaySession.empty()) {
    log::line("relay-session is required when relay-url is set");
    return;
  }
  relay::RelayTaskOptions task;
  try {
    // The same endpoint the setup link names, so the agent and the iPad meet at one address.
    task.endpoint = setup::relaySetupEndpoint(options.relayUrl, options.relaySession);
  } catch (const std::invalid_argument& e) {
    log::line(std::string("relay stopped: ") + e.what());
    return;
  }
  // Set before the thread starts, so the details are in place when the first session runs.
  server.setRelayInfo({"privateRelay", options.relaySession,
                       relay::relayVersionName(relay::relayProtocol(task.endpoint))});
  task.sessionId = options.relaySession;
  task.relayToken = options.relayToken;
  task.hostToken = server.token();
  task.statePath = options.relayCodecState;
  task.env = [](const char* name) { return platform::env(name); };
  // The settings move into the thread, but the server is only referenced and must outlive its use
  // there.
  std::thread([&server, task = std::move(task)] {
    try {
      const std::string stopped = server::serveRelaySessions(server, task);
      log::line("relay stopped: " + stopped);
    } catch (const std::exception& e) {
      // An exception escaping the thread function would end the whole process through
      // std::terminate.
      log::line(std::string("relay stopped: ") + e.what());
    }
  }).detach();
}

}  // namespace wendloft::app
