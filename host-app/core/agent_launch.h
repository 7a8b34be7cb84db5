// How the agent is launched: finding its executable, its argument list and environment for
// the chosen hosting mode, the PATH it gets and its relay codec state file. Pure apart from
// file-system queries; any thread.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

#include "host_types.h"

namespace wendloft::host {

class HostPreferences;

// The wendloft-agent next to the host executable (the installed layout), else the one of the
// build tree the host was built in (<build>/agent beside <build>/host-app or <build>/tests/host).
std::optional<QString> locateAgentBinary(const QString& hostExecutableFolder);

// The inherited PATH (or a minimal one) followed by the usual tool folders that exist under
// `home` and on the system, each once.
QString augmentedToolPath(const std::optional<QString>& base, const QString& home);

// <home>/.wendloft/relay-codec-state/<hostId>-<version>-<session>.json; the folder is created.
QString relayCodecStatePath(const QString& home, const QString& hostId, const QString& session,
                            HostRelayVersion relayVersion);

struct AgentLaunchSettings {
  QStringList workspaces;
  HostingMode mode = HostingMode::lan;
  int lanPort = 8765;
  bool lanBindAll = true;
  bool ngrokTunnelEnabled = false;
  QString ngrokAuthtoken;
  QString relayURL;
  HostRelayVersion relayVersion = HostRelayVersion::elixirV2;
};
AgentLaunchSettings launchSettings(const HostPreferences& preferences);

QStringList agentArguments(const AgentLaunchSettings& settings, const HostCredentials& credentials,
                           const QString& home);
// Secrets reach the agent only here, never on its command line.
QProcessEnvironment agentEnvironment(const QProcessEnvironment& inherited,
                                     const AgentLaunchSettings& settings,
                                     const HostCredentials& credentials, const QString& home);

}  // namespace wendloft::host
