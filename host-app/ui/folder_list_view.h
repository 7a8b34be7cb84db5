// WorkspaceListView: the "Pinned folders" card: the preflight summary, one row per pinned
// folder with its status badge, "Grant Access", reveal and remove, and the buttons to pin more,
// check access and clear all. Main thread.
#pragma once

#include <QPushButton>
#include <QVBoxLayout>

#include "agent_controller.h"
#include "host_preferences.h"
#include "window_parts.h"
#include "window_platform.h"

namespace wendloft::host::ui {

class WorkspaceListView : public SectionCard {
  Q_OBJECT
 public:
  WorkspaceListView(HostPreferences& preferences, HostAgentController& controller,
                    WindowPlatform& platform, QWidget* parent = nullptr);
  // Rebuilds the rows from the pinned folders and the preflight items.
  void refresh();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* row(const QString& path);

  HostPreferences& preferences_;
  HostAgentController& controller_;
  WindowPlatform& platform_;
  SymbolNote* summary_;
  QLabel* empty_;
  QVBoxLayout* rows_;
  QPushButton* pin_;
  QPushButton* check_;
  QPushButton* clear_;
};

}  // namespace wendloft::host::ui
