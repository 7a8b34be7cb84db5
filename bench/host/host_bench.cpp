// Wendloft Host start-up and memory. Start-up: from launching wendloft-host (offscreen, hosting
// at launch) to its first frame (against a minimal widgets program) and to its "Setup link
// ready." line, and from building the engine in-process to its
// setup link, each against launching wendloft-agent alone until its /healthz answers, rounds
// alternating. Memory: resident size of the engine with a running agent and a full log buffer,
// of wendloft-host with its window, and of minimal Qt programs. Run inside
// tools/with-test-keyring.sh (it writes settings and keychain items). Main thread.
#include <signal.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "agent_controller.h"
#include "agent_launch.h"
#include "host_preferences.h"
#include "secret_store.h"

namespace {

using namespace wendloft::host;

// Port 0 makes the system pick an unused port. The listening socket closes on return, which leaves
// the number for the measured program to bind.
int freePort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return server.serverPort();
}

// Runs the event loop until `done` holds (checked every millisecond) or the limit passes.
bool waitFor(const std::function<bool()>& done, int limitMs = 30000) {
  QElapsedTimer timer;
  timer.start();
  // The condition is tested before any event is handled, so one that already holds returns at
  // once. It runs many times, which lets callers collect process output inside it.
  while (!done()) {
    if (timer.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

// Makes one attempt, with its own 2-second limit inside the caller's wait. While the agent is not
// listening yet, the refused connection finishes with an error and gives false, and the caller's
// loop tries again.
bool healthAnswers(QNetworkAccessManager& network, int port) {
  QNetworkReply* reply =
      network.get(QNetworkRequest(QUrl("http://127.0.0.1:" + QString::number(port) + "/healthz")));
  waitFor([&] { return reply->isFinished(); }, 2000);
  const bool ok = reply->isFinished() && reply->error() == QNetworkReply::NoError;
  // Ends a request that ran into the limit before its reply is deleted.
  reply->abort();
  delete reply;
  return ok;
}

// Reads the resident size from the Linux proc file system; pid 0 stands for this process. Gives -1
// when the process has no readable status file or the file has no VmRSS line.
qint64 residentKiB(qint64 pid) {
  QFile status(pid == 0 ? QString("/proc/self/status") : QString("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    // "VmRSS:    5120 kB" loses its six-character label, is trimmed to "5120 kB" and yields 5120.
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  }
  return -1;
}

// Wipes the settings stored under the names main() sets, then writes just what a hosting launch
// needs, so earlier rounds leave nothing behind. Call it before the measured program or engine
// reads its preferences.
void writeHostingPreferences(int port) {
  QSettings settings;
  settings.clear();
  settings.setValue(keys::kStartHostingOnLaunch, true);
  settings.setValue(keys::kLanPort, port);
  settings.setValue(keys::kLanBindAll, false);
  settings.setValue(keys::kKeepRelayOnline, false);
  // Written out now because wholeHostApp() starts another process that reads these values from
  // storage.
  settings.sync();
}

// Sorts its own copy, so the caller's order is kept. An even count takes the upper middle value:
// 10, 20, 30, 40 gives 30. No values give 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Milliseconds from launching the agent alone to its first health answer.
double agentAlone(const QString& agent) {
  const int port = freePort();
  QNetworkAccessManager network;
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("VANTREL_HOST_TOKEN", "bench-token");
  environment.insert("VANTREL_PAIRING_NONCE", "bench-nonce");
  process.setProcessEnvironment(environment);
  QElapsedTimer timer;
  timer.start();
  process.start(agent, {"--addr", "127.0.0.1:" + QString::number(port)});
  // Each failed attempt is followed by the next one straight away, so the time found is close to
  // the moment the agent starts answering.
  waitFor([&] { return healthAnswers(network, port); });
  const double elapsed = timer.nsecsElapsed() / 1e6;
  process.terminate();
  process.waitForFinished();
  return elapsed;
}

// Milliseconds from launching wendloft-host to its "Setup link ready." line; to its first
// frame in `firstFrameMs`; the host's resident size once the link is there goes to `hostKiB`.
double wholeHostApp(qint64& hostKiB, double& firstFrameMs) {
  writeHostingPreferences(freePort());
  QProcess host;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  host.setProcessEnvironment(environment);
  QByteArray output;
  QElapsedTimer timer;
  timer.start();
  host.start(WENDLOFT_HOST_EXECUTABLE, {});
  firstFrameMs = -1;
  waitFor([&] {
    // Output is accumulated because a marker line can arrive split over two reads.
    output += host.readAllStandardError();
    // The sign test keeps the time of the first sighting; later passes still find the text in the
    // accumulated output. The value stays -1 if the line has not arrived when the wait ends.
    if (firstFrameMs < 0 && output.contains("First frame drawn.")) {
      firstFrameMs = timer.nsecsElapsed() / 1e6;
    }
    // A host that fails to start or exits early ends the wait here instead of using up the whole
    // limit.
    return output.contains("Setup link ready.") || host.state() == QProcess::NotRunning;
  });
  const double elapsed = timer.nsecsElapsed() / 1e6;
  // Read after the time is taken, so it costs the measurement nothing, and before the signal,
  // while the process still has a status file.
  hostKiB = residentKiB(host.processId());
  ::kill(static_cast<pid_t>(host.processId()), SIGTERM);
  host.waitForFinished();
  return elapsed;
}

// Milliseconds from building the engine (keychain, settings, preferences, controller) to its
// setup link.
double engineInProcess() {
  writeHostingPreferences(freePort());
  QElapsedTimer timer;
  timer.start();
  // Construction is part of the measured time. The order matters: the token store is built from
  // the secrets, the preferences from the settings and tokens, and destruction runs in reverse.
  KeychainSecretStore secrets;
  QSettings settings;
  HostNgrokTokenStore tokens(secrets);
  HostPreferences preferences(settings, tokens);
  HostAgentController controller(settings, secrets);
  controller.start(preferences);
  waitFor([&] { return controller.setupLink().has_value(); });
  // Taken before stop(), so shutting the agent down is not counted.
  const double elapsed = timer.nsecsElapsed() / 1e6;
  controller.stop(true);
  return elapsed;
}

// Runs in a child process of its own, so memory left over from the timing rounds does not count.
// It prints engine KiB, agent KiB and kept log lines, in that order; main() reads them by
// position.
int engineMemory() {
  writeHostingPreferences(freePort());
  KeychainSecretStore secrets;
  QSettings settings;
  HostNgrokTokenStore tokens(secrets);
  HostPreferences preferences(settings, tokens);
  HostAgentController controller(settings, secrets);
  controller.start(preferences);
  waitFor([&] { return controller.setupLink().has_value(); });
  QString text;
  // Builds as many lines as the buffer may hold, each a little over 150 characters, and hands them
  // over in one call.
  for (int i = 0; i < HostAgentController::kLogBufferLimit; ++i) {
    text += QString("2026/05/01 09:30:00 log line %1 ").arg(i) + QString(120, 'x') + '\n';
  }
  controller.appendLog(text);
  // The condition never holds, so this simply runs the event loop for 300 ms to let things settle
  // before measuring.
  waitFor([] { return false; }, 300);
  std::printf("%lld %lld %lld\n", static_cast<long long>(residentKiB(0)),
              static_cast<long long>(residentKiB(controller.agentProcessId())),
              static_cast<long long>(controller.lastLogLines().size()));
  controller.stop(true);
  return 0;
}

// The smallest widgets program: a window, "First frame drawn." after its first paint, then
// it ends.
int minimalFirstFrame() {
  QMainWindow window;
  bool drawn = false;
  struct Note : QObject {
    bool* drawn;
    bool eventFilter(QObject*, QEvent* event) override {
      // The filter sees the paint event before the window does; returning false lets the window
      // still handle it.
      if (event->type() == QEvent::Paint) *drawn = true;
      return false;
    }
  } note;
  note.drawn = &drawn;
  window.installEventFilter(&note);
  window.show();
  waitFor([&] { return drawn; });
  QCoreApplication::processEvents();
  // The text must match what minimalWidgetsFirstFrame() searches for, on the same stream, standard
  // error.
  std::fprintf(stderr, "First frame drawn.\n");
  return 0;
}

// Milliseconds from launching the minimal widgets program to its first frame.
double minimalWidgetsFirstFrame() {
  QProcess child;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  child.setProcessEnvironment(environment);
  QByteArray output;
  QElapsedTimer timer;
  timer.start();
  // Starts this same executable again in its first-frame mode. Launching a process and reading its
  // marker line is how wholeHostApp() is timed too, so the two first-frame figures can be
  // compared.
  child.start(QCoreApplication::applicationFilePath(), {"--minimal-widgets-frame"});
  waitFor([&] {
    output += child.readAllStandardError();
    return output.contains("First frame drawn.") || child.state() == QProcess::NotRunning;
  });
  const double elapsed = timer.nsecsElapsed() / 1e6;
  child.waitForFinished();
  return elapsed;
}

// With `widgets`, main() must have created a QApplication, since a window cannot exist without
// one. The window stays open until after the size is read.
int minimal(bool widgets) {
  std::unique_ptr<QMainWindow> window;
  if (widgets) {
    window = std::make_unique<QMainWindow>();
    window->show();
  }
  waitFor([] { return false; }, 300);
  std::printf("%lld\n", static_cast<long long>(residentKiB(0)));
  return 0;
}

// Runs this executable in the given mode and returns the numbers it printed, in order. A child
// that prints nothing gives a single 0, and callers read with value(), which gives 0 for a missing
// position.
QList<qint64> childMeasure(const QString& mode, bool offscreen) {
  QProcess child;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  if (offscreen) environment.insert("QT_QPA_PLATFORM", "offscreen");
  child.setProcessEnvironment(environment);
  child.start(QCoreApplication::applicationFilePath(), {mode});
  child.waitForFinished(60000);
  QList<qint64> values;
  for (const QByteArray& word : child.readAllStandardOutput().simplified().split(' ')) {
    values << word.toLongLong();
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  const QString mode = argc > 1 ? argv[1] : "";
  // Only the widget programs need a GUI application; the rest stay as small as the engine is.
  std::unique_ptr<QCoreApplication> app;
  if (mode == "--minimal-widgets" || mode == "--minimal-widgets-frame") {
    app = std::make_unique<QApplication>(argc, argv);
  } else {
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  // Both names must be set before a QSettings is created without arguments, because they choose
  // the storage it opens.
  app->setOrganizationName(kSettingsOrganization);
  app->setApplicationName(kHostName);
  if (mode == "--engine-memory") return engineMemory();
  if (mode == "--minimal-core") return minimal(false);
  if (mode == "--minimal-widgets") return minimal(true);
  if (mode == "--minimal-widgets-frame") return minimalFirstFrame();
  // Checked after the child modes, so it guards the full run, which clears settings. Exit code 2
  // means the benchmark could not run, as opposed to 1 for a missed goal.
  if (qEnvironmentVariable("WENDLOFT_TEST_KEYRING") != "1") {
    std::fprintf(stderr, "run inside tools/with-test-keyring.sh\n");
    return 2;
  }

  const int rounds = argc > 2 && mode == "--rounds" ? std::atoi(argv[2]) : 7;
  const std::optional<QString> agent = locateAgentBinary(QCoreApplication::applicationDirPath());
  if (!agent) {
    std::fprintf(stderr, "no wendloft-agent in this build tree\n");
    return 2;
  }
  agentAlone(*agent);  // untimed: warms the file cache for the agent
  std::vector<double> alone;
  std::vector<double> hostApp;
  std::vector<double> engine;
  std::vector<double> hostFrame;
  std::vector<double> minimalFrame;
  qint64 hostKiB = 0;
  for (int round = 0; round < rounds; ++round) {
    alone.push_back(agentAlone(*agent));
    double frame = 0;
    // hostKiB is overwritten each round, so the memory table shows the last round's host, not a
    // median.
    hostApp.push_back(wholeHostApp(hostKiB, frame));
    hostFrame.push_back(frame);
    minimalFrame.push_back(minimalWidgetsFirstFrame());
    engine.push_back(engineInProcess());
  }
  const double aloneMs = median(alone);
  const double hostMs = median(hostApp);
  const double engineMs = median(engine);
  std::printf("start-up, median of %d rounds (ms)\n", rounds);
  std::printf("  agent alone to /healthz answering        %8.1f\n", aloneMs);
  std::printf(
      "  wendloft-host to setup link shown        %8.1f  (+%.1f over the agent; goal < 1500)\n",
      hostMs, hostMs - aloneMs);
  std::printf("  engine in-process to setup link          %8.1f  (+%.1f over the agent)\n",
              engineMs, engineMs - aloneMs);
  const double minimalFrameMs = median(minimalFrame);
  const double hostFrameMs = median(hostFrame);
  std::printf("  minimal QApplication to first frame      %8.1f\n", minimalFrameMs);
  // The floor of 1 keeps the division defined if the minimal program's median is 0 or negative.
  std::printf("  wendloft-host to first frame             %8.1f  (ratio %.2f)\n", hostFrameMs,
              hostFrameMs / std::max(1.0, minimalFrameMs));

  // Each figure comes from a fresh process, started after all timing is done.
  const QList<qint64> engineKiB = childMeasure("--engine-memory", false);
  const QList<qint64> coreKiB = childMeasure("--minimal-core", false);
  const QList<qint64> widgetsKiB = childMeasure("--minimal-widgets", true);
  std::printf("resident memory (KiB)\n");
  std::printf("  minimal QCoreApplication                 %8lld\n", coreKiB.value(0));
  std::printf(
      "  engine, agent running, %lld log lines    %8lld  (ratio %.2f; the agent itself %lld)\n",
      engineKiB.value(2), engineKiB.value(0),
      static_cast<double>(engineKiB.value(0)) / std::max<qint64>(1, coreKiB.value(0)),
      engineKiB.value(1));
  std::printf("  minimal QApplication with a window       %8lld\n", widgetsKiB.value(0));
  std::printf("  wendloft-host with its window, hosting   %8lld  (ratio %.2f)\n", hostKiB,
              static_cast<double>(hostKiB) / std::max<qint64>(1, widgetsKiB.value(0)));
  // Only the host's extra time over the agent decides the result: medians of 1700 ms and 300 ms
  // differ by 1400 and meet the goal. The memory and first-frame ratios are just reported.
  const bool met = hostMs - aloneMs < 1500;
  std::printf("%s\n", met ? "goal met" : "GOAL MISSED");
  return met ? 0 : 1;
}
