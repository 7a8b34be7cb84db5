// HostWindow: Wendloft Host's one window. A sidebar (header with the run state; the "Pinned
// folders", "Connection" and "Readiness" cards) and the detail area (toolbar with the headline
// and Start, Restart Hosting and Stop; the setup link; the agent log). It holds no logic of its
// own: texts come from window_texts, work is done by the preferences and the controller, and
// nothing it calls waits for the agent. Main thread.
#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>

#include "agent_controller.h"
#include "host_preferences.h"
#include "window_parts.h"
#include "window_platform.h"

namespace wendloft::host::ui {

class ConnectionCard;
class ReadinessCard;
class WorkspaceListView;
class SetupLinkView;
class LogTailView;

class HostWindow : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr int kSidebarWidth = 280;
  HostWindow(HostPreferences& preferences, HostAgentController& controller,
             WindowPlatform& platform);

  // Replaces a starting or running agent with one under the current preferences, without
  // waiting for the old one; does nothing while stopped or failed.
  void restartHostingIfActive();
  void startHosting();
  void stopHosting();

 signals:
  // Each time the window is shown.
  void appeared();

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QWidget* sidebar();
  QWidget* detail();
  void refresh();
  void applyAppearance();

  HostPreferences& preferences_;
  HostAgentController& controller_;
  WindowPlatform& platform_;
  StatusDot* headerDot_;
  QLabel* headerState_;
  StatusDot* toolbarDot_;
  QLabel* headline_;
  QLabel* agentBuild_;
  QPushButton* restart_;
  QPushButton* stop_;
  QPushButton* start_;
  WorkspaceListView* folders_;
  ConnectionCard* connection_;
  ReadinessCard* readiness_;
  SetupLinkView* setupLink_;
  LogTailView* log_;
};

}  // namespace wendloft::host::ui
