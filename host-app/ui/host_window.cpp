// The host window. Main thread.
#include "host_window.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "folder_list_view.h"
#include "log_tail_view.h"
#include "setup_link_view.h"
#include "sidebar_cards.h"
#include "symbols.h"
#include "window_texts.h"

namespace wendloft::host::ui {
namespace {

// Builds the main window and keeps its texts and buttons in step with the preferences and the
// controller. The constructor lays out the sidebar and the detail area, connects the change
// signals, then calls refresh(), which reads the current state afresh and passes the update on to
// the connection, readiness and setup link views. Clicks go to the controller, whose signals bring
// the result back through refresh(). The views must exist before the first refresh(), because it
// uses their pointers unchecked. This helper wraps the sidebar cards and the detail body so each
// scrolls vertically.
QScrollArea* scrolling(QWidget* content) {
  auto* area = new QScrollArea;
  area->setWidget(content);
  // The content follows the width of the viewport, which suits the horizontal scroll bar being
  // off: text wraps or shortens instead of running out of reach.
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->viewport()->setAutoFillBackground(false);
  // setWidget() turns this property on, so it has to be turned off after that call; otherwise the
  // content would paint over the background behind it.
  content->setAutoFillBackground(false);
  return area;
}

}  // namespace

HostWindow::HostWindow(HostPreferences& preferences, HostAgentController& controller,
                       WindowPlatform& platform)
    : preferences_(preferences),
      controller_(controller),
      platform_(platform),
      headerDot_(new StatusDot(8)),
      headerState_(new QLabel),
      toolbarDot_(new StatusDot(8)),
      headline_(new QLabel),
      agentBuild_(new QLabel),
      restart_(new QPushButton(symbolIcon("arrow.clockwise"), "Restart Hosting")),
      stop_(new QPushButton(symbolIcon("stop.fill"), "Stop")),
      start_(new QPushButton(symbolIcon("play.fill"), "Start hosting")) {
  setWindowTitle(kHostName);
  setObjectName("main");
  // At the smallest width of 720 the sidebar keeps its fixed 280, which leaves about 440 for the
  // detail area.
  setMinimumSize(720, 540);
  resize(960, 680);
  // The grant workflow's chooser is this window's.
  controller_.permissionGrantStore().platform().chooseFolder =
      [this](const FolderAccessPlatform::ChooserRequest& request) {
        return platform_.chooseGrantFolder(this, request);
      };

  auto* content = new QWidget;
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // sidebar() and detail() also create the cards and views that refresh() uses, so both must run
  // before any signal is connected below.
  row->addWidget(sidebar());
  row->addWidget(separatorLine(Qt::Vertical));
  row->addWidget(detail(), 1);
  setCentralWidget(content);
  applyAppearance();

  // The braced list compiles only while these signals share one type, so a signal with other
  // parameters needs its own connect. preflightChanged is absent because the folders card listens
  // to it itself.
  for (auto signal : {&HostAgentController::stateChanged, &HostAgentController::setupLinkChanged,
                      &HostAgentController::credentialsChanged, &HostAgentController::tunnelChanged,
                      &HostAgentController::readinessWarningChanged}) {
    connect(&controller_, signal, this, &HostWindow::refresh);
  }
  connect(&preferences_, &HostPreferences::changed, this, [this](const QString& key) {
    refresh();
    // These reach a running agent only through a restart, whichever control changed them.
    if (key == keys::kMode || key == keys::kLanPort || key == keys::kLanBindAll) {
      restartHostingIfActive();
    }
  });
  refresh();
}

// Builds the fixed-width left column: the header stays in place while the cards below it scroll.
QWidget* HostWindow::sidebar() {
  auto* panel = new QWidget;
  panel->setObjectName("sidebar");
  // Needed for a style sheet background on a plain widget; applyAppearance() supplies the colour
  // through the object name.
  panel->setAttribute(Qt::WA_StyledBackground);
  panel->setFixedWidth(kSidebarWidth);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QWidget;
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(14, 12, 14, 12);
  auto* symbol = new QLabel;
  symbol->setPixmap(symbolIcon("macwindow.on.rectangle").pixmap(19, 19));
  headerRow->addWidget(symbol);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(1);
  auto* title = new QLabel(kHostName);
  title->setFont(windowFont(13, QFont::DemiBold));
  headerState_->setObjectName("headerState");
  headerState_->setFont(windowFont(11));
  headerState_->setForegroundRole(QPalette::PlaceholderText);
  titles->addWidget(title);
  titles->addWidget(headerState_);
  headerRow->addLayout(titles, 1);
  headerDot_->setObjectName("headerDot");
  headerRow->addWidget(headerDot_);
  column->addWidget(header);
  column->addWidget(separatorLine(Qt::Horizontal));

  auto* cards = new QWidget;
  auto* cardColumn = new QVBoxLayout(cards);
  // The margins of 12 on both sides leave the cards 256 of the sidebar's 280, less any space a
  // vertical scroll bar takes.
  cardColumn->setContentsMargins(12, 12, 12, 12);
  cardColumn->setSpacing(12);
  folders_ = new WorkspaceListView(preferences_, controller_, platform_);
  // The callback lets the card ask for a restart under the same condition as the preference watch
  // in the constructor, so nothing is started while hosting is stopped.
  connection_ = new ConnectionCard(preferences_, controller_, [this] { restartHostingIfActive(); });
  readiness_ = new ReadinessCard(preferences_, controller_, platform_);
  cardColumn->addWidget(folders_);
  cardColumn->addWidget(connection_);
  cardColumn->addWidget(readiness_);
  cardColumn->addStretch();
  column->addWidget(scrolling(cards), 1);
  return panel;
}

// Builds the toolbar, which stays in place, and below it the scrolling body with the setup link
// and the log.
QWidget* HostWindow::detail() {
  auto* panel = new QWidget;
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* toolbar = new QWidget;
  auto* row = new QHBoxLayout(toolbar);
  row->setContentsMargins(20, 10, 20, 10);
  row->setSpacing(8);
  toolbarDot_->setObjectName("toolbarDot");
  headline_->setObjectName("headline");
  headline_->setFont(windowFont(13, QFont::Medium));
  headline_->setWordWrap(true);
  headline_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  agentBuild_->setObjectName("agentBuild");
  agentBuild_->setFont(windowFont(11, QFont::Normal, true));
  agentBuild_->setForegroundRole(QPalette::PlaceholderText);
  restart_->setObjectName("restartHosting");
  stop_->setObjectName("stop");
  start_->setObjectName("startHosting");
  QPalette destructive = stop_->palette();
  destructive.setColor(QPalette::ButtonText, tintColor(window::Tint::red, palette()));
  stop_->setPalette(destructive);
  // Qt does not trigger the shortcut of a hidden button. As refresh() shows either Stop or Start,
  // Escape works only while the running controls are shown, and Ctrl+Return, which is
  // Command+Return on a Mac, only while they are not.
  stop_->setShortcut(QKeySequence(Qt::Key_Escape));
  start_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
  row->addWidget(toolbarDot_);
  row->addWidget(headline_, 1);
  row->addWidget(agentBuild_);
  row->addWidget(restart_);
  row->addWidget(stop_);
  row->addWidget(start_);
  column->addWidget(toolbar);
  column->addWidget(separatorLine(Qt::Horizontal));

  auto* body = new QWidget;
  auto* bodyColumn = new QVBoxLayout(body);
  bodyColumn->setContentsMargins(20, 20, 20, 20);
  bodyColumn->setSpacing(18);
  setupLink_ = new SetupLinkView(preferences_, controller_);
  setupLink_->setObjectName("setupLinkView");
  log_ = new LogTailView(controller_);
  log_->setObjectName("logTail");
  // Both keep their own height; the space left goes below them.
  setupLink_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  log_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  bodyColumn->addWidget(setupLink_);
  bodyColumn->addWidget(log_);
  bodyColumn->addStretch();
  column->addWidget(scrolling(body), 1);

  connect(start_, &QPushButton::clicked, this, &HostWindow::startHosting);
  // Restart shares the handler of Start: both end in restartWhenStopped(), which handles an agent
  // that is still there.
  connect(restart_, &QPushButton::clicked, this, &HostWindow::startHosting);
  connect(stop_, &QPushButton::clicked, this, &HostWindow::stopHosting);
  return panel;
}

// Start while starting replaces the starting agent, as Restart Hosting replaces a running one.
void HostWindow::startHosting() { controller_.restartWhenStopped(preferences_); }

// Passes false so the window does not wait for the agent to end; HostApp passes true when
// quitting, where the agent must be gone first.
void HostWindow::stopHosting() { controller_.stop(false); }

// The state is read at the moment of the call, so changing a preference while hosting is stopped
// or failed only stores it for the next start.
void HostWindow::restartHostingIfActive() {
  if (window::restartsOnChange(controller_.state())) controller_.restartWhenStopped(preferences_);
}

// Sets everything again whichever signal came, so a handler need not know what changed. The
// folders card and the log are left out here.
void HostWindow::refresh() {
  const AgentRunState& state = controller_.state();
  // The values are matched to the fields of ViewInputs by order alone. Two neighbouring bools and
  // three neighbouring strings mean that a swap would compile and show wrong texts.
  const window::ViewInputs in{state,
                              preferences_.mode(),
                              preferences_.ngrokTunnelEnabled(),
                              preferences_.lanBindAll(),
                              controller_.resolvedLANAddress(),
                              controller_.tunnelState(),
                              controller_.tunnelPublicURL(),
                              controller_.tunnelLastError()};
  headerState_->setText(window::runStateWord(state));
  headerDot_->setTint(window::runStateTint(state));
  toolbarDot_->setTint(window::runStateTint(state));
  headline_->setText(window::statusHeadline(in));
  // One flag drives both sets of buttons, so Start is never offered together with Restart and
  // Stop.
  const bool running = window::showsRunningControls(state);
  agentBuild_->setText(window::agentBuildText(controller_.runningAgentBuild()));
  agentBuild_->setVisible(running);
  restart_->setVisible(running);
  stop_->setVisible(running);
  start_->setVisible(!running);
  connection_->refresh();
  readiness_->refresh();
  setupLink_->refresh();
}

// Fires on every show, also when the window comes back from the tray; HostApp does its startup
// work only the first time.
void HostWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  emit appeared();
}

void HostWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // The style sheet holds fixed colour values, so a switch between light and dark needs it written
  // again.
  if (event->type() == QEvent::PaletteChange) applyAppearance();
}

// Writes the style sheet for the whole window; its rules reach the cards, rows and separators
// through their object names. The fills are faint layers over what lies behind: an alpha of 10 out
// of 255 is about 4 percent.
void HostWindow::applyAppearance() {
  const bool dark = isDarkAppearance(palette());
  const QString line = separatorColor(dark);
  const QString cardFill = dark ? "rgba(255,255,255,10)" : "rgba(0,0,0,6)";
  const QString rowFill = dark ? "rgba(255,255,255,8)" : "rgba(0,0,0,5)";
  QColor sidebar = palette().color(QPalette::Window);
  // An alpha of 0.55 becomes 8c in the #AARRGGBB form written below. HexArgb is needed there
  // because the default form of name() drops the alpha.
  if (dark) sidebar.setAlphaF(0.55f);
  setStyleSheet(QString("QFrame#separator { background: %1; border: none; }"
                        "QFrame#card { background: %2; border: 1px solid %1; border-radius: 10px; }"
                        "QFrame#folderRow { background: %3; border-radius: 6px; }"
                        "QWidget#sidebar { background: %4; }")
                    .arg(line, cardFill, rowFill, sidebar.name(QColor::HexArgb)));
}

}  // namespace wendloft::host::ui
