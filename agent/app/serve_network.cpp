/*
 * Brings the network side up in a fixed order: bind the listener, open the optional ngrok tunnel
 * to it, print the banner and setup link, then serve. The order matters because the tunnel and the
 * link both need the port that was actually bound. Start-up failures go through log::fatal, except
 * a QR code that cannot be drawn, which is only logged. With setupLinkOnly both the tunnel and the
 * listener are shut and the call returns instead of serving.
 */
#include "app/serve_network.h"

#include <chrono>
#include <cstdio>

#include "common/host_port.h"
#include "common/log.h"
#include "common/strings.h"
#include "platform/system.h"
#include "protocol/record.h"
#include "protocol/tunnel_records.h"
#include "server/http_listener.h"
#include "setup/ngrok_tunnel.h"
#include "setup/qr_terminal.h"
#include "setup/setup_link.h"
#include "setup/tunnel.h"

namespace wendloft::app {

namespace {
// Blanks around the mode and letter case do not matter, so " NGROK " matches too.
bool isNgrok(const std::string& tunnelMode) {
  return strings::equalsIgnoringCase(strings::trim(tunnelMode), "ngrok");
}
}  // namespace

std::string listenAddressFor(const std::string& addr, const std::string& tunnelMode) {
  const auto split = net::splitHostPort(addr);
  if (!split) return {};
  if (isNgrok(tunnelMode) && (split->host.empty() || split->host == "0.0.0.0" || split->host == "::")) {
    return net::joinHostPort("127.0.0.1", split->port);
  }
  return addr;
}

int serveNetwork(server::Server& server, const Options& options, bool tokenGenerated) {
  // Static because the server is given a callback that reads it and outlives this call when only
  // the setup link is wanted.
  static setup::SharedTunnelStatus tunnelStatus;
  server.setTunnelStatusSource([] { return protocol::encodePayload(tunnelStatus.get()); });

  const std::string listenAddress = listenAddressFor(options.addr, options.tunnelMode);
  const auto hostPort = net::splitHostPort(listenAddress);
  // hostPort is dereferenced from here on, which relies on log::fatal not returning.
  if (!hostPort) log::fatal("listen tcp: address " + options.addr + ": missing port in address");
  const auto authorize = [&server](const server::UpgradeRequest& r) { return server.access().authorized(r); };
  std::unique_ptr<server::HttpListener> listener;
  try {
    listener = std::make_unique<server::HttpListener>(server, authorize, hostPort->host, hostPort->port);
  } catch (const std::exception& e) {
    log::fatal("listen tcp " + listenAddress + ": " + e.what());
  }

  std::unique_ptr<setup::NgrokTunnel> tunnel;
  std::string publicEndpoint;
  const std::string_view mode = strings::trim(options.tunnelMode);
  if (!mode.empty()) {
    // Any other non-blank mode is refused rather than ignored, so a misspelt provider does not
    // leave the agent running without its tunnel.
    if (!isNgrok(options.tunnelMode)) log::fatal("unsupported tunnel mode " + strings::quote(mode));
    try {
      // The tunnel forwards to the bound address, which has the real port even when port 0 was
      // asked for. The deadline is on the steady clock, so changes to the wall clock do not move
      // it.
      tunnel = setup::startNgrokTunnel(tunnelStatus, options.ngrokAuthtoken, "http://" + listener->localAddress(),
                                       std::chrono::steady_clock::now() + setup::kTunnelStartTimeout);
      publicEndpoint = setup::webSocketEndpointForPublicTunnel(tunnel->publicUrl());
    } catch (const std::exception& e) {
      log::fatal(e.what());
    }
    std::printf("Ngrok tunnel endpoint: %s\n", publicEndpoint.c_str());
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

  // With port 0 the system chose the port: the link must name the one actually listening.
  std::string linkAddress = options.addr;
  if (hostPort->port == "0") {
    if (const auto bound = net::splitHostPort(listener->localAddress())) {
      linkAddress = net::joinHostPort(hostPort->host, bound->port);
    }
  }
  const std::string link = setup::setupURL({linkAddress, options.token, options.relayUrl, options.relaySession,
                                            options.relayToken, server.manager().hostId(), options.pairingNonce,
                                            publicEndpoint});
  // The environment is read again here because, after resolveSecrets, the options no longer show
  // where the relay token came from.
  if (setup::printsSetupLink(options.setupLinkOnly, platform::env("VANTREL_HOST_TOKEN"),
                             platform::env("VANTREL_RELAY_TOKEN"))) {
    std::printf("Setup link: %s\n", link.c_str());
  } else {
    std::printf("Setup link: managed by Wendloft Host app.\n");
  }
  if (options.printQr) {
    try {
      const std::string qr = setup::setupQRCode(link);
      std::printf("%s\n", qr.c_str());
    } catch (const std::exception& e) {
      std::fflush(stdout);
      log::line(std::string("could not render setup QR: ") + e.what());
    }
  }
  // Standard output is usually block-buffered when it is a pipe, so without this flush a launching
  // program might not see the banner while run is serving.
  std::fflush(stdout);

  if (options.setupLinkOnly) {
    // The tunnel goes first, before the listener it forwards to.
    tunnel.reset();
    listener->close();
    return 0;
  }
  listener->run(2);
  log::fatal("http server stopped");
}

}  // namespace wendloft::app
