#include "app/agent_main.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>

#include "app/options.h"
#include "app/relay_start.h"
#include "auth/device_store.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/path.h"
#include "platform/random.h"
#include "platform/system.h"
#include "app/serve_network.h"
#include "platform/allocator.h"
#include "platform/descriptor_limit.h"
#include "platform/exit_kill.h"
#include "server/server.h"
#include "server/stdio_transport.h"
#include "workspace/manager.h"

namespace wendloft::app {

namespace {

// Saves note their temporary files in the state folder while those have names; what an agent
// killed in that moment left behind is removed here, before this agent saves anything.
void useSaveJournal(workspace::Manager& manager) {
  const std::string home = platform::homeFolder();
  if (home.empty()) return;
  auto journal =
      std::make_unique<platform::TempFileJournal>(path::join(home, ".wendloft/saves-in-progress"));
  if (const std::size_t removed = journal->removeStrays()) {
    log::line("removed " + std::to_string(removed) +
              " temporary file(s) left by interrupted saves");
  }
  manager.useTempFileJournal(std::move(journal));
}

}  // namespace

std::string randomToken() {
  try {
    return encoding::base64UrlNoPad(platform::randomBytes(24));
  } catch (const std::exception&) {
    return "dev-" + std::to_string(::getpid());
  }
}

int runAgent(const std::vector<std::string>& args) {
  // A peer that goes away (a child's pipe, a socket) is an error to handle where it happens,
  // not a signal that ends the agent.
  ::signal(SIGPIPE, SIG_IGN);
  platform::tuneAllocator();
  // Connections, sessions and their files are bounded by the agent's own caps, not by whatever
  // descriptor limit the launching shell happened to set.
  platform::raiseDescriptorLimit();
  log::setBeforeFatalExit(platform::endRegisteredGroupsNow);
  Options options;
  FlagSet flags("wendloft-agent");
  defineFlags(flags, options);
  if (const auto answered = parseOrAnswer(flags, args, options)) return *answered;
  // Forked now, while the agent is one small thread, rather than at its first child.
  platform::startOrphanWatcher();

  std::unique_ptr<workspace::Manager> manager;
  try {
    manager = std::make_unique<workspace::Manager>(options.workspaces);
  } catch (const std::exception& e) {
    log::fatal(std::string("workspace setup: ") + e.what());
  }
  manager->setHostId(platform::env("VANTREL_HOST_ID"));
  useSaveJournal(*manager);

  resolveSecrets(options);
  bool tokenGenerated = false;
  // Over stdio without a relay the token guards nothing (no listener, no link, no relay key),
  // so none is made; that also spares an idle stdio agent the random generator's set-up.
  const bool tokenUsed = !options.stdio || !options.relayUrl.empty();
  if (options.token.empty() && !options.insecureNoAuth && tokenUsed) {
    options.token = randomToken();
    tokenGenerated = true;
  }

  std::unique_ptr<auth::DeviceStore> devices;
  try {
    devices = auth::DeviceStore::open(options.trustStore);
  } catch (const std::exception& e) {
    log::fatal(std::string("open trust store: ") + e.what());
  }

  server::Server server(std::move(manager), options.token, std::move(devices));
  server.access().setPairingNonce(options.pairingNonce);
  startRelay(server, options);

  if (options.stdio) {
    try {
      server::serveStdio(server, STDIN_FILENO, STDOUT_FILENO);
    } catch (const std::exception& e) {
      log::fatal(e.what());
    }
    return 0;
  }

  return serveNetwork(server, options, tokenGenerated);
}

}  // namespace wendloft::app
