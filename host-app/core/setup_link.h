// The host app's setup links (wendloft://connect?...): the relay, LAN and direct-tunnel
// builders, query encoding and reading a link's expiry. Pure; any thread.
#pragma once

#include <QDateTime>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "host_types.h"

namespace wendloft::host {

struct RelayConfig {
  QString relayURL;
  QString session;
  QString hostToken;
  QString relayToken;
  QString hostId;
  HostRelayVersion relayVersion = HostRelayVersion::elixirV2;
  QString pairingNonce;
};

struct LANConfig {
  QString host;
  int port = 0;
  QString token;
  QString hostId;
  QString pairingNonce;
};

struct DirectTunnelConfig {
  QString endpoint;
  QString token;
  QString hostId;
  QString pairingNonce;
};

inline constexpr int kSetupLinkLifetimeSeconds = 900;

namespace query {
// A query item's name or value as the host's links write it: only what a query may not hold
// literally is escaped, plus "&", "=", "+" and "#" so that items stay apart.
QString encodeItem(const QString& text);
// Escaped with the set of characters allowed anywhere in a URL query.
QString encodeQueryAllowed(const QString& text);
// Form encoding as the agent writes its own links: all but letters, digits and "-._~"
// escaped, a space as "+".
QString encodeForm(const QString& text);
// Escaped with the set allowed in a URL path segment.
QString encodePathSegment(const QString& text);

struct Item {
  QString name;                  // decoded
  std::optional<QString> value;  // decoded; nothing for "name" without "="
};
// The items of an encoded query, in order; "+" is kept (not read as a space).
std::vector<Item> parse(const QString& encodedQuery);
QString build(const std::vector<Item>& items);
}  // namespace query

namespace SetupLinkBuilder {
std::optional<QString> relayLink(const RelayConfig& config, const QDateTime& now);
std::optional<QString> lanLink(const LANConfig& config, const QDateTime& now);
std::optional<QString> directTunnelLink(const DirectTunnelConfig& config, const QDateTime& now);
}  // namespace SetupLinkBuilder

QString setupLinkExpiresAt(const QDateTime& now);
// The link's first expiresAt item as an instant; nothing when missing or malformed.
std::optional<QDateTime> setupLinkExpiry(const QString& link);

}  // namespace wendloft::host
