// Rules of the host app's value types. Pure; any thread.
#include "host_types.h"

#include <QUrl>

#include "host_build_config.h"

namespace wendloft::host {

// Maps the host app's enums to and from text and holds the rules that tie a relay URL to a relay
// version. The raw texts of mode and relay version are what the preferences store, so renaming one
// makes saved values unreadable. For URLs, inferredRelayVersion() guesses a version, while
// normalizedManagedRelayURL() uses managedRelayHosts() to decide whether to replace the URL.
QString rawText(HostingMode mode) { return mode == HostingMode::relay ? "relay" : "lan"; }

QString displayName(HostingMode mode) {
  return mode == HostingMode::relay ? "Private Relay" : "Direct (LAN)";
}

QString rawText(HostRelayVersion version) {
  return version == HostRelayVersion::goV1 ? "goV1" : "elixirV2";
}

// Exact and case-sensitive: "gov1" gives nothing, and the caller chooses the fallback.
std::optional<HostRelayVersion> relayVersionFromRawText(const QString& text) {
  if (text == "goV1") return HostRelayVersion::goV1;
  if (text == "elixirV2") return HostRelayVersion::elixirV2;
  return std::nullopt;
}

QString defaultRelayURL(HostRelayVersion version) {
  return version == HostRelayVersion::goV1 ? build::kRelayV1URL : build::kRelayV2URL;
}

QStringList managedRelayHosts() {
  QStringList hosts{QString(build::kManagedRelayHost).toLower()};
  for (const char* url : {build::kRelayV1URL, build::kRelayV2URL}) {
    const QString host = QUrl(url).host().toLower();
    if (!host.isEmpty() && !hosts.contains(host)) hosts << host;
  }
  return hosts;
}

HostRelayVersion inferredRelayVersion(const QString& url) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid()) return HostRelayVersion::elixirV2;
  // The host is tested before the path, so a host containing "elixir" decides alone. Otherwise
  // "/relay/v2/ws" gives elixirV2 and "/ws" gives goV1.
  if (parsed.host().toLower().contains("elixir")) return HostRelayVersion::elixirV2;
  if (parsed.path().toLower().contains("/relay/v2")) return HostRelayVersion::elixirV2;
  return HostRelayVersion::goV1;
}

QString normalizedManagedRelayURL(const QString& url, HostRelayVersion version) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid()) return url;
  const QString host = parsed.host().toLower();
  // The list's first entry is added without an emptiness check, so a URL without a host has to be
  // turned away before the lookup.
  if (host.isEmpty() || !managedRelayHosts().contains(host)) return url;
  // Replaces the whole URL, including any port, path or query it had.
  return defaultRelayURL(version);
}

QString describe(const AgentRunState& state) {
  switch (state.kind) {
    case AgentRunState::Kind::failed:
      return "failed: " + state.message;
    case AgentRunState::Kind::stopped:
      return "stopped";
    case AgentRunState::Kind::starting:
      return "starting";
    case AgentRunState::Kind::running:
      return "running";
  }
  return {};
}

QString rawText(HostPermissionPreflightStatus status) {
  switch (status) {
    case HostPermissionPreflightStatus::ready:
      return "ready";
    case HostPermissionPreflightStatus::readOnly:
      return "readOnly";
    case HostPermissionPreflightStatus::blocked:
      return "blocked";
    case HostPermissionPreflightStatus::missing:
      return "missing";
    case HostPermissionPreflightStatus::notDirectory:
      return "notDirectory";
  }
  return {};
}

}  // namespace wendloft::host
