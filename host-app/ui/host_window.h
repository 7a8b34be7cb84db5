// HostWindow: a plain window over the engine (state, setup link as shown, redacted log, start
// and stop). It holds no logic of its own. Main thread.
#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>

#include "agent_controller.h"
#include "host_preferences.h"

namespace wendloft::host {

class HostWindow : public QMainWindow {
  Q_OBJECT
 public:
  HostWindow(HostPreferences& preferences, HostAgentController& controller);

 private:
  void showState();
  void showSetupLink();
  void showLog();

  HostPreferences& preferences_;
  HostAgentController& controller_;
  QLabel* state_;
  QLabel* warning_;
  QLabel* setupLink_;
  QPlainTextEdit* log_;
  QPushButton* start_;
  QPushButton* stop_;
};

}  // namespace wendloft::host
