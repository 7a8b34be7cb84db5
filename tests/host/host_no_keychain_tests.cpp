// Wendloft Host without a reachable Secret Service (run on a D-Bus address where nothing
// listens): it says so, keeps hosting for the session, and writes no secret anywhere.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "agent_controller.h"
#include "host_test_support.h"

namespace wendloft::host {

class HostNoKeychainTests : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    QVERIFY2(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").contains("nonexistent"),
             "run with DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus");
  }

  void secretsStayInMemoryForTheSession() {
    KeychainSecretStore secrets;
    const SecretResult read = secrets.read("wendloft.test", "probe");
    // The status is failed and not notFound, which keeps an unreachable keyring apart from a
    // missing item. The write that follows still has to succeed.
    QCOMPARE(read.status, SecretResult::Status::failed);
    QVERIFY(secrets.unavailableReason());
    QVERIFY(secrets.write("wendloft.test", "probe", "kept").ok());
    QCOMPARE(secrets.read("wendloft.test", "probe").data, QByteArray("kept"));

    QSettings settings;
    HostCredentialStore store(settings, secrets);
    const HostCredentials first = store.current(HostRelayVersion::goV1);
    QCOMPARE(store.current(HostRelayVersion::goV1), first);
    HostNgrokTokenStore tokens(secrets);
    HostPreferences preferences(settings, tokens);
    preferences.setNgrokAuthtoken("ngrok-in-memory");
    QCOMPARE(tokens.read(), "ngrok-in-memory");
    // sync() puts pending settings on disk, so the search below sees what was really written. The
    // emptiness check stops a missing file from passing that search.
    settings.sync();
    const QString file = test::readFile(test::settingsFilePath());
    QVERIFY(!file.isEmpty());
    for (const QString& secret : {first.hostToken, first.relayToken, first.pairingNonce,
                                  QString("ngrok-in-memory"), QString("kept")}) {
      QVERIFY2(!file.contains(secret), "a secret was written in the clear");
    }
  }

  void hostingKeepsWorkingWithAWarning() {
    KeychainSecretStore secrets;
    QSettings settings;
    HostNgrokTokenStore tokens(secrets);
    HostPreferences preferences(settings, tokens);
    preferences.setLanPort(test::freePort());
    preferences.setKeepRelayOnline(false);
    HostAgentController controller(settings, secrets);
    QTemporaryDir scratch;
    qputenv("WENDLOFT_STANDIN_MODE", "sleep");
    qputenv("WENDLOFT_STANDIN_RECORD", scratch.filePath("record.json").toUtf8());
    controller.setAgentLocatorForTest([] { return test::standInAgentPath(); });
    controller.start(preferences);
    QVERIFY(controller.readinessWarning().value_or(QString()).startsWith("Keychain unavailable ("));
    qInfo("readiness warning: %s", qPrintable(*controller.readinessWarning()));
    QTRY_VERIFY_WITH_TIMEOUT(controller.state() == AgentRunState::running(), 15000);
    const QString hostId = controller.hostId();
    QVERIFY(controller.setupLink());
    // A second start has to reuse the credentials held in memory; newly made ones would show up as
    // a different host ID.
    controller.start(preferences);
    QCOMPARE(controller.hostId(), hostId);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(scratch.filePath("record.json")), 10000);
    QFile record(scratch.filePath("record.json"));
    QVERIFY(record.open(QIODevice::ReadOnly));
    const QJsonObject environment =
        QJsonDocument::fromJson(record.readAll()).object().value("env").toObject();
    QCOMPARE(environment.value("VANTREL_HOST_TOKEN").toString(), controller.hostToken());
    controller.stop(true);
  }
};

}  // namespace wendloft::host

int main(int argc, char** argv) {
  return wendloft::host::test::runSuite<wendloft::host::HostNoKeychainTests>(argc, argv);
}

#include "host_no_keychain_tests.moc"
