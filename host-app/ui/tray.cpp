// The tray icon. Main thread.
#include "tray.h"

#include <QApplication>
#include <QPainter>

#include "symbols.h"
#include "window_texts.h"

namespace wendloft::host::ui {
namespace {

// The app's symbol with a dot in the state's colour at its lower right.
QIcon stateIcon(window::Tint tint, const QPalette& palette) {
  // The dot below is placed for a 32 by 32 pixmap: its box ends at 17 + 14 = 31, and half of the 2
  // wide white outline takes it exactly to the edge. Change the size and the dot's rectangle
  // together.
  QPixmap pixmap = symbolIcon("macwindow.on.rectangle").pixmap(32, 32);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Qt::white, 2));
  painter.setBrush(tintColor(tint, palette));
  painter.drawEllipse(QRectF(17, 17, 14, 14));
  return QIcon(pixmap);
}

}  // namespace

HostTray::HostTray(HostWindow& window, HostAgentController& controller)
    : window_(window), controller_(controller) {
  state_ = menu_.addAction(QString());
  // Disabled because this entry only displays the state. Its text stays empty until refresh()
  // fills it in.
  state_->setEnabled(false);
  menu_.addSeparator();
  start_ = menu_.addAction(symbolIcon("play.fill"), "Start hosting");
  stop_ = menu_.addAction(symbolIcon("stop.fill"), "Stop");
  menu_.addSeparator();
  QAction* show = menu_.addAction(QString("Show ") + kHostName);
  QAction* quit = menu_.addAction(QString("Quit ") + kHostName);
  connect(start_, &QAction::triggered, &window_, &HostWindow::startHosting);
  connect(stop_, &QAction::triggered, &window_, &HostWindow::stopHosting);
  connect(show, &QAction::triggered, this, [this] {
    window_.show();
    // show() alone does not bring forward a window that is already open behind others, hence the
    // raise and the activation.
    window_.raise();
    window_.activateWindow();
  });
  connect(quit, &QAction::triggered, qApp, &QApplication::quit);
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    // Trigger is the plain click. Other reasons are ignored, among them the request for the
    // context menu, which the icon opens itself.
    if (why != QSystemTrayIcon::Trigger) return;
    window_.show();
    window_.raise();
    window_.activateWindow();
  });
  icon_.setContextMenu(&menu_);
  connect(&controller_, &HostAgentController::stateChanged, this, &HostTray::refresh);
  // The signal reports only later changes, so the first state is read by hand, before show(),
  // which needs an icon to display.
  refresh();
  icon_.show();
}

void HostTray::refresh() {
  const AgentRunState& state = controller_.state();
  const QString word = window::runStateWord(state);
  state_->setText(word);
  icon_.setIcon(stateIcon(window::runStateTint(state), window_.palette()));
  icon_.setToolTip(QString(kHostName) + ": " + word);
  // One flag drives both entries, so exactly one of start and stop is visible in any state.
  const bool running = window::showsRunningControls(state);
  stop_->setVisible(running);
  start_->setVisible(!running);
}

}  // namespace wendloft::host::ui
