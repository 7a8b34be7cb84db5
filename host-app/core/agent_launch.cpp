// Agent executable, arguments and environment. Any thread.
#include "agent_launch.h"

#include <QDir>
#include <QFileInfo>

#include "host_preferences.h"

namespace wendloft::host {

// Turns a snapshot of the preferences and a set of credentials into what is needed to start the
// agent process: a path, an argument list and an environment. launchSettings copies the
// preferences into a plain struct, which agentArguments and agentEnvironment both read, so the two
// should be given the same snapshot and credentials to agree on the mode. Nothing is kept between
// calls. Building relay arguments also creates a folder on disk.
std::optional<QString> locateAgentBinary(const QString& hostExecutableFolder) {
  const QDir folder(hostExecutableFolder);
  const QString installed = folder.filePath("wendloft-agent");
  if (QFileInfo(installed).isFile()) return installed;
  for (const char* relative : {"../agent/wendloft-agent", "../../agent/wendloft-agent"}) {
    // With the host in /b/tests/host, the first pattern gives /b/tests/agent/wendloft-agent and
    // the second /b/agent/wendloft-agent; cleanPath folds the ".." parts away.
    const QFileInfo candidate(QDir::cleanPath(folder.filePath(relative)));
    if (candidate.isFile() && candidate.isExecutable()) return candidate.filePath();
  }
  return std::nullopt;
}

QString augmentedToolPath(const std::optional<QString>& base, const QString& home) {
  // The fallback list applies only when base is nullopt. A PATH that is set but empty yields no
  // entries, leaving just the candidates below.
  QStringList entries =
      base.value_or("/usr/bin:/bin:/usr/sbin:/sbin").split(':', Qt::SkipEmptyParts);
  QStringList candidates;
  const QString nvm = home + "/.nvm/versions/node";
  // Without an nvm folder the listing is empty and the loop below adds nothing.
  QStringList versions = QDir(nvm).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
  std::sort(versions.begin(), versions.end(), std::greater<>());
  for (const QString& version : versions) candidates << nvm + "/" + version + "/bin";
  candidates << home + "/.nvm/current/bin" << home + "/.npm-global/bin" << home + "/go/bin"
             << "/opt/homebrew/bin"
             << "/usr/local/bin"
             << "/Applications/Xcode.app/Contents/Developer/Toolchains/XcodeDefault.xctoolchain/"
                "usr/bin"
             << "/Library/Developer/CommandLineTools/usr/bin";
  for (const QString& candidate : candidates) {
    // Candidates go after the inherited entries, so they never override a tool already found
    // there, and one already listed keeps its earlier place.
    if (QFileInfo::exists(candidate) && !entries.contains(candidate)) entries << candidate;
  }
  return entries.join(':');
}

QString relayCodecStatePath(const QString& home, const QString& hostId, const QString& session,
                            HostRelayVersion relayVersion) {
  const QString folder = home + "/.wendloft/relay-codec-state";
  QDir().mkpath(folder);
  // Id, version and session are all in the name, so changing any one of them selects a different
  // state file.
  return folder + "/" + hostId + "-" + rawText(relayVersion) + "-" + session + ".json";
}

AgentLaunchSettings launchSettings(const HostPreferences& preferences) {
  return {.workspaces = preferences.workspaces(),
          .mode = preferences.mode(),
          .lanPort = preferences.lanPort(),
          .lanBindAll = preferences.lanBindAll(),
          .ngrokTunnelEnabled = preferences.ngrokTunnelEnabled(),
          .ngrokAuthtoken = preferences.ngrokAuthtoken(),
          .relayURL = preferences.relayURL(),
          .relayVersion = preferences.relayVersion()};
}

QStringList agentArguments(const AgentLaunchSettings& settings, const HostCredentials& credentials,
                           const QString& home) {
  QStringList arguments;
  for (const QString& folder : settings.workspaces) arguments << "--workspace" << folder;
  const QString port = QString::number(settings.lanPort);
  // Relay mode stays on loopback and returns early: lanBindAll and the ngrok setting have no
  // effect here.
  if (settings.mode == HostingMode::relay) {
    arguments << "--addr"
              << "127.0.0.1:" + port << "--relay-url" << settings.relayURL << "--relay-session"
              << credentials.relaySessionId << "--relay-codec-state"
              << relayCodecStatePath(home, credentials.hostId, credentials.relaySessionId,
                                     credentials.relayVersion);
    return arguments;
  }
  const bool bindAll = settings.lanBindAll && !settings.ngrokTunnelEnabled;
  arguments << "--addr" << (bindAll ? "0.0.0.0:" : "127.0.0.1:") + port;
  if (settings.ngrokTunnelEnabled)
    arguments << "--tunnel-mode"
              << "ngrok";
  return arguments;
}

QProcessEnvironment agentEnvironment(const QProcessEnvironment& inherited,
                                     const AgentLaunchSettings& settings,
                                     const HostCredentials& credentials, const QString& home) {
  QProcessEnvironment environment = inherited;
  environment.insert(
      "PATH", augmentedToolPath(inherited.contains("PATH") ? std::optional(inherited.value("PATH"))
                                                           : std::nullopt,
                                home));
  environment.insert("VANTREL_HOST_TOKEN", credentials.hostToken);
  environment.insert("VANTREL_HOST_ID", credentials.hostId);
  environment.insert("VANTREL_PAIRING_NONCE", credentials.pairingNonce);
  if (settings.mode == HostingMode::lan && settings.ngrokTunnelEnabled) {
    environment.insert("VANTREL_NGROK_AUTHTOKEN", settings.ngrokAuthtoken.trimmed());
  } else {
    // The host's own environment may already hold this variable, so it is removed rather than just
    // left unset; the relay token below is treated likewise.
    environment.remove("VANTREL_NGROK_AUTHTOKEN");
  }
  if (settings.mode == HostingMode::relay) {
    environment.insert("VANTREL_RELAY_TOKEN", credentials.relayToken);
  } else {
    environment.remove("VANTREL_RELAY_TOKEN");
  }
  return environment;
}

}  // namespace wendloft::host
