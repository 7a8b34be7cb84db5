// HostApp: Wendloft Host's life cycle around its window. The first time the window appears in
// a run it checks the pinned folders and, when the preference says so, starts hosting; the
// agent is stopped before the app ends, whether the user quits, the session ends or a signal
// arrives (main.cpp turns SIGTERM, SIGINT and SIGHUP into a quit). Where the desktop has a tray,
// a tray icon shows the state and offers Start and Stop, and closing the window only hides it.
// Main thread.
#pragma once

#include <QApplication>
#include <QObject>
#include <memory>

#include "agent_controller.h"
#include "host_preferences.h"
#include "host_window.h"
#include "window_platform.h"

namespace wendloft::host::ui {

class HostTray;

class HostApp : public QObject {
  Q_OBJECT
 public:
  HostApp(QApplication& app, HostPreferences& preferences, HostAgentController& controller,
          WindowPlatform platform);
  ~HostApp() override;

  HostWindow& window() { return *window_; }
  HostTray* tray() { return tray_.get(); }
  bool didRunLaunchStartup() const { return didRunLaunchStartup_; }
  void showWindow();
  // Stops the agent and waits until it has gone (killed after the controller's grace time).
  void stopForQuit();

 private:
  void launchStartup();

  HostPreferences& preferences_;
  HostAgentController& controller_;
  WindowPlatform platform_;
  std::unique_ptr<HostWindow> window_;
  std::unique_ptr<HostTray> tray_;
  bool didRunLaunchStartup_ = false;
};

}  // namespace wendloft::host::ui
