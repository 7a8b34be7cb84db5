// HostAgentController: the engine of Wendloft Host. Launches wendloft-agent with the
// preferences' command line and environment, keeps its redacted log, follows its exits
// (restarting when asked), builds and refreshes the setup link, polls the agent's health for
// the tunnel, rotates pairing credentials and checks and grants folder access. Main thread
// only: process, pipe and network callbacks arrive there through Qt's event loop.
#pragma once

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "credential_store.h"
#include "host_preferences.h"
#include "host_types.h"
#include "log_lines.h"
#include "network_addresses.h"
#include "permission_grants.h"

namespace wendloft::host {

inline constexpr char kMissingAgentMessage[] =
    "Wendloft agent binary is missing from the app bundle. Rebuild the app so the pre-build "
    "step compiles it.";
inline constexpr char kTunnelTimeoutError[] = "Timed out waiting for ngrok tunnel.";

class HostAgentController : public QObject {
  Q_OBJECT
 public:
  static constexpr char kExpectedAgentBuild[] = "14";
  static constexpr qsizetype kLogBufferLimit = 200;
  static constexpr std::chrono::milliseconds kPromotionDelay{600};
  static constexpr std::chrono::milliseconds kRestartDelay{1500};
  // An agent that ignores SIGTERM is killed after this, so quitting never hangs.
  static constexpr std::chrono::milliseconds kStopGrace{5000};
  static constexpr std::chrono::milliseconds kSetupLinkRefreshInterval{300'000};
  static constexpr std::chrono::milliseconds kTunnelPollInterval{500};
  static constexpr int kTunnelPollLimit = 120;
  static constexpr std::chrono::milliseconds kHealthRequestTimeout{3000};
  static constexpr qint64 kHealthBodyLimit = 1 << 20;

  HostAgentController(QSettings& settings, SecretStore& secrets, QObject* parent = nullptr);
  ~HostAgentController() override;

  // Stops any agent (blocking) and launches a new one.
  void start(HostPreferences& preferences);
  // Asks the agent to end. With waitForExit the call returns once it has (killed after
  // kStopGrace); without, it returns at once and the agent is followed until it is gone.
  void stop(bool waitForExit);
  // What the window's Start, Restart and restarts on preference changes use: never blocks. The
  // agent being replaced is stopped without waiting, and the new one is launched once every
  // agent still exiting has gone (so it never finds its port taken); meanwhile the state is
  // starting. A stop before then cancels the launch.
  void restartWhenStopped(HostPreferences& preferences);
  // True while an agent that was asked to stop has not exited yet.
  bool agentExiting() const { return !exiting_.isEmpty(); }
  // The login item's outcome: nothing on success (clearing an earlier warning) or its failure.
  void setLoginItemResult(std::optional<QString> warning) {
    setReadinessWarning(std::move(warning));
  }

  void recomputeSetupLink(HostPreferences& preferences);
  void startSetupLinkRefresh(HostPreferences& preferences);
  void startTunnelPollingIfNeeded(HostPreferences& preferences);
  // One health request; `done` runs after its effects (also after a failure).
  void refreshTunnelStatus(HostPreferences& preferences, std::function<void()> done = {});
  std::optional<QString> bestLANAddress() const;
  void rotatePairing(HostPreferences& preferences);
  void revokeTrustedDevices();

  // Output lines as the agent wrote them; each is redacted before it is kept.
  void appendLog(const QString& text);
  // Every credential that must not reach the window, taken afresh after any change.
  QStringList redactionSecrets();
  // The setup link as the window shows it: query secrets and every known credential masked.
  std::optional<QString> displayedSetupLink();

  void refreshPermissionPreflight(HostPreferences& preferences);
  void grantFolderAccess(const QString& path, HostPreferences& preferences);

  const AgentRunState& state() const { return state_; }
  const std::optional<QString>& setupLink() const { return setupLink_; }
  const std::optional<QString>& resolvedLANAddress() const { return resolvedLANAddress_; }
  const QStringList& lastLogLines() const { return lastLogLines_; }
  const QString& hostToken() const { return hostToken_; }
  const QString& relaySession() const { return relaySession_; }
  const QString& hostId() const { return hostId_; }
  const std::optional<QDateTime>& credentialRotatedAt() const { return credentialRotatedAt_; }
  const QString& runningAgentBuild() const { return runningAgentBuild_; }
  const std::vector<HostPermissionPreflightItem>& permissionPreflightItems() const {
    return permissionPreflightItems_;
  }
  const std::optional<QString>& readinessWarning() const { return readinessWarning_; }
  const QString& tunnelState() const { return tunnelState_; }
  const QString& tunnelPublicURL() const { return tunnelPublicURL_; }
  const QString& tunnelLastError() const { return tunnelLastError_; }

  HostCredentialStore& credentialStore() { return credentialStore_; }
  HostPermissionGrantStore& permissionGrantStore() { return permissionGrantStore_; }
  // The running agent's process id, or 0.
  qint64 agentProcessId() const;

  void setAgentLocatorForTest(std::function<std::optional<QString>()> locator);
  void setInterfaceAddressesForTest(std::function<std::vector<InterfaceAddress>()> addresses);
  void setTunnelPollingForTest(std::chrono::milliseconds interval, int limit);
  void setSetupLinkRefreshIntervalForTest(std::chrono::milliseconds interval);
  // Replaces the check of each pinned folder, for states this machine cannot show.
  void setPreflightProbeForTest(
      std::function<HostPermissionPreflightItem(const QString& path)> probe);

 signals:
  void stateChanged();
  void setupLinkChanged();
  void logChanged();
  void credentialsChanged();
  void tunnelChanged();
  void readinessWarningChanged();
  void preflightChanged();

 private:
  void setState(const AgentRunState& state);
  void setSetupLink(std::optional<QString> link);
  void setReadinessWarning(std::optional<QString> warning);
  void setTunnel(const QString& state, const QString& publicURL, const QString& lastError);
  void publishCredentials(const HostCredentials& credentials);
  void noteKeychainState();
  void handleTermination(quint64 generation);
  void readOutput(QProcess::ProcessChannel channel);
  void appendLines(const QStringList& lines);
  void clearLogStreams();
  void cancelTunnelPoll();
  void noteExited(QProcess* process);
  void pollTunnel(quint64 generation, QPointer<HostPreferences> preferences);
  bool agentRunning() const;
  HostCredentials currentCredentials(const HostPreferences& preferences);

  SecretStore& secrets_;
  HostCredentialStore credentialStore_;
  HostPermissionGrantStore permissionGrantStore_;
  std::function<std::optional<QString>()> locateAgent_;
  std::function<std::vector<InterfaceAddress>()> interfaceAddresses_;
  QNetworkAccessManager network_;

  AgentRunState state_;
  std::optional<QString> setupLink_;
  std::optional<QString> resolvedLANAddress_;
  QStringList lastLogLines_;
  QString hostToken_;
  QString relaySession_;
  QString hostId_;
  std::optional<QDateTime> credentialRotatedAt_;
  QString runningAgentBuild_;
  std::vector<HostPermissionPreflightItem> permissionPreflightItems_;
  std::optional<QString> readinessWarning_;
  QString tunnelState_ = "disabled";
  QString tunnelPublicURL_;
  QString tunnelLastError_;

  QProcess* process_ = nullptr;             // owned; the running agent
  QList<QPointer<QProcess>> exiting_;       // owned; agents told to stop, not yet gone
  QPointer<HostPreferences> pendingStart_;  // launched once exiting_ is empty
  std::function<HostPermissionPreflightItem(const QString&)> preflightProbe_;
  quint64 launchGeneration_ = 0;  // tells deferred work which launch it belongs to
  LogLineAssembler stdoutLines_;
  LogLineAssembler stderrLines_;
  QPointer<HostPreferences> lastPreferences_;
  QMetaObject::Connection ngrokTokenWatch_;
  std::optional<QStringList> secretsCache_;
  QTimer setupLinkRefresh_;
  QTimer restart_;
  quint64 tunnelPollGeneration_ = 0;
  int tunnelPollAttempts_ = 0;
  std::chrono::milliseconds tunnelPollInterval_ = kTunnelPollInterval;
  int tunnelPollLimit_ = kTunnelPollLimit;
};

}  // namespace wendloft::host
