// LAN address choice and tunnel endpoints. Any thread.
#include "network_addresses.h"

#include <QNetworkInterface>
#include <QUrl>

namespace wendloft::host {

// Finds the addresses under which this host can be reached. systemInterfaceAddresses() lists the
// interfaces as plain values and bestLANAddress() picks from such a list, so the choice can run on
// made-up lists too. directTunnelWebSocketEndpoint() works separately, on a tunnel's public URL.
std::vector<InterfaceAddress> systemInterfaceAddresses() {
  std::vector<InterfaceAddress> addresses;
  for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
    const bool up = interface.flags().testFlag(QNetworkInterface::IsUp);
    const bool loopback = interface.flags().testFlag(QNetworkInterface::IsLoopBack);
    for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
      const QHostAddress ip = entry.ip();
      const bool ipv4 = ip.protocol() == QAbstractSocket::IPv4Protocol;
      addresses.push_back({up, loopback, ipv4 ? ip.toString() : QString()});
    }
  }
  return addresses;
}

// Looks only at the second part, since bestLANAddress() has already matched "172.": 16 to 31 pass,
// 32 does not.
bool isPrivateIPv4(const QString& text) {
  const QStringList parts = text.split('.', Qt::SkipEmptyParts);
  if (parts.size() < 2) return false;
  bool ok = false;
  const int second = parts[1].toInt(&ok, 10);
  return ok && second >= 16 && second <= 31;
}

std::optional<QString> bestLANAddress(const std::vector<InterfaceAddress>& addresses) {
  std::optional<QString> fallback;
  for (const InterfaceAddress& address : addresses) {
    if (!address.isUp || address.isLoopback || address.ipv4.isEmpty()) continue;
    const QString& text = address.ipv4;
    if (text.startsWith("169.254")) continue;
    // The closing dots matter: "10" alone would also match 100.x addresses.
    if (text.startsWith("10.") || text.startsWith("192.168.") ||
        (text.startsWith("172.") && isPrivateIPv4(text))) {
      return text;
    }
    // Only remembered, because a private address may still follow in the list.
    if (!fallback) fallback = text;
  }
  return fallback;
}

std::optional<QString> directTunnelWebSocketEndpoint(const QString& publicURL) {
  if (publicURL.isEmpty()) return std::nullopt;
  QUrl url(publicURL, QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme == "https" || scheme == "wss") {
    url.setScheme("wss");
  } else if (scheme == "http" || scheme == "ws") {
    url.setScheme("ws");
  } else {
    return std::nullopt;
  }
  // Stays percent-encoded until setPath(), whose default mode would turn "%20" into "%2520".
  // "/a/b/" becomes "/a/b/ws", and "/" becomes "/ws".
  QString path = url.path(QUrl::FullyEncoded);
  while (path.startsWith('/')) path.remove(0, 1);
  while (path.endsWith('/')) path.chop(1);
  path = path.isEmpty() ? "/ws" : "/" + path + "/ws";
  url.setPath(path, QUrl::TolerantMode);
  // A null string removes the query with its "?"; an empty non-null one would leave the "?"
  // behind.
  url.setQuery(QString());
  url.setFragment(QString());
  return url.toString(QUrl::FullyEncoded);
}

}  // namespace wendloft::host
