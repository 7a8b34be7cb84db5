// The host app's value types: hosting mode, relay version, run state, credentials, folder
// grants and preflight items, with the rules that belong to them. Pure; any thread.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

namespace wendloft::host {

inline constexpr char kHostName[] = "Wendloft Host";
inline constexpr char kSettingsOrganization[] = "Wendloft";

enum class HostingMode { lan, relay };
QString rawText(HostingMode mode);
QString displayName(HostingMode mode);

enum class HostRelayVersion { goV1, elixirV2 };
QString rawText(HostRelayVersion version);
std::optional<HostRelayVersion> relayVersionFromRawText(const QString& text);
QString defaultRelayURL(HostRelayVersion version);
// The managed relay service's host and the hosts of both default URLs, lower-cased.
QStringList managedRelayHosts();
HostRelayVersion inferredRelayVersion(const QString& url);
// A URL on a managed relay host follows the selected version; a custom one stays as typed.
QString normalizedManagedRelayURL(const QString& url, HostRelayVersion version);

struct AgentRunState {
  enum class Kind { failed, stopped, starting, running };
  Kind kind = Kind::stopped;
  QString message;  // only for failed

  static AgentRunState failed(const QString& message) { return {Kind::failed, message}; }
  static AgentRunState stopped() { return {Kind::stopped, {}}; }
  static AgentRunState starting() { return {Kind::starting, {}}; }
  static AgentRunState running() { return {Kind::running, {}}; }
  bool operator==(const AgentRunState&) const = default;
};
QString describe(const AgentRunState& state);

struct HostCredentials {
  QString hostId;
  QString hostToken;
  QString relayToken;
  QString relaySessionId;
  QString pairingNonce;
  HostRelayVersion relayVersion = HostRelayVersion::elixirV2;
  QDateTime createdAt;
  QDateTime rotatedAt;
  bool operator==(const HostCredentials&) const = default;
};

struct HostPermissionGrant {
  QString path;
  QByteArray bookmark;  // empty outside macOS
  QDateTime grantedAt;
};

enum class HostPermissionPreflightStatus { ready, readOnly, blocked, missing, notDirectory };
QString rawText(HostPermissionPreflightStatus status);

struct HostPermissionPreflightItem {
  QString path;
  bool exists = false;
  bool isDirectory = false;
  bool canRead = false;
  bool canWrite = false;
  HostPermissionPreflightStatus status = HostPermissionPreflightStatus::missing;
  QString message;
  bool hasGrant = false;
};

}  // namespace wendloft::host
