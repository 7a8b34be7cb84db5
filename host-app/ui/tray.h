// HostTray: the tray icon, coloured by the run state, with the headline as its tooltip and a
// menu to start or stop hosting, show the window and quit. Main thread.
#pragma once

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "agent_controller.h"
#include "host_window.h"

namespace wendloft::host::ui {

class HostTray : public QObject {
  Q_OBJECT
 public:
  HostTray(HostWindow& window, HostAgentController& controller);
  QSystemTrayIcon& icon() { return icon_; }
  QAction* startAction() const { return start_; }
  QAction* stopAction() const { return stop_; }

 private:
  void refresh();

  HostWindow& window_;
  HostAgentController& controller_;
  QSystemTrayIcon icon_;
  QMenu menu_;
  QAction* state_;
  QAction* start_;
  QAction* stop_;
};

}  // namespace wendloft::host::ui
