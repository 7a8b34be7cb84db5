// LogTailView: the "Agent log" card, the agent's redacted last lines with error lines in red,
// scrolled to the last line on each change. Changes are shown at most every 100 ms, so an agent
// flooding its output never keeps the window busy. Main thread.
#pragma once

#include <QPlainTextEdit>
#include <QTimer>

#include "agent_controller.h"
#include "window_parts.h"

namespace wendloft::host::ui {

class LogTailView : public SectionCard {
  Q_OBJECT
 public:
  static constexpr int kCoalesceMs = 100;
  explicit LogTailView(HostAgentController& controller, QWidget* parent = nullptr);
  QPlainTextEdit* lines() const { return lines_; }
  // Shows the controller's lines now (the coalescing timer calls it).
  void showLines();

 private:
  HostAgentController& controller_;
  QPlainTextEdit* lines_;
  QTimer coalesce_;
};

}  // namespace wendloft::host::ui
