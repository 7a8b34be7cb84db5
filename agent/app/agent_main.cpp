#include "app/agent_main.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>

#include "app/options.h"
#include "auth/device_store.h"
#include "common/encoding.h"
#include "common/log.h"
#include "platform/random.h"
#include "platform/system.h"
#include "server/http_listener.h"
#include "server/server.h"
#include "server/stdio_transport.h"

namespace wendloft::app {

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
  Options options;
  FlagSet flags("wendloft-agent");
  defineFlags(flags, options);
  const auto parsed = flags.parse(args);
  if (parsed.outcome == FlagSet::Outcome::kHelp) {
    std::cerr << flags.usage();
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::kError) {
    std::cerr << parsed.error << "\n" << flags.usage();
    return 2;
  }

  std::unique_ptr<workspace::Manager> manager;
  try {
    manager = std::make_unique<workspace::Manager>(options.workspaces);
  } catch (const std::exception& e) {
    log::fatal(std::string("workspace setup: ") + e.what());
  }
  manager->setHostId(platform::env("VANTREL_HOST_ID"));

  resolveSecrets(options);
  bool tokenGenerated = false;
  if (options.token.empty() && !options.insecureNoAuth) {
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

  if (options.stdio) {
    try {
      server::serveStdio(server, STDIN_FILENO, STDOUT_FILENO);
    } catch (const std::exception& e) {
      log::fatal(e.what());
    }
    return 0;
  }

  std::string host, port;
  if (!server::splitHostPort(options.addr, host, port)) {
    log::fatal("listen tcp: address " + options.addr + ": missing port in address");
  }
  const auto authorize = [&server](const server::UpgradeRequest& r) { return server.access().authorized(r); };
  std::unique_ptr<server::HttpListener> listener;
  try {
    listener = std::make_unique<server::HttpListener>(server, authorize, host, port);
  } catch (const std::exception& e) {
    log::fatal(std::string("listen tcp ") + options.addr + ": " + e.what());
  }

  std::printf("Wendloft host agent listening on http://%s\n", options.addr.c_str());
  std::printf("Trusted device store: %s\n", options.trustStore.c_str());
  std::printf("WebSocket endpoint: ws://%s/ws\n", listener->localAddress().c_str());
  if (!options.relayUrl.empty()) {
    std::printf("Relay host session: %s (%s)\n", options.relaySession.c_str(), options.relayUrl.c_str());
  }
  if (tokenGenerated) {
    std::printf("Generated one-time token: %s\n", options.token.c_str());
    std::printf("Use this token in the iPad app connection form.\n");
  } else if (!options.token.empty()) {
    std::printf(options.tokenFromEnvironment ? "Using host token from environment.\n"
                                             : "Using host token from command-line flag.\n");
  } else {
    std::printf("Auth disabled by --insecure-no-auth. Do not expose this listener.\n");
  }
  std::fflush(stdout);
  if (options.setupLinkOnly) return 0;
  listener->run(2);
  log::fatal("http server stopped");
}

}  // namespace wendloft::app
