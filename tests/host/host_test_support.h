// Shared pieces of the host app's QtTest suites: the guard that keeps them inside the private
// keyring and home of tools/with-test-keyring.sh, free ports, the stand-in agent, and a meter of
// the longest main-thread stall. Main thread.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QTest>
#include <QTimer>
#include <memory>

namespace wendloft::host::test {

// Exits unless the environment is the throw-away one of tools/with-test-keyring.sh, so that no
// test ever writes to the user's own settings, keyring or ~/.wendloft.
void requireIsolatedEnvironment();

int freePort();
QString standInAgentPath();
QString settingsFilePath();
QString readFile(const QString& path);

// Measures the longest gap between ticks of a 5 ms timer on the main thread while it lives.
class StallMeter {
 public:
  StallMeter();
  ~StallMeter();
  qint64 longestStallMs() const { return longest_; }

 private:
  std::unique_ptr<QTimer> timer_;
  QElapsedTimer sinceTick_;
  qint64 longest_ = 0;
};

template <typename Suite>
int runSuite(int argc, char** argv) {
  requireIsolatedEnvironment();
  QCoreApplication app(argc, argv);
  app.setOrganizationName("Wendloft");
  app.setApplicationName("Wendloft Host");
  Suite suite;
  return QTest::qExec(&suite, argc, argv);
}

}  // namespace wendloft::host::test
