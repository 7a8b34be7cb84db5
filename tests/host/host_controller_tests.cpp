// The agent process controller against the real wendloft-agent of this build (LAN hosting,
// setup link, health, stop) and against a stand-in agent that records its command line and
// environment and misbehaves on request (exits, floods, broken text, ignored SIGTERM, odd
// health answers). Every test reports the longest main-thread stall it saw.
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "agent_controller.h"
#include "host_test_support.h"
#include "setup_link.h"

namespace wendloft::host {
namespace {

// Returns the first item with this name. A key without a value gives an empty string and a missing
// key gives "<absent>", so a comparison can tell the two apart. The link's text after the first
// '?' is what gets parsed.
QString linkValue(const QString& link, const QString& key) {
  for (const auto& item : query::parse(link.mid(link.indexOf('?') + 1))) {
    if (item.name == key) return item.value.value_or(QString());
  }
  return "<absent>";
}

// A child that has exited but has not been reaped still counts as alive here. A false result after
// a stop therefore means that the process was also collected.
bool processAlive(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

}  // namespace

class HostControllerTests : public QObject {
  Q_OBJECT
 private:
  // Declared before the stores and the controller built from it, so that it is destroyed after
  // them.
  KeychainSecretStore secrets_;
  std::unique_ptr<QSettings> settings_;
  std::unique_ptr<HostNgrokTokenStore> tokens_;
  std::unique_ptr<HostPreferences> preferences_;
  std::unique_ptr<HostAgentController> controller_;
  std::unique_ptr<test::StallMeter> stalls_;
  QTemporaryDir scratch_;
  int port_ = 0;

  QString recordPath() const { return scratch_.filePath("record.json"); }

  // The stand-in's record of its last launch, once written.
  QJsonObject record() {
    QJsonObject object;
    // The QTRY macros leave the enclosing function with a plain return, which does not compile in
    // a function that returns a value, hence the lambda. After a timeout the test is marked failed
    // and an empty object comes back; text that does not parse gives an empty object too.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recordPath()), 10000); }();
    QFile file(recordPath());
    if (file.open(QIODevice::ReadOnly)) object = QJsonDocument::fromJson(file.readAll()).object();
    return object;
  }

  // Must come before start(), since the mode is read from the environment the agent is launched
  // with. The variable stays set after the test, but the locator goes away with the controller, so
  // a later test without this call is back on the real agent.
  void useStandIn(const char* mode) {
    qputenv("WENDLOFT_STANDIN_MODE", mode);
    controller_->setAgentLocatorForTest([] { return test::standInAgentPath(); });
  }

  // Spins the event loop until the state is reached. A timeout marks the test as failed but
  // returns from this helper alone, so the lines after the call in the test still run.
  void startAndWaitFor(AgentRunState::Kind kind) {
    controller_->start(*preferences_);
    QTRY_VERIFY_WITH_TIMEOUT(controller_->state().kind == kind, 15000);
  }

  QString joinedLog() const { return controller_->lastLogLines().join('\n'); }

 private slots:
  void init() {
    // Cleared before the preferences and the controller are built, so neither sees values from the
    // previous test.
    QSettings().clear();
    // The path is the same for all tests, and record() waits for the file to exist, so a leftover
    // would be taken for the new launch.
    QFile::remove(recordPath());
    qputenv("WENDLOFT_STANDIN_RECORD", recordPath().toUtf8());
    // The relay test sets this variable in the test process itself, where it would otherwise carry
    // over into later tests.
    qunsetenv("VANTREL_NGROK_AUTHTOKEN");
    settings_ = std::make_unique<QSettings>();
    tokens_ = std::make_unique<HostNgrokTokenStore>(secrets_);
    // The secret store outlives a single test, so a token saved by an earlier one is blanked here.
    tokens_->save("");
    preferences_ = std::make_unique<HostPreferences>(*settings_, *tokens_);
    port_ = test::freePort();
    preferences_->setLanPort(port_);
    preferences_->setLanBindAll(false);
    preferences_->setKeepRelayOnline(false);
    controller_ = std::make_unique<HostAgentController>(*settings_, secrets_);
    // Started last, so that the set-up above is not counted as a stall.
    stalls_ = std::make_unique<test::StallMeter>();
  }

  // The meter stops first, which keeps the controller's teardown out of its measurement. The
  // controller goes before the preferences, and both are gone before the next init() replaces the
  // settings they were built on.
  void cleanup() {
    stalls_.reset();
    controller_.reset();
    preferences_.reset();
  }

  void realAgentInLANMode() {
    QTemporaryDir workspace;
    preferences_->setWorkspaces({workspace.path()});
    startAndWaitFor(AgentRunState::Kind::running);
    const qint64 pid = controller_->agentProcessId();
    QVERIFY(processAlive(pid));
    QCOMPARE(controller_->runningAgentBuild(), "14");
    QCOMPARE(controller_->tunnelState(), "disabled");
    QCOMPARE(*controller_->resolvedLANAddress(), "127.0.0.1:" + QString::number(port_));

    const QString link = controller_->setupLink().value_or(QString());
    QVERIFY(link.startsWith("wendloft://connect?mode=sshTunnel&"));
    QCOMPARE(linkValue(link, "endpoint"), "ws://127.0.0.1:" + QString::number(port_) + "/ws");
    QCOMPARE(linkValue(link, "token"), controller_->hostToken());
    QCOMPARE(linkValue(link, "hostId"), controller_->hostId());
    // Read from the credential store rather than from the link, so the nonce is checked against an
    // independent source.
    const HostCredentials stored =
        controller_->credentialStore().current(preferences_->relayVersion());
    QCOMPARE(linkValue(link, "pairingNonce"), stored.pairingNonce);

    // "running" means the agent lived through its first moments, not that it listens yet.
    QNetworkAccessManager network;
    QJsonObject health;
    // Sends one request per call and is true once a non-empty JSON object has arrived. A refused
    // connection finishes with an empty body, which leaves health empty and lets the retry below
    // ask again.
    auto askHealth = [&] {
      QNetworkReply* reply = network.get(
          QNetworkRequest(QUrl("http://127.0.0.1:" + QString::number(port_) + "/healthz")));
      if (QTest::qWaitFor([&] { return reply->isFinished(); }, 5000)) {
        health = QJsonDocument::fromJson(reply->readAll()).object();
      }
      delete reply;
      return !health.isEmpty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(askHealth(), 15000);
    QCOMPARE(health.value("agentBuild").toString(), "14");
    QCOMPARE(health.value("tunnel").toObject().value("state").toString(), "disabled");

    // The agent was told its credentials in its environment: it names no link of its own,
    // and nothing secret reaches the log or the displayed link.
    QTRY_VERIFY_WITH_TIMEOUT(joinedLog().contains("Setup link: managed by Wendloft Host app."),
                             10000);
    QVERIFY(joinedLog().contains("Using host token from environment."));
    const QString shown = *controller_->displayedSetupLink();
    for (const QString& secret :
         {controller_->hostToken(), controller_->hostId(), stored.pairingNonce}) {
      QVERIFY(!joinedLog().contains(secret));
      QVERIFY(!shown.contains(secret));
    }
    // The displayed link keeps its keys and masks their values: hostId is still there, with
    // "redacted" in place of the id.
    QCOMPARE(linkValue(shown, "hostId"), "redacted");

    // The checks below follow without a wait, so stop(true) has to return only after the process
    // is gone and the state is updated.
    controller_->stop(true);
    QCOMPARE(controller_->state(), AgentRunState::stopped());
    QVERIFY(!processAlive(pid));
    // The link, the address and the build number describe a running agent, so a stop must clear
    // all three.
    QVERIFY(!controller_->setupLink());
    QVERIFY(!controller_->resolvedLANAddress());
    QCOMPARE(controller_->runningAgentBuild(), QString());
  }

  void launchProblems_data() {
    QTest::addColumn<QString>("binary");
    QTest::addColumn<QString>("messageStart");
    QTest::newRow("no executable") << "" << QString(kMissingAgentMessage);
    // This source file exists but is not a program, so locating it succeeds and launching it
    // fails. Only the start of the message is compared, because the rest depends on the system's
    // error text.
    QTest::newRow("not executable") << QString(__FILE__) << "Failed to launch agent: ";
  }
  void launchProblems() {
    QFETCH(QString, binary);
    QFETCH(QString, messageStart);
    // An empty row value stands for a locator that finds nothing, which is a different case from a
    // path that cannot be run.
    controller_->setAgentLocatorForTest([binary]() -> std::optional<QString> {
      if (binary.isEmpty()) return std::nullopt;
      return binary;
    });
    controller_->start(*preferences_);
    // Compared without running the event loop: both failures have to be reported before start()
    // returns.
    QCOMPARE(controller_->state().kind, AgentRunState::Kind::failed);
    QVERIFY2(controller_->state().message.startsWith(messageStart),
             qPrintable(controller_->state().message));
    QCOMPARE(controller_->agentProcessId(), 0);
    QVERIFY(controller_->permissionGrantStore().activeURLs().isEmpty());
    // A stop keeps the failure visible.
    controller_->stop(true);
    QCOMPARE(controller_->state().kind, AgentRunState::Kind::failed);
  }

  void relayModeCommandLineAndEnvironment() {
    useStandIn("echo-secrets");
    // A token in the user's environment and one in the preferences are both set here, so the check
    // further down covers both ways in which one could reach the agent.
    qputenv("VANTREL_NGROK_AUTHTOKEN", "user-environment-token");
    preferences_->setWorkspaces({"/folder/one", "/folder/two"});
    preferences_->setMode(HostingMode::relay);
    preferences_->setNgrokAuthtoken("ngrok-preference-token");
    preferences_->setRelayURL("wss://relay.example/relay/v2");
    startAndWaitFor(AgentRunState::Kind::running);
    const HostCredentials credentials =
        controller_->credentialStore().current(preferences_->relayVersion());
    const QJsonObject launched = record();
    QStringList argv;
    for (const QJsonValue& value : launched.value("argv").toArray()) argv << value.toString();
    // The state file is named after the host id and the session id, so a new pairing gets a new
    // file. With ids host_1 and s1 the name is host_1-elixirV2-s1.json.
    const QString state = QDir::homePath() + "/.wendloft/relay-codec-state/" + credentials.hostId +
                          "-elixirV2-" + credentials.relaySessionId + ".json";
    // The whole list is compared in order, so an extra argument fails as well. It holds no token
    // or nonce: a command line is normally visible to other users of the machine, so those go
    // through the environment.
    QCOMPARE(argv, (QStringList{"--workspace", "/folder/one", "--workspace", "/folder/two",
                                "--addr", "127.0.0.1:" + QString::number(port_), "--relay-url",
                                "wss://relay.example/relay/v2", "--relay-session",
                                credentials.relaySessionId, "--relay-codec-state", state}));
    const QJsonObject environment = launched.value("env").toObject();
    QCOMPARE(environment.value("VANTREL_RELAY_TOKEN").toString(), credentials.relayToken);
    QCOMPARE(environment.value("VANTREL_HOST_TOKEN").toString(), credentials.hostToken);
    QCOMPARE(environment.value("VANTREL_HOST_ID").toString(), credentials.hostId);
    QCOMPARE(environment.value("VANTREL_PAIRING_NONCE").toString(), credentials.pairingNonce);
    // The variable must be absent, not just empty, although a token was available from two
    // sources.
    QVERIFY(!environment.contains("VANTREL_NGROK_AUTHTOKEN"));

    // The agent still listens on loopback in relay mode, but no LAN address is offered, since
    // clients reach it through the relay.
    QVERIFY(!controller_->resolvedLANAddress());
    const QString link = controller_->setupLink().value_or(QString());
    QCOMPARE(linkValue(link, "mode"), "privateRelay");
    // The session id becomes the last path segment of the relay URL.
    QCOMPARE(linkValue(link, "endpoint"),
             "wss://relay.example/relay/v2/" + credentials.relaySessionId);
    QCOMPARE(linkValue(link, "relayToken"), credentials.relayToken);
    QCOMPARE(linkValue(link, "sessionId"), credentials.relaySessionId);

    // Every secret the agent echoes, raw or form-encoded, is masked in the log.
    QTRY_VERIFY_WITH_TIMEOUT(joinedLog().contains("relay session"), 10000);
    for (const QString& secret :
         {credentials.hostToken, credentials.hostId, credentials.pairingNonce,
          credentials.relayToken, credentials.relaySessionId}) {
      QVERIFY2(!joinedLog().contains(secret), qPrintable(joinedLog()));
    }
    // Shows that the agent really printed its secrets and that they were masked. Without this line
    // the absence checks above would also pass for an agent that printed nothing.
    QVERIFY(joinedLog().contains("VANTREL_RELAY_TOKEN=redacted quoted=redacted"));
  }

  void tunnelModeCommandLineAndLink() {
    useStandIn("health-online");
    preferences_->setLanBindAll(true);
    preferences_->setNgrokTunnelEnabled(true);
    // The surrounding spaces and the newline must be trimmed before the token goes into the
    // environment.
    preferences_->setNgrokAuthtoken("  tunnel-token\n");
    controller_->setTunnelPollingForTest(std::chrono::milliseconds(100), 200);
    // start() is called directly here because the next line checks the tunnel state before the
    // event loop has run.
    controller_->start(*preferences_);
    QCOMPARE(controller_->tunnelState(), "starting");
    QTRY_VERIFY_WITH_TIMEOUT(controller_->state().kind == AgentRunState::Kind::running, 15000);
    QCOMPARE(*controller_->resolvedLANAddress(), "127.0.0.1:" + QString::number(port_));
    const QJsonObject launched = record();
    QStringList argv;
    for (const QJsonValue& value : launched.value("argv").toArray()) argv << value.toString();
    QCOMPARE(argv, (QStringList{"--addr", "127.0.0.1:" + QString::number(port_), "--tunnel-mode",
                                "ngrok"}));
    const QJsonObject environment = launched.value("env").toObject();
    QCOMPARE(environment.value("VANTREL_NGROK_AUTHTOKEN").toString(), "tunnel-token");
    QVERIFY(!environment.contains("VANTREL_RELAY_TOKEN"));

    QTRY_VERIFY_WITH_TIMEOUT(controller_->tunnelState() == "online", 15000);
    QCOMPARE(controller_->tunnelPublicURL(), "https://abc.example/");
    const QString link = controller_->setupLink().value_or(QString());
    QCOMPARE(linkValue(link, "endpoint"), "wss://abc.example/ws");
    QCOMPARE(linkValue(link, "mode"), "sshTunnel");
    QVERIFY(!controller_->displayedSetupLink()->contains(controller_->hostToken()));
  }

  // Health answers that never bring the tunnel online.
  void tunnelHealthProblems_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("tunnelState");
    QTest::addColumn<QString>("lastError");
    // The one row where the agent itself reports a failure, so its own error text is shown. The
    // other rows give no usable answer and end in the timeout error.
    QTest::newRow("agent reports failure") << "health-failed"
                                           << "failed"
                                           << "no authtoken";
    QTest::newRow("garbage") << "health-garbage"
                             << "failed" << QString(kTunnelTimeoutError);
    QTest::newRow("status 503") << "health-503"
                                << "failed" << QString(kTunnelTimeoutError);
    QTest::newRow("never listens") << "sleep"
                                   << "failed" << QString(kTunnelTimeoutError);
    QTest::newRow("answers too slowly") << "health-slow"
                                        << "failed" << QString(kTunnelTimeoutError);
  }
  void tunnelHealthProblems() {
    QFETCH(QString, mode);
    QFETCH(QString, tunnelState);
    QFETCH(QString, lastError);
    useStandIn(mode.toUtf8().constData());
    preferences_->setNgrokTunnelEnabled(true);
    // The low count of 4 makes polling give up soon, so the timeout rows finish quickly.
    controller_->setTunnelPollingForTest(std::chrono::milliseconds(50), 4);
    startAndWaitFor(AgentRunState::Kind::running);
    QTRY_VERIFY_WITH_TIMEOUT(controller_->tunnelState() == tunnelState, 30000);
    QCOMPARE(controller_->tunnelLastError(), lastError);
    // A failed tunnel leaves nothing to link to, but the agent itself is not treated as failed and
    // keeps running.
    QVERIFY(!controller_->setupLink());
    QCOMPARE(controller_->state(), AgentRunState::running());
  }

  void aStatus503ChangesNothing() {
    useStandIn("health-503");
    preferences_->setNgrokTunnelEnabled(true);
    // The count is high enough that polling does not run out during the test, which would turn
    // "starting" into "failed".
    controller_->setTunnelPollingForTest(std::chrono::milliseconds(50), 1000);
    startAndWaitFor(AgentRunState::Kind::running);
    bool answered = false;
    // The callback fires for a 503 as well. Waiting for it separates "the answer changed nothing"
    // from "no answer has come yet".
    controller_->refreshTunnelStatus(*preferences_, [&] { answered = true; });
    QTRY_VERIFY_WITH_TIMEOUT(answered, 10000);
    QCOMPARE(controller_->tunnelState(), "starting");
    QCOMPARE(controller_->tunnelPublicURL(), QString());
  }

  void exitWithStatusOne() {
    useStandIn("exit-lines");
    startAndWaitFor(AgentRunState::Kind::failed);
    // The failure message carries the exit status and then lines of the agent's output joined with
    // " | ".
    QCOMPARE(controller_->state().message, "Agent exited (status 1). b | c | d");
    QCOMPARE(controller_->agentProcessId(), 0);
    // Longer than a restart would take to show. init() turned off keeping the relay online, so the
    // failure must stand.
    QTest::qWait(2000);
    QCOMPARE(controller_->state().kind, AgentRunState::Kind::failed);
  }

  void exitingAtOnceIsRestartedWhenKeptOnline() {
    useStandIn("exit-now");
    preferences_->setKeepRelayOnline(true);
    // The signal serves as a launch counter: a count of 3 means that the agent has been restarted
    // at least twice.
    QSignalSpy launches(controller_.get(), &HostAgentController::credentialsChanged);
    controller_->start(*preferences_);
    QTRY_VERIFY_WITH_TIMEOUT(launches.count() >= 3, 15000);
    // The state moves between starting and failed as restarts go on, so it is waited for instead
    // of compared once.
    QTRY_VERIFY_WITH_TIMEOUT(controller_->state().kind == AgentRunState::Kind::failed, 5000);
    QVERIFY(controller_->state().message.startsWith("Agent exited (status 3). "));
    // The agent may be between two launches at this point, so the stop also has to cancel a
    // pending restart. The count is taken after it and must not grow in the next 2 seconds.
    controller_->stop(true);
    const qsizetype after = launches.count();
    QTest::qWait(2000);
    QCOMPARE(launches.count(), after);
    QCOMPARE(controller_->state().kind, AgentRunState::Kind::failed);
  }

  void terminatedBySomeoneElse() {
    useStandIn("sleep");
    preferences_->setKeepRelayOnline(true);
    startAndWaitFor(AgentRunState::Kind::running);
    const qint64 first = controller_->agentProcessId();
    ::kill(static_cast<pid_t>(first), SIGTERM);
    // Death by an outside SIGTERM counts as stopped, not failed. This wait has to come before the
    // one for running, because right after the signal the state still says running from the first
    // launch.
    QTRY_VERIFY_WITH_TIMEOUT(controller_->state() == AgentRunState::stopped(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(controller_->state() == AgentRunState::running(), 15000);
    QVERIFY(controller_->agentProcessId() != first);
  }

  void stoppingNeverFailsOrRestarts() {
    useStandIn("sleep");
    preferences_->setKeepRelayOnline(true);
    startAndWaitFor(AgentRunState::Kind::running);
    const qint64 pid = controller_->agentProcessId();
    // The agent ends here by request, unlike in the test above, so keeping the relay online must
    // not bring it back.
    controller_->stop(true);
    QVERIFY(!processAlive(pid));
    QTest::qWait(2000);
    QCOMPARE(controller_->state(), AgentRunState::stopped());
    QCOMPARE(controller_->agentProcessId(), 0);
  }

  void anAgentIgnoringSigtermIsKilled() {
    useStandIn("ignore-term");
    startAndWaitFor(AgentRunState::Kind::running);
    QTRY_VERIFY_WITH_TIMEOUT(joinedLog().contains("ignoring SIGTERM"), 10000);
    const qint64 pid = controller_->agentProcessId();
    controller_->stop(true);
    QVERIFY(!processAlive(pid));
    QCOMPARE(controller_->state(), AgentRunState::stopped());
  }

  void logKeepsTheLast200Lines() {
    useStandIn("lines");
    qputenv("WENDLOFT_STANDIN_COUNT", "250");
    startAndWaitFor(AgentRunState::Kind::running);
    // value(199) gives an empty string while the list is shorter, so polling does not read out of
    // range. With 250 lines printed and 200 kept, the oldest left is 250 - 200 + 1 = 51.
    QTRY_VERIFY_WITH_TIMEOUT(controller_->lastLogLines().value(199) == "line 250", 10000);
    QCOMPARE(controller_->lastLogLines().size(), 200);
    QCOMPARE(controller_->lastLogLines().first(), "line 51");
  }

  void aSecretCutBetweenReadsIsStillMasked() {
    useStandIn("split-secret");
    startAndWaitFor(AgentRunState::Kind::running);
    QTRY_VERIFY_WITH_TIMEOUT(joinedLog().contains("token is redacted end"), 10000);
    // Looking for the first 10 characters catches a leading half that slipped through, which a
    // search for the complete token would miss.
    const QString prefix = controller_->hostToken().left(10);
    QVERIFY(!joinedLog().contains(prefix));
    // The line without an end is kept back until the stream ends.
    QVERIFY(!joinedLog().contains("last words"));
    ::kill(static_cast<pid_t>(controller_->agentProcessId()), SIGTERM);
    // Once the process ends its output stream closes, and the text held back must then be logged
    // as the last line although it has no line end.
    QTRY_VERIFY_WITH_TIMEOUT(controller_->state() == AgentRunState::stopped(), 10000);
    QCOMPARE(controller_->lastLogLines().last(), "last words without a line end");
  }

  void invalidUTF8LinesAreDropped() {
    useStandIn("invalid-utf8");
    startAndWaitFor(AgentRunState::Kind::running);
    QTRY_VERIFY_WITH_TIMEOUT(controller_->lastLogLines().contains("after"), 10000);
    // The exact list shows two things: the broken line is dropped whole instead of being repaired,
    // and valid multi-byte characters come through intact.
    QCOMPARE(controller_->lastLogLines(), (QStringList{"good line", "caf\u00e9 \u2713", "after"}));
  }

  void aHundredMegabytesOfOutput() {
    useStandIn("flood");
    qputenv("WENDLOFT_STANDIN_MEGABYTES", "100");
    // Waits for starting, not running, so that the test goes on at once and follows the flood from
    // its beginning.
    startAndWaitFor(AgentRunState::Kind::starting);
    // The marker has to be the 200th entry, so it also shows that the log is full and that the end
    // of the output was not lost. The limit is 10 minutes.
    QTRY_VERIFY_WITH_TIMEOUT(controller_->lastLogLines().value(199) == "flood done", 600000);
    QCOMPARE(controller_->lastLogLines().size(), 200);
    // The flood must not keep the controller from noticing in the meantime that the agent is up.
    QCOMPARE(controller_->state(), AgentRunState::running());
    controller_->stop(true);
    QCOMPARE(controller_->state(), AgentRunState::stopped());
  }

  void rotatingWhileStopped() {
    QSettings().remove("x");
    useStandIn("sleep");
    const QString devices = QDir::homePath() + "/.wendloft/trusted-devices.json";
    QVERIFY(QDir().mkpath(QDir::homePath() + "/.wendloft"));
    QFile file(devices);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // An empty file is enough, because the test looks only at whether rotating removes it.
    file.close();
    controller_->rotatePairing(*preferences_);
    QVERIFY(!QFile::exists(devices));
    const QString firstId = controller_->hostId();
    QVERIFY(firstId.startsWith("host_"));
    QVERIFY(!controller_->hostToken().isEmpty());
    QVERIFY(!controller_->relaySession().isEmpty());
    // The settings were cleared in init(), so the first rotation has no earlier id to compare
    // with. The second one shows that an existing id is replaced.
    controller_->rotatePairing(*preferences_);
    QVERIFY(controller_->hostId() != firstId);
    // The new id must have reached the credential store, not just the controller's memory.
    QCOMPARE(controller_->credentialStore().current(preferences_->relayVersion()).hostId,
             controller_->hostId());
    // Rotating while stopped changes the credentials but must not launch an agent.
    QCOMPARE(controller_->agentProcessId(), 0);
  }

  void rotatingWhileRunningRestarts() {
    useStandIn("sleep");
    startAndWaitFor(AgentRunState::Kind::running);
    const qint64 pid = controller_->agentProcessId();
    const QString oldId = controller_->hostId();
    controller_->rotatePairing(*preferences_);
    // The old process has to be gone first, otherwise the wait for running could be met by the
    // state of the old launch.
    QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(controller_->state() == AgentRunState::running(), 15000);
    QVERIFY(controller_->hostId() != oldId);
    // The record file still holds the first launch until the new agent overwrites it, so the file
    // is read again on each try.
    QTRY_COMPARE_WITH_TIMEOUT(record().value("env").toObject().value("VANTREL_HOST_ID").toString(),
                              controller_->hostId(), 10000);
    QCOMPARE(linkValue(*controller_->setupLink(), "hostId"), controller_->hostId());
  }

  void lanLinkAdvertisesTheBestAddress() {
    useStandIn("sleep");
    preferences_->setLanBindAll(true);
    controller_->setInterfaceAddressesForTest([] {
      return std::vector<InterfaceAddress>{
          {true, false, "169.254.3.4"}, {true, false, "203.0.113.5"}, {true, false, "172.20.1.9"}};
    });
    startAndWaitFor(AgentRunState::Kind::running);
    const QString port = QString::number(port_);
    QCOMPARE(*controller_->resolvedLANAddress(), "172.20.1.9:" + port);
    QCOMPARE(linkValue(*controller_->setupLink(), "endpoint"), "ws://172.20.1.9:" + port + "/ws");
    QCOMPARE(record().value("argv").toArray().last().toString(), "0.0.0.0:" + port);
    // With no interface left the address falls back to loopback. Recomputing must pick up the new
    // list without a restart of the agent.
    controller_->setInterfaceAddressesForTest([] { return std::vector<InterfaceAddress>{}; });
    controller_->recomputeSetupLink(*preferences_);
    QCOMPARE(*controller_->resolvedLANAddress(), "127.0.0.1:" + port);
  }

  void theLinkIsRebuiltWhileTheAgentRuns() {
    useStandIn("sleep");
    controller_->setSetupLinkRefreshIntervalForTest(std::chrono::milliseconds(300));
    startAndWaitFor(AgentRunState::Kind::running);
    // The expiry time is the mark of a rebuild: the rest of the link stays the same for one
    // launch.
    const QString first = linkValue(*controller_->setupLink(), "expiresAt");
    QTRY_VERIFY_WITH_TIMEOUT(
        linkValue(controller_->setupLink().value_or(QString()), "expiresAt") != first, 10000);
    ::kill(static_cast<pid_t>(controller_->agentProcessId()), SIGTERM);
    QTRY_VERIFY_WITH_TIMEOUT(controller_->state() == AgentRunState::stopped(), 10000);
    // More than three refresh intervals of 300 ms, so a timer left running would have produced a
    // link by now.
    QTest::qWait(1000);
    QVERIFY2(!controller_->setupLink(), "no link is rebuilt for an agent that is gone");
  }

  void grantsAreActiveWhileTheAgentRuns() {
    useStandIn("sleep");
    QTemporaryDir folder;
    preferences_->setWorkspaces({folder.path()});
    // Answers in place of the folder dialog, so the test needs no user.
    controller_->permissionGrantStore().platform().chooseFolder =
        [&](const FolderAccessPlatform::ChooserRequest&) {
          return std::optional<QString>(folder.path());
        };
    controller_->grantFolderAccess(folder.path(), *preferences_);
    QCOMPARE(controller_->permissionPreflightItems().size(), size_t{1});
    QVERIFY(controller_->permissionPreflightItems()[0].hasGrant);
    startAndWaitFor(AgentRunState::Kind::running);
    // A second start while the agent runs must not activate the folder again: the list below still
    // has a single entry.
    controller_->start(*preferences_);
    QCOMPARE(controller_->permissionGrantStore().activeURLs(), QStringList{folder.path()});
    controller_->stop(true);
    QVERIFY(controller_->permissionGrantStore().activeURLs().isEmpty());
    // An empty optional stands for a chooser that was cancelled, which has to surface as a
    // readiness warning.
    controller_->permissionGrantStore().platform().chooseFolder =
        [](const FolderAccessPlatform::ChooserRequest&) { return std::optional<QString>(); };
    controller_->grantFolderAccess(folder.path(), *preferences_);
    QCOMPARE(*controller_->readinessWarning(), QString(kAccessNotGrantedWarning));
  }
};

}  // namespace wendloft::host

int main(int argc, char** argv) {
  return wendloft::host::test::runSuite<wendloft::host::HostControllerTests>(argc, argv);
}

#include "host_controller_tests.moc"
