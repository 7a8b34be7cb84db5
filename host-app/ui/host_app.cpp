// The host app's life cycle. Main thread.
#include "host_app.h"

#include <QSessionManager>

#include "tray.h"

namespace wendloft::host::ui {

HostApp::HostApp(QApplication& app, HostPreferences& preferences, HostAgentController& controller,
                 WindowPlatform platform)
    : preferences_(preferences), controller_(controller), platform_(std::move(platform)) {
  window_ = std::make_unique<HostWindow>(preferences_, controller_, platform_);
  connect(window_.get(), &HostWindow::appeared, this, &HostApp::launchStartup);
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = std::make_unique<HostTray>(*window_, controller_);
    // The app lives on in the tray when its window is closed.
    app.setQuitOnLastWindowClosed(false);
  }
  connect(&app, &QApplication::aboutToQuit, this, &HostApp::stopForQuit);
  // The session is ending: the agent must be gone before the session manager ends this
  // process, which it may do without a quit.
  connect(&app, &QGuiApplication::commitDataRequest, this,
          [this](QSessionManager&) { stopForQuit(); });
}

HostApp::~HostApp() = default;

void HostApp::showWindow() {
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void HostApp::launchStartup() {
  if (didRunLaunchStartup_) return;
  didRunLaunchStartup_ = true;
  controller_.refreshPermissionPreflight(preferences_);
  if (preferences_.startHostingOnLaunch()) controller_.start(preferences_);
}

void HostApp::stopForQuit() { controller_.stop(true); }

}  // namespace wendloft::host::ui
