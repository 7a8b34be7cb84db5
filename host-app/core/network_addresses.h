// Addresses the host app advertises: the best LAN IPv4 address of this machine, and the
// WebSocket endpoint of a public tunnel URL. Pure apart from listing interfaces; any thread.
#pragma once

#include <QString>
#include <optional>
#include <vector>

namespace wendloft::host {

struct InterfaceAddress {
  bool isUp = false;
  bool isLoopback = false;
  QString ipv4;  // numeric text; empty for other address families
};

// The system's interface addresses in system order (QNetworkInterface).
std::vector<InterfaceAddress> systemInterfaceAddresses();
// The first private address (10/8, 172.16/12, 192.168/16) of an up, non-loopback interface,
// else the first other such address that is not link-local; nothing when there is none.
std::optional<QString> bestLANAddress(const std::vector<InterfaceAddress>& addresses);
bool isPrivateIPv4(const QString& text);

// https -> wss, http -> ws (ws and wss stay), path + "/ws", no query or fragment.
std::optional<QString> directTunnelWebSocketEndpoint(const QString& publicURL);

}  // namespace wendloft::host
