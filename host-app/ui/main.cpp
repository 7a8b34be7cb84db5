// wendloft-host: reads the preferences and runs the app (its window, tray and life cycle); the
// agent is stopped before the process exits, also on SIGTERM, SIGINT and SIGHUP. Main thread.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSettings>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>

#include "agent_controller.h"
#include "host_app.h"
#include "host_build_config.h"
#include "host_preferences.h"
#include "secret_store.h"

namespace {

int signalPipe[2] = {-1, -1};

void onQuitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM, SIGINT and SIGHUP (the terminal or session went away) end the event loop like Quit,
// so the agent is stopped first.
void quitOnSignals(QApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QApplication::quit(); });
  struct sigaction action = {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
}

// Logs once, right after the window's first paint has reached the screen: the moment a
// launch is over for the user (the start-up benchmark waits for this line).
class FirstFrameNote : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      watched->removeEventFilter(this);
      QTimer::singleShot(0, [] { qInfo("First frame drawn."); });
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // A core dump would hold the pairing secrets this process keeps in memory.
  const rlimit noCore = {0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);

  QApplication app(argc, argv);
  QApplication::setOrganizationName(wendloft::host::kSettingsOrganization);
  QApplication::setApplicationName(wendloft::host::kHostName);
  // Ties the window to the installed desktop file (the app id on Wayland) and its icon.
  QApplication::setDesktopFileName(wendloft::host::build::kDesktopId);
  QApplication::setWindowIcon(QIcon::fromTheme(wendloft::host::build::kDesktopId));
  quitOnSignals(app);

  using namespace wendloft::host;
  QSettings settings(kSettingsOrganization, kHostName);
  KeychainSecretStore secrets;
  HostNgrokTokenStore ngrokTokens(secrets);
  HostPreferences preferences(settings, ngrokTokens);
  HostAgentController controller(settings, secrets);
  // The host's own log: states and the moment a link is shown, never a credential (a failure
  // message carries only redacted agent lines).
  QObject::connect(&controller, &HostAgentController::stateChanged, &controller, [&controller] {
    qInfo("Agent state: %s", qPrintable(describe(controller.state())));
  });
  QObject::connect(&controller, &HostAgentController::setupLinkChanged, &controller,
                   [&controller, shown = false]() mutable {
                     if (controller.setupLink().has_value() == shown) return;
                     shown = controller.setupLink().has_value();
                     qInfo(shown ? "Setup link ready." : "No setup link.");
                   });

  ui::HostApp hostApp(app, preferences, controller, ui::systemWindowPlatform());
  FirstFrameNote firstFrame;
  hostApp.window().installEventFilter(&firstFrame);
  hostApp.showWindow();
  return QApplication::exec();
}
