// Fuzz target: the URLs an operator or the environment gives the agent: a relay URL and session
// for the setup link and the relay endpoint, a listen address, and the proxy variables read when
// the relay is dialled. Lines: relay URL, session, listen address, proxy URL, NO_PROXY.
#include <cstdlib>

#include "fuzz_support.h"
#include "relay/endpoint.h"
#include "setup/setup_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = wendloft::fuzz::split(wendloft::fuzz::asText(data, size), '\n');
  parts.resize(5);
  const std::string relayUrl(parts[0]), session(parts[1]), listen(parts[2]);
  const std::string proxy(parts[3]), noProxy(parts[4]);

  std::string endpoint = relayUrl;
  try {
    endpoint = wendloft::setup::relaySetupEndpoint(relayUrl, session);
  } catch (const std::invalid_argument&) {
  }
  (void)wendloft::setup::relayVersionForURL(endpoint);
  (void)wendloft::setup::setupAddress(listen, [] { return std::string("192.168.1.20"); });

  wendloft::setup::SetupLinkInput link;
  link.listenAddress = listen;
  link.token = "token";
  link.relayUrl = relayUrl;
  link.relaySession = session;
  link.relayToken = "relay-token";
  link.hostId = "host_0123456789ab";
  (void)wendloft::setup::setupURL(link, std::chrono::system_clock::time_point{});

  for (const std::string& url : {relayUrl, endpoint}) {
    (void)wendloft::relay::relayProtocol(url);
    wendloft::relay::DialTarget target;
    try {
      target = wendloft::relay::dialTarget(url);
    } catch (const std::invalid_argument&) {
      continue;
    }
    if (target.host.empty() || target.port.empty()) std::abort();
    try {
      (void)wendloft::relay::proxyFor(target, [&](const char* name) {
        const std::string_view n = name;
        if (n == "NO_PROXY" || n == "no_proxy") return noProxy;
        return proxy;
      });
    } catch (const std::invalid_argument&) {
    }
  }
  return 0;
}
