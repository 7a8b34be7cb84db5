// The agent log card. Main thread.
#include "log_tail_view.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "symbols.h"

namespace wendloft::host::ui {

// Keeps a read-only text box in step with the controller's last log lines. A logChanged signal
// only starts a single-shot timer, and its timeout rebuilds the whole text through showLines, so a
// burst of signals costs one rebuild. The constructor also calls showLines directly, to fill the
// box before the first signal.
LogTailView::LogTailView(HostAgentController& controller, QWidget* parent)
    : SectionCard("Agent log", parent), controller_(controller), lines_(new QPlainTextEdit) {
  lines_->setObjectName("agentLog");
  lines_->setReadOnly(true);
  lines_->setLineWrapMode(QPlainTextEdit::NoWrap);
  lines_->setFont(windowFont(11, QFont::Normal, true));
  lines_->setFixedHeight(160);
  lines_->setMaximumBlockCount(HostAgentController::kLogBufferLimit + 1);
  lines_->setFrameShape(QFrame::NoFrame);
  content()->addWidget(lines_);
  coalesce_.setSingleShot(true);
  coalesce_.setInterval(kCoalesceMs);
  connect(&coalesce_, &QTimer::timeout, this, &LogTailView::showLines);
  // A running timer is left alone: restarting it on each signal would put off the update for as
  // long as output keeps coming.
  connect(&controller_, &HostAgentController::logChanged, this, [this] {
    if (!coalesce_.isActive()) coalesce_.start();
  });
  showLines();
}

void LogTailView::showLines() {
  const QStringList& lines = controller_.lastLogLines();
  lines_->clear();
  if (lines.isEmpty()) {
    lines_->setPlainText("No output yet.");
    return;
  }
  QTextCharFormat plain;
  plain.setForeground(palette().color(QPalette::Text));
  QTextCharFormat error;
  error.setForeground(tintColor(window::Tint::red, palette()));
  QTextCursor cursor(lines_->document());
  cursor.beginEditBlock();
  for (qsizetype i = 0; i < lines.size(); ++i) {
    // Blocks are separated, not ended, so three lines give three blocks and no empty one at the
    // bottom.
    if (i > 0) cursor.insertBlock();
    cursor.insertText(lines[i], window::isErrorLine(lines[i]) ? error : plain);
  }
  cursor.endEditBlock();
  lines_->verticalScrollBar()->setValue(lines_->verticalScrollBar()->maximum());
}

}  // namespace wendloft::host::ui
