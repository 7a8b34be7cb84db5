// The plain host window. Main thread.
#include "host_window.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace wendloft::host {

HostWindow::HostWindow(HostPreferences& preferences, HostAgentController& controller)
    : preferences_(preferences),
      controller_(controller),
      state_(new QLabel),
      warning_(new QLabel),
      setupLink_(new QLabel),
      log_(new QPlainTextEdit),
      start_(new QPushButton("Start hosting")),
      stop_(new QPushButton("Stop")) {
  setWindowTitle(kHostName);
  setObjectName("main");
  setMinimumSize(720, 540);
  setupLink_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  setupLink_->setWordWrap(true);
  warning_->setWordWrap(true);
  log_->setReadOnly(true);
  log_->setMaximumBlockCount(HostAgentController::kLogBufferLimit);
  QFont mono("monospace");
  mono.setStyleHint(QFont::Monospace);
  log_->setFont(mono);
  setupLink_->setFont(mono);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(start_);
  buttons->addWidget(stop_);
  buttons->addStretch();
  auto* column = new QVBoxLayout;
  column->addWidget(state_);
  column->addWidget(warning_);
  column->addLayout(buttons);
  column->addWidget(new QLabel("Setup link"));
  column->addWidget(setupLink_);
  column->addWidget(new QLabel("Agent log"));
  column->addWidget(log_, 1);
  auto* content = new QWidget;
  content->setLayout(column);
  setCentralWidget(content);

  connect(start_, &QPushButton::clicked, this, [this] { controller_.start(preferences_); });
  connect(stop_, &QPushButton::clicked, this, [this] { controller_.stop(true); });
  connect(&controller_, &HostAgentController::stateChanged, this, &HostWindow::showState);
  connect(&controller_, &HostAgentController::tunnelChanged, this, &HostWindow::showState);
  connect(&controller_, &HostAgentController::readinessWarningChanged, this,
          &HostWindow::showState);
  connect(&controller_, &HostAgentController::setupLinkChanged, this, &HostWindow::showSetupLink);
  connect(&controller_, &HostAgentController::credentialsChanged, this, &HostWindow::showSetupLink);
  connect(&controller_, &HostAgentController::logChanged, this, &HostWindow::showLog);
  showState();
  showSetupLink();
  showLog();
}

void HostWindow::showState() {
  const AgentRunState& state = controller_.state();
  QString text;
  switch (state.kind) {
    case AgentRunState::Kind::stopped:
      text = "Not hosting";
      break;
    case AgentRunState::Kind::starting:
      text = "Starting host agent…";
      break;
    case AgentRunState::Kind::failed:
      text = state.message;
      break;
    case AgentRunState::Kind::running:
      text = preferences_.mode() == HostingMode::relay
                 ? QString("Hosting via relay")
                 : "Hosting on " + controller_.resolvedLANAddress().value_or("LAN");
      break;
  }
  state_->setText(text);
  warning_->setText(controller_.readinessWarning().value_or(QString()));
  warning_->setVisible(controller_.readinessWarning().has_value());
  const bool running = state.kind == AgentRunState::Kind::running;
  stop_->setEnabled(running || state.kind == AgentRunState::Kind::starting);
}

void HostWindow::showSetupLink() {
  setupLink_->setText(
      controller_.displayedSetupLink().value_or("Start hosting to generate a setup link."));
}

void HostWindow::showLog() {
  const QStringList& lines = controller_.lastLogLines();
  log_->setPlainText(lines.isEmpty() ? QString("No output yet.") : lines.join('\n'));
  log_->moveCursor(QTextCursor::End);
}

}  // namespace wendloft::host
