// The wendloft-host executable as a user runs it (offscreen): it starts hosting at launch when
// the preference says so, stops the agent before it exits on SIGTERM, SIGINT and SIGHUP, and no
// secret appears in its own output or its settings file.
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSettings>
#include <QTest>

#include "credential_store.h"
#include "host_preferences.h"
#include "host_test_support.h"

namespace wendloft::host {
namespace {

// The children of a process, from /proc.
QList<qint64> childrenOf(qint64 pid) {
  QList<qint64> children;
  // The single arg() fills both %1 places, which names the main thread's entry. The file is a
  // space-separated list, so "412 415 " gives 412 and 415, and the empty part after the last space
  // is skipped.
  const QString text = test::readFile(QString("/proc/%1/task/%1/children").arg(pid));
  for (const QString& word : text.split(' ', Qt::SkipEmptyParts)) children << word.toLongLong();
  return children;
}

// Signal 0 delivers nothing and just tests whether the pid exists. The pid > 0 guard matters
// because kill() takes zero and negative values as process groups.
bool processAlive(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

bool healthAnswers(int port) {
  QNetworkAccessManager network;
  QNetworkReply* reply =
      network.get(QNetworkRequest(QUrl("http://127.0.0.1:" + QString::number(port) + "/healthz")));
  // The wait runs the event loop, which the reply needs to make progress. After 5 seconds abort()
  // sets an error on the reply, so a silent server counts as not answering.
  if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 5000)) reply->abort();
  const bool ok = reply->error() == QNetworkReply::NoError;
  delete reply;
  return ok;
}

}  // namespace

class HostAppTests : public QObject {
  Q_OBJECT
 private:
  static void writePreferences(int port, bool startOnLaunch) {
    QSettings settings;
    settings.clear();
    settings.setValue(keys::kStartHostingOnLaunch, startOnLaunch);
    settings.setValue(keys::kLanPort, port);
    settings.setValue(keys::kLanBindAll, false);
    settings.setValue(keys::kKeepRelayOnline, false);
    // The host is a separate process that reads these values at launch, so they must be written
    // out before it starts.
    settings.sync();
  }

 private slots:
  void hostsAtLaunchAndStopsTheAgentOnSignals_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
  }
  void hostsAtLaunchAndStopsTheAgentOnSignals() {
    QFETCH(int, signalNumber);
    const int port = test::freePort();
    writePreferences(port, true);
    QProcess host;
    host.start(WENDLOFT_HOST_EXECUTABLE, {});
    QVERIFY(host.waitForStarted());
    qint64 agent = 0;
    // value(0) yields 0 while the list is empty, so the retry goes on until a child appears. The
    // pid has to be taken now, because the host's /proc entry is gone once it exits.
    QTRY_VERIFY_WITH_TIMEOUT((agent = childrenOf(host.processId()).value(0)) > 0, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(healthAnswers(port), 15000);

    ::kill(static_cast<pid_t>(host.processId()), signalNumber);
    QVERIFY(host.waitForFinished(20000));
    // A signal left to its default action would show up as CrashExit, so a normal exit with code 0
    // shows that the host handled the signal itself.
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
    // Checked straight after the host has ended, with no grace period: the agent must be gone
    // first.
    QVERIFY2(!processAlive(agent), "the agent outlived the host");

    // The credentials the host used: none is in its output or its settings file.
    KeychainSecretStore secrets;
    QSettings settings;
    const auto credentials = HostCredentialStore(settings, secrets).load();
    QVERIFY(credentials);
    const QByteArray output = host.readAllStandardOutput() + host.readAllStandardError();
    const QString file = test::readFile(test::settingsFilePath());
    // An empty secret would fail here too, since contains() is true for an empty argument. The
    // loop therefore also shows that all three credentials were set.
    for (const QString& secret :
         {credentials->hostToken, credentials->relayToken, credentials->pairingNonce}) {
      QVERIFY(!output.contains(secret.toUtf8()));
      QVERIFY(!file.contains(secret));
    }
  }

  void startsNothingUnlessAsked() {
    writePreferences(test::freePort(), false);
    QProcess host;
    host.start(WENDLOFT_HOST_EXECUTABLE, {});
    QVERIFY(host.waitForStarted());
    // The absence of a child cannot be waited for, so the host gets a fixed 1.5 seconds in which a
    // launch would show.
    QTest::qWait(1500);
    QVERIFY(childrenOf(host.processId()).isEmpty());
    host.terminate();
    // This returns false for a process that has already finished, so a host that died early does
    // not pass as one that started nothing.
    QVERIFY(host.waitForFinished(10000));
    QCOMPARE(host.exitCode(), 0);
  }
};

}  // namespace wendloft::host

int main(int argc, char** argv) {
  return wendloft::host::test::runSuite<wendloft::host::HostAppTests>(argc, argv);
}

#include "host_app_tests.moc"
