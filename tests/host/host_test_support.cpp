// Shared pieces of the host app's test suites. Main thread.
#include "host_test_support.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <cstdio>
#include <cstdlib>

namespace wendloft::host::test {

void requireIsolatedEnvironment() {
  if (qEnvironmentVariable("WENDLOFT_TEST_KEYRING") != "1") {
    std::fprintf(stderr,
                 "Run the host app's tests through tools/with-test-keyring.sh (ctest does): "
                 "they write settings, keychain items and ~/.wendloft.\n");
    std::exit(2);
  }
}

int freePort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return server.serverPort();
}

QString standInAgentPath() { return WENDLOFT_HOST_STAND_IN_AGENT; }

QString settingsFilePath() {
  return qEnvironmentVariable("XDG_CONFIG_HOME") + "/Wendloft/Wendloft Host.conf";
}

QString readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

StallMeter::StallMeter() : timer_(std::make_unique<QTimer>()) {
  timer_->setInterval(5);
  sinceTick_.start();
  QObject::connect(timer_.get(), &QTimer::timeout,
                   [this] { longest_ = std::max(longest_, sinceTick_.restart()); });
  timer_->start();
}

StallMeter::~StallMeter() {
  // A test that ends right after a blocking call never ticks again; count that wait too.
  longest_ = std::max(longest_, sinceTick_.elapsed());
  qInfo("longest main-thread stall: %lld ms (timer period 5 ms)", static_cast<long long>(longest_));
}

}  // namespace wendloft::host::test
