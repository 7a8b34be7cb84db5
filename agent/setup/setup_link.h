// The agent's setup link "wendloft://connect?..." that tells the iPad where to connect and which
// credentials to present, and the rules for choosing its endpoint. Pure functions, safe from any
// thread (localConnectHost reads the system's interface list).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_interfaces.h"

namespace wendloft::setup {

// A link is valid for this long after it was built.
inline constexpr std::chrono::seconds kSetupLinkLifetime{900};

struct SetupLinkInput {
  std::string listenAddress;   // the --addr value as given
  std::string token;           // effective host token; empty only when auth is off
  std::string relayUrl;        // --relay-url
  std::string relaySession;    // --relay-session
  std::string relayToken;      // effective relay token
  std::string hostId;          // the workspace manager's host ID
  std::string pairingNonce;    // effective pairing nonce
  std::string publicEndpoint;  // the tunnel's WebSocket endpoint when a tunnel runs, else empty
};

// The link text. Keys are form-encoded and sorted: endpoint, expiresAt, hostId, mode,
// pairingNonce, relayToken, relayVersion, sessionId, token. A relay URL makes the mode
// "privateRelay" (its normalised endpoint wins over the tunnel and the listener; an unparsable
// one keeps the direct endpoint); otherwise the mode is "sshTunnel". Never fails.
std::string setupURL(const SetupLinkInput& input,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The relay URL with its path naming the session: "", "/" and "/ws" become "/relay/<session>",
// "/relay/v2" becomes "/relay/v2/<session>", a path under "/relay/" stays, any other path gets
// "/<session>" appended; the query loses session, role and token and is re-encoded sorted.
// Throws std::invalid_argument when the URL cannot be parsed.
std::string relaySetupEndpoint(std::string_view relayUrl, std::string_view session);

// "elixirV2" when the endpoint's path, lower-cased, contains "/relay/v2"; otherwise "goV1"
// (also for an unparsable endpoint).
std::string relayVersionForURL(std::string_view endpoint);

// `now` plus 900 seconds in UTC as "YYYY-MM-DDTHH:MM:SSZ".
std::string setupLinkExpiresAt(std::chrono::system_clock::time_point now);

// The host:port for "ws://host:port/ws": an empty or wildcard host (empty, "0.0.0.0", "::",
// "[::]") is replaced by connectHost(), or 127.0.0.1 when that is empty; an IPv6 host is put in
// brackets. A listen address without a port is returned unchanged.
std::string setupAddress(std::string_view listenAddress,
                         const std::function<std::string()>& connectHost = nullptr);

// A LAN IPv4 address of this machine to advertise, or empty: the first private address
// (10/8, 172.16/12, 192.168/16) of an up, non-loopback interface, else the first other usable
// IPv4 address. Loopback and link-local addresses are never chosen.
std::string localConnectHost();
// The same choice over a given interface list.
std::string chooseConnectHost(const std::vector<platform::NetworkInterface>& interfaces);

// Whether start-up prints the link itself rather than "Setup link: managed by Wendloft Host
// app.": with --setup-link-only, or when neither VANTREL_HOST_TOKEN nor VANTREL_RELAY_TOKEN
// is set to a non-empty value (the host app sets them when it launches the agent).
bool printsSetupLink(bool setupLinkOnly, std::string_view hostTokenEnv,
                     std::string_view relayTokenEnv);

}  // namespace wendloft::setup
