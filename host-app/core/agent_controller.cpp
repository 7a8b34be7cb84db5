// The agent process controller. Main thread.
#include "agent_controller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include "agent_launch.h"
#include "host_random.h"
#include "secret_redactor.h"
#include "setup_link.h"

#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/prctl.h>
#endif

namespace wendloft::host {
namespace {

QString homeFolder() { return QDir::homePath(); }

// Only the state is required in the agent's answer. publicURL and lastError stay empty when the
// document leaves them out or sends null.
struct HealthTunnel {
  QString state;
  QString publicURL;
  QString lastError;
};

// The health document's tunnel member; nothing when it is missing or mistyped.
std::optional<HealthTunnel> parseHealthTunnel(const QByteArray& body) {
  const QJsonDocument document = QJsonDocument::fromJson(body);
  if (!document.isObject()) return std::nullopt;
  const QJsonValue tunnel = document.object().value("tunnel");
  if (!tunnel.isObject()) return std::nullopt;
  const QJsonObject object = tunnel.toObject();
  // Reads a member that may be absent. Undefined or null counts as success and leaves out
  // untouched, while a value of another type returns false, which makes the caller reject the
  // whole tunnel object. So {"state":"online","publicUrl":5} gives nothing, but
  // {"state":"online","publicUrl":null} gives an online tunnel with an empty URL.
  auto optionalText = [&](const char* key, QString& out) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) return true;
    if (!value.isString()) return false;
    out = value.toString();
    return true;
  };
  HealthTunnel result;
  // The provider is read for its type check alone; its value is dropped.
  QString provider;
  if (!object.value("state").isString()) return std::nullopt;
  result.state = object.value("state").toString();
  if (!optionalText("provider", provider) || !optionalText("publicUrl", result.publicURL) ||
      !optionalText("lastError", result.lastError)) {
    return std::nullopt;
  }
  return result;
}

}  // namespace

HostAgentController::HostAgentController(QSettings& settings, SecretStore& secrets, QObject* parent)
    : QObject(parent),
      secrets_(secrets),
      credentialStore_(settings, secrets),
      permissionGrantStore_(settings, defaultFolderAccessPlatform()),
      locateAgent_([] { return locateAgentBinary(QCoreApplication::applicationDirPath()); }),
      interfaceAddresses_(systemInterfaceAddresses) {
  // The agent's health endpoint is on this machine; no proxy may stand in between.
  network_.setProxy(QNetworkProxy::NoProxy);
  setupLinkRefresh_.setInterval(kSetupLinkRefreshInterval);
  restart_.setSingleShot(true);
  restart_.setInterval(kRestartDelay);
  // Links are built with the current time, so they are rebuilt at each tick. The timer ends itself
  // once no agent is running, which covers an exit between two ticks.
  connect(&setupLinkRefresh_, &QTimer::timeout, this, [this] {
    if (!lastPreferences_ || !agentRunning()) {
      setupLinkRefresh_.stop();
      return;
    }
    recomputeSetupLink(*lastPreferences_);
  });
  // Armed by handleTermination. The process_ check matters because start() begins by stopping
  // whatever runs, so a late tick must not replace an agent that was started in the meantime.
  connect(&restart_, &QTimer::timeout, this, [this] {
    if (lastPreferences_ && process_ == nullptr) start(*lastPreferences_);
  });
}

// Waits for every agent told to stop, so destruction can block for the grace time when one ignores
// the request to end.
HostAgentController::~HostAgentController() { stop(true); }

void HostAgentController::setAgentLocatorForTest(std::function<std::optional<QString>()> locator) {
  locateAgent_ = std::move(locator);
}

void HostAgentController::setInterfaceAddressesForTest(
    std::function<std::vector<InterfaceAddress>()> addresses) {
  interfaceAddresses_ = std::move(addresses);
}

void HostAgentController::setTunnelPollingForTest(std::chrono::milliseconds interval, int limit) {
  tunnelPollInterval_ = interval;
  tunnelPollLimit_ = limit;
}

void HostAgentController::setPreflightProbeForTest(
    std::function<HostPermissionPreflightItem(const QString& path)> probe) {
  preflightProbe_ = std::move(probe);
}

void HostAgentController::setSetupLinkRefreshIntervalForTest(std::chrono::milliseconds interval) {
  setupLinkRefresh_.setInterval(interval);
}

// Zero stands for no process. The pointer is set only after a successful launch and is cleared by
// stop() and handleTermination().
qint64 HostAgentController::agentProcessId() const {
  return process_ != nullptr ? process_->processId() : 0;
}

bool HostAgentController::agentRunning() const {
  return process_ != nullptr && process_->state() != QProcess::NotRunning;
}

// Like the setters below it, this emits only on a real change, so callers may set the same value
// repeatedly without waking the listeners.
void HostAgentController::setState(const AgentRunState& state) {
  if (state_ == state) return;
  state_ = state;
  emit stateChanged();
}

void HostAgentController::setSetupLink(std::optional<QString> link) {
  if (setupLink_ == link) return;
  setupLink_ = std::move(link);
  emit setupLinkChanged();
}

void HostAgentController::setReadinessWarning(std::optional<QString> warning) {
  if (readinessWarning_ == warning) return;
  readinessWarning_ = std::move(warning);
  emit readinessWarningChanged();
}

// The three values change together under one signal, so a listener never sees a new state beside
// an old URL or error.
void HostAgentController::setTunnel(const QString& state, const QString& publicURL,
                                    const QString& lastError) {
  if (tunnelState_ == state && tunnelPublicURL_ == publicURL && tunnelLastError_ == lastError) {
    return;
  }
  tunnelState_ = state;
  tunnelPublicURL_ = publicURL;
  tunnelLastError_ = lastError;
  emit tunnelChanged();
}

// Takes over the credentials that links and log redaction use from here on. The cached secrets are
// dropped before the signal, so a listener that asks for the displayed link gets it redacted with
// the new values.
void HostAgentController::publishCredentials(const HostCredentials& credentials) {
  hostToken_ = credentials.hostToken;
  relaySession_ = credentials.relaySessionId;
  hostId_ = credentials.hostId;
  credentialRotatedAt_ = credentials.rotatedAt;
  secretsCache_.reset();
  emit credentialsChanged();
}

// Only ever sets the warning, never clears it; start() clears the old one before calling this.
void HostAgentController::noteKeychainState() {
  if (const std::optional<QString> reason = secrets_.unavailableReason()) {
    setReadinessWarning("Keychain unavailable (" + *reason +
                        "). Pairing credentials are kept in memory only and are replaced when " +
                        kHostName + " quits.");
  }
}

HostCredentials HostAgentController::currentCredentials(const HostPreferences& preferences) {
  return credentialStore_.current(preferences.relayVersion());
}

// Launches a fresh agent in place of any earlier one. The state goes from starting to running only
// after kPromotionDelay, and only if the process is still alive then; the setup link, its refresh
// timer and the tunnel polling begin at that point. A missing binary or a failed launch ends in
// the failed state with no process kept.
void HostAgentController::start(HostPreferences& preferences) {
  stop(true);
  setReadinessWarning(std::nullopt);
  const std::optional<QString> binary = locateAgent_();
  if (!binary) {
    setState(AgentRunState::failed(kMissingAgentMessage));
    return;
  }
  const HostCredentials credentials = currentCredentials(preferences);
  noteKeychainState();
  const AgentLaunchSettings settings = launchSettings(preferences);
  const QString home = homeFolder();

  auto* process = new QProcess(this);
  process->setProgram(*binary);
  process->setArguments(agentArguments(settings, credentials, home));
  process->setProcessEnvironment(
      agentEnvironment(QProcessEnvironment::systemEnvironment(), settings, credentials, home));
  process->setStandardInputFile(QProcess::nullDevice());
#ifdef Q_OS_LINUX
  // Should the host die without stopping it, the agent is told to end as well.
  process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
  // Callbacks carry the number of the launch they belong to. stop(), start() and
  // handleTermination() each advance the counter, so a callback from an earlier launch finds a
  // different number and does nothing.
  const quint64 generation = ++launchGeneration_;
  connect(process, &QProcess::finished, this,
          [this, generation](int, QProcess::ExitStatus) { handleTermination(generation); });

  // Folder access is opened before the process starts, and closed again below if the launch fails.
  permissionGrantStore_.startAccess(preferences.workspaces());
  process->start();
  if (!process->waitForStarted()) {
    permissionGrantStore_.stopAccess();
    // The error text is copied first because it belongs to the process object, which is deleted
    // two lines on.
    const QString error = process->errorString();
    process->disconnect(this);
    delete process;
    setState(AgentRunState::failed("Failed to launch agent: " + error));
    return;
  }

  // From here on the launch has succeeded. The line buffers are replaced so that an unfinished
  // line from the previous agent cannot run into the first output of this one.
  process_ = process;
  stdoutLines_ = {};
  stderrLines_ = {};
  publishCredentials(credentials);
  lastPreferences_ = &preferences;
  // The previous watch is removed first; otherwise each restart would add another connection to
  // the same preferences. The token is one of the redacted secrets, so changing it must drop the
  // cached list.
  disconnect(ngrokTokenWatch_);
  ngrokTokenWatch_ =
      connect(&preferences, &HostPreferences::changed, this, [this](const QString& key) {
        if (key == "ngrokAuthtoken") secretsCache_.reset();
      });
  runningAgentBuild_ = kExpectedAgentBuild;
  const bool tunnel = preferences.mode() == HostingMode::lan && preferences.ngrokTunnelEnabled();
  setTunnel(tunnel ? "starting" : "disabled", {}, {});
  // The log is emptied only after a successful launch, so a failed attempt leaves the earlier
  // agent's lines in view.
  lastLogLines_.clear();
  emit logChanged();
  setState(AgentRunState::starting());

  connect(process, &QProcess::readyReadStandardOutput, this,
          [this] { readOutput(QProcess::StandardOutput); });
  connect(process, &QProcess::readyReadStandardError, this,
          [this] { readOutput(QProcess::StandardError); });

  // The preferences may be destroyed before the timer fires, so it holds a weak pointer. The state
  // still becomes running in that case, but no link or polling is set up.
  QPointer<HostPreferences> weakPreferences(&preferences);
  QTimer::singleShot(kPromotionDelay, this, [this, generation, weakPreferences] {
    if (generation != launchGeneration_ || state_.kind != AgentRunState::Kind::starting ||
        !agentRunning()) {
      return;
    }
    setState(AgentRunState::running());
    if (!weakPreferences) return;
    recomputeSetupLink(*weakPreferences);
    startSetupLinkRefresh(*weakPreferences);
    startTunnelPollingIfNeeded(*weakPreferences);
  });
}

// Ends the current agent and resets what was derived from it. Without waitForExit the process is
// parked in exiting_ and noteExited() finishes the job later; with it, the call blocks until every
// parked process has gone.
void HostAgentController::stop(bool waitForExit) {
  // Cleared before the waits below. They can deliver finished signals to noteExited(), which would
  // otherwise launch the pending agent in the middle of this stop.
  pendingStart_.clear();
  cancelTunnelPoll();
  setupLinkRefresh_.stop();
  restart_.stop();
  // Needs process_ to be set still, so it comes before the exchange below.
  clearLogStreams();
  permissionGrantStore_.stopAccess();
  ++launchGeneration_;
  if (QProcess* process = std::exchange(process_, nullptr)) {
    // Drops the connection to handleTermination(), so a requested stop is not taken for an
    // unexpected exit and does not trigger the automatic restart. The connection to noteExited()
    // must be made after this line, or it would be dropped too.
    process->disconnect(this);
    if (process->state() == QProcess::NotRunning) {
      delete process;
    } else {
      process->terminate();
      exiting_ << process;
      connect(process, &QProcess::finished, this, [this, process] { noteExited(process); });
      // The process is the timer's context object, so deleting it cancels the kill.
      QTimer::singleShot(kStopGrace, process, [process] { process->kill(); });
    }
  }
  if (waitForExit) {
    // Every agent told to stop, this one or earlier ones, has gone before this returns.
    for (const QPointer<QProcess>& process : QList(exiting_)) {
      if (!process) continue;
      if (!process->waitForFinished(static_cast<int>(kStopGrace.count()))) {
        process->kill();
        process->waitForFinished(static_cast<int>(kStopGrace.count()));
      }
      process->disconnect(this);
      delete process;
    }
    exiting_.clear();
  }
  // A failure is kept so that its message stays visible after the cleanup.
  if (state_.kind != AgentRunState::Kind::failed) setState(AgentRunState::stopped());
  setSetupLink(std::nullopt);
  resolvedLANAddress_.reset();
  runningAgentBuild_.clear();
  setTunnel("disabled", {}, {});
}

// Finishes a stop that did not wait. The process is deleted later, not at once, because this runs
// inside its own finished signal. A pending start goes ahead only when the last parked process has
// gone.
void HostAgentController::noteExited(QProcess* process) {
  exiting_.removeAll(process);
  exiting_.removeAll(nullptr);
  process->disconnect(this);
  process->deleteLater();
  if (!exiting_.isEmpty() || !pendingStart_) return;
  // The pointer is taken out before the start, since start() calls stop(), which clears
  // pendingStart_. By now exiting_ is empty, so the wait in stop() has nothing to block on.
  HostPreferences* preferences = pendingStart_;
  pendingStart_.clear();
  start(*preferences);
}

// Restarts without blocking the window. With nothing left to wait for it starts at once; otherwise
// the request is remembered and noteExited() carries it out.
void HostAgentController::restartWhenStopped(HostPreferences& preferences) {
  stop(false);
  if (exiting_.isEmpty()) {
    start(preferences);
    return;
  }
  // Must follow stop(), which clears any pending start and sets the stopped state.
  pendingStart_ = &preferences;
  setState(AgentRunState::starting());
}

// Handles an agent that ended without stop() being called. It drains the output, derives the final
// state from the exit code, releases the process and, if the preferences ask for it, arms the
// delayed restart, which applies to a normal exit as well as a failed one.
void HostAgentController::handleTermination(quint64 generation) {
  if (generation != launchGeneration_ || process_ == nullptr) return;
  // What the agent wrote last explains why it ended: read it, including an unfinished line.
  readOutput(QProcess::StandardOutput);
  readOutput(QProcess::StandardError);
  QStringList last = stdoutLines_.flush();
  last << stderrLines_.flush();
  appendLines(last);

  const int status = process_->exitCode();
  if (status == 0 || status == 15) {
    setState(AgentRunState::stopped());
  } else {
    // The failure message quotes up to three of the last log lines: with 10 lines the tail starts
    // at index 7, and with 2 lines the maximum keeps the start at 0. The lines are already
    // redacted, because appendLines() stores them that way.
    const QStringList tail = lastLogLines_.mid(std::max<qsizetype>(0, lastLogLines_.size() - 3));
    setState(AgentRunState::failed("Agent exited (status " + QString::number(status) + "). " +
                                   tail.join(" | ")));
  }
  setSetupLink(std::nullopt);
  QProcess* ended = std::exchange(process_, nullptr);
  ended->disconnect(this);
  ended->deleteLater();
  // Makes the promotion timer and any health reply of the ended agent stale.
  ++launchGeneration_;
  setupLinkRefresh_.stop();
  clearLogStreams();
  permissionGrantStore_.stopAccess();
  if (lastPreferences_ && lastPreferences_->keepRelayOnline()) restart_.start();
}

// Each channel has its own line buffer, so partial lines from stdout and stderr are not mixed. An
// unfinished line stays there until more bytes arrive or handleTermination() flushes it.
void HostAgentController::readOutput(QProcess::ProcessChannel channel) {
  if (process_ == nullptr) return;
  const bool isStdout = channel == QProcess::StandardOutput;
  const QByteArray bytes =
      isStdout ? process_->readAllStandardOutput() : process_->readAllStandardError();
  if (bytes.isEmpty()) return;
  appendLines((isStdout ? stdoutLines_ : stderrLines_).take(bytes));
}

// Splits on either character and skips empty parts, so "a\r\n\nb" yields just "a" and "b".
void HostAgentController::appendLog(const QString& text) {
  appendLines(text.split(QRegularExpression("[\r\n]"), Qt::SkipEmptyParts));
}

// The one way into the log buffer: lines are redacted before they are stored, so lastLogLines_ and
// messages built from it hold redacted text.
void HostAgentController::appendLines(const QStringList& lines) {
  if (lines.isEmpty()) return;
  // Only the last lines can stay in the buffer; redacting the others would be wasted work.
  const QStringList kept = lines.mid(std::max<qsizetype>(0, lines.size() - kLogBufferLimit));
  const QStringList secrets = redactionSecrets();
  QStringList redacted;
  redacted.reserve(kept.size());
  for (const QString& line : kept) redacted << HostSecretRedactor::redact(line, secrets);
  appendBounded(lastLogLines_, redacted, kLogBufferLimit);
  emit logChanged();
}

void HostAgentController::clearLogStreams() {
  if (process_ == nullptr) return;
  disconnect(process_, &QProcess::readyReadStandardOutput, this, nullptr);
  disconnect(process_, &QProcess::readyReadStandardError, this, nullptr);
}

// Collects the values to hide from logs and the displayed link. The list is cached because it is
// needed for every batch of output; publishCredentials() and a change of the ngrok token drop the
// cache.
QStringList HostAgentController::redactionSecrets() {
  if (secretsCache_) return *secretsCache_;
  QStringList secrets{hostToken_, relaySession_, hostId_};
  if (lastPreferences_) {
    const HostCredentials credentials = currentCredentials(*lastPreferences_);
    secrets << credentials.relayToken << credentials.pairingNonce
            << lastPreferences_->ngrokAuthtoken();
  }
  secretsCache_ = secrets;
  return secrets;
}

std::optional<QString> HostAgentController::displayedSetupLink() {
  if (!setupLink_) return std::nullopt;
  // The URL-aware redaction runs first; if it returns nothing the full link is used, and the known
  // secrets are then replaced in either case.
  const QString shown = HostSecretRedactor::redactSetupURL(*setupLink_).value_or(*setupLink_);
  return HostSecretRedactor::redact(shown, redactionSecrets());
}

std::optional<QString> HostAgentController::bestLANAddress() const {
  return host::bestLANAddress(interfaceAddresses_());
}

// Builds the link for the current hosting mode from the published token and host id plus the
// pairing nonce in the store.
void HostAgentController::recomputeSetupLink(HostPreferences& preferences) {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  const HostCredentials stored = currentCredentials(preferences);
  const QString port = QString::number(preferences.lanPort());
  if (preferences.mode() == HostingMode::relay) {
    resolvedLANAddress_.reset();
    setSetupLink(SetupLinkBuilder::relayLink(
        {preferences.relayURL(), relaySession_, hostToken_, stored.relayToken, hostId_,
         preferences.relayVersion(), stored.pairingNonce},
        now));
  } else if (preferences.ngrokTunnelEnabled()) {
    // The tunnel ends on this machine, so the local address is loopback. Until a usable public URL
    // has been reported there is no link at all.
    resolvedLANAddress_ = "127.0.0.1:" + port;
    const std::optional<QString> endpoint = directTunnelWebSocketEndpoint(tunnelPublicURL_);
    setSetupLink(endpoint ? SetupLinkBuilder::directTunnelLink(
                                {*endpoint, hostToken_, hostId_, stored.pairingNonce}, now)
                          : std::nullopt);
  } else {
    QString host = "127.0.0.1";
    if (preferences.lanBindAll()) host = bestLANAddress().value_or(host);
    resolvedLANAddress_ = host + ":" + port;
    setSetupLink(SetupLinkBuilder::lanLink(
        {host, preferences.lanPort(), hostToken_, hostId_, stored.pairingNonce}, now));
  }
  // setSetupLink() is silent when the link is unchanged, yet resolvedLANAddress_ may have moved.
  // Listeners must therefore tolerate two signals for one update.
  emit setupLinkChanged();
}

void HostAgentController::startSetupLinkRefresh(HostPreferences& preferences) {
  lastPreferences_ = &preferences;
  setupLinkRefresh_.start();
}

// Advancing the number is enough to cancel: pending replies and timers compare it with the one
// they captured and give up.
void HostAgentController::cancelTunnelPoll() { ++tunnelPollGeneration_; }

void HostAgentController::startTunnelPollingIfNeeded(HostPreferences& preferences) {
  cancelTunnelPoll();
  if (preferences.mode() != HostingMode::lan || !preferences.ngrokTunnelEnabled()) return;
  tunnelPollAttempts_ = 0;
  pollTunnel(tunnelPollGeneration_, &preferences);
}

// Asks the agent for its tunnel state until that is online or failed, or the limit is reached.
// Each new request is scheduled only after the previous one has finished, so requests of one
// polling run never overlap.
void HostAgentController::pollTunnel(quint64 generation, QPointer<HostPreferences> preferences) {
  if (generation != tunnelPollGeneration_ || !preferences || !agentRunning()) return;
  refreshTunnelStatus(*preferences, [this, generation, preferences] {
    if (generation != tunnelPollGeneration_) return;
    if (tunnelState_ == "online" || tunnelState_ == "failed") return;
    QTimer::singleShot(tunnelPollInterval_, this, [this, generation, preferences] {
      if (generation != tunnelPollGeneration_) return;
      // The limit equals the number of requests. With a limit of 3, requests go out at attempts 0,
      // 1 and 2; the timer after the third raises the count to 3 and reports the timeout.
      if (++tunnelPollAttempts_ >= tunnelPollLimit_) {
        if (tunnelState_ != "online") {
          setTunnel("failed", tunnelPublicURL_, kTunnelTimeoutError);
          setSetupLink(std::nullopt);
        }
        return;
      }
      pollTunnel(generation, preferences);
    });
  });
}

// Fetches the health document once and applies its tunnel member. done, when given, runs on every
// path and after the state is updated, since pollTunnel() decides from tunnelState_ whether to go
// on.
void HostAgentController::refreshTunnelStatus(HostPreferences& preferences,
                                              std::function<void()> done) {
  const QUrl url("http://127.0.0.1:" + QString::number(preferences.lanPort()) + "/healthz");
  if (!url.isValid()) {
    if (done) done();
    return;
  }
  QNetworkRequest request(url);
  request.setTransferTimeout(static_cast<int>(kHealthRequestTimeout.count()));
  QNetworkReply* reply = network_.get(request);
  // A health endpoint that never stops talking is cut off rather than buffered.
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
    if (received > kHealthBodyLimit) reply->abort();
  });
  const quint64 launch = launchGeneration_;
  QPointer<HostPreferences> weakPreferences(&preferences);
  connect(reply, &QNetworkReply::finished, this, [this, reply, launch, weakPreferences, done] {
    reply->deleteLater();
    // An answer that arrives after the agent was stopped or replaced describes nothing now.
    if (launch != launchGeneration_) {
      if (done) done();
      return;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    std::optional<HealthTunnel> tunnel;
    // A cancelled reply, such as one cut off by the size limit, may hold a truncated body, so it
    // is treated as no answer. A complete answer other than 200 leaves the tunnel state as it was.
    if (status.isValid() && reply->error() != QNetworkReply::OperationCanceledError) {
      if (status.toInt() != 200) {
        if (done) done();
        return;
      }
      tunnel = parseHealthTunnel(reply->readAll());
    }
    if (!tunnel) {
      // No usable answer only moves an empty or disabled state to starting. An online tunnel is
      // not downgraded by one missed reply.
      if (tunnelState_.isEmpty() || tunnelState_ == "disabled") {
        setTunnel("starting", tunnelPublicURL_, tunnelLastError_);
      }
    } else {
      setTunnel(tunnel->state, tunnel->publicURL, tunnel->lastError);
      // The link depends on tunnelPublicURL_, which setTunnel() has just stored, so it is rebuilt
      // after that call.
      if (tunnelState_ == "online" && weakPreferences) {
        recomputeSetupLink(*weakPreferences);
      } else if (tunnelState_ == "failed") {
        setSetupLink(std::nullopt);
      }
    }
    if (done) done();
  });
}

// The new credentials are saved before any restart, because start() reads them back from the store
// when it builds the agent's arguments and environment.
void HostAgentController::rotatePairing(HostPreferences& preferences) {
  const HostCredentials credentials = HostCredentialStore::make(preferences.relayVersion());
  credentialStore_.save(credentials);
  revokeTrustedDevices();
  publishCredentials(credentials);
  noteKeychainState();
  // A starting agent holds the old credentials as much as a running one does. The old agent is
  // not waited for: one that ignores SIGTERM would hold up the window for its grace time.
  if (state_.kind == AgentRunState::Kind::running || state_.kind == AgentRunState::Kind::starting) {
    restartWhenStopped(preferences);
  } else {
    recomputeSetupLink(preferences);
  }
}

void HostAgentController::revokeTrustedDevices() {
  // The result is ignored, so a file that does not exist is no error.
  QFile::remove(homeFolder() + "/.wendloft/trusted-devices.json");
}

void HostAgentController::refreshPermissionPreflight(HostPreferences& preferences) {
  permissionPreflightItems_.clear();
  for (const QString& path : preferences.workspaces()) {
    // A probe installed for tests replaces the real folder check.
    permissionPreflightItems_.push_back(
        preflightProbe_ ? preflightProbe_(path) : preflightItem(path, permissionGrantStore_));
  }
  emit preflightChanged();
}

void HostAgentController::grantFolderAccess(const QString& path, HostPreferences& preferences) {
  if (!permissionGrantStore_.grant(path)) {
    setReadinessWarning(kAccessNotGrantedWarning);
    return;
  }
  refreshPermissionPreflight(preferences);
  // start() is where folder access is opened for the workspaces, so a running agent is restarted
  // after a new grant.
  if (state_.kind == AgentRunState::Kind::running) restartWhenStopped(preferences);
}

}  // namespace wendloft::host
