// The Connection and Readiness cards. Main thread.
#include "sidebar_cards.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QSignalBlocker>

#include "symbols.h"
#include "window_texts.h"

namespace wendloft::host::ui {

// Builds the two cards and ties their controls to the preferences and the agent controller. A
// user's change is written to the preferences in the control's signal handler; handlers that also
// call restartIfActive_ do so after the write, so a restart finds the new value. In the other
// direction, refresh copies the stored values and the controller's state into the controls, with
// the signals of the check boxes and the port field blocked, so that showing a value is not taken
// for a user's edit. Both constructors end with a refresh to show the first values.
const char* const kNgrokInfoMessage =
    "Direct Tunnel exposes the local host agent through a random ngrok URL so an iPad can connect "
    "away from home without using Wendloft Private Relay. It is useful when you want to avoid our "
    "relay path, but it depends on ngrok availability, account limits, and a URL that can change "
    "when hosting restarts. Private Relay is still the recommended default for remote work "
    "because it is managed for Wendloft, keeps resume/reconnect behavior, and avoids requiring "
    "users to understand third-party tunnel tradeoffs. Wendloft does not require saving an ngrok "
    "authtoken before starting, but ngrok may require a verified account and token to create the "
    "tunnel.";

namespace {

QLabel* caption(const QString& text) {
  auto* label = new QLabel(text);
  label->setFont(windowFont(11, QFont::Medium));
  return label;
}

// The box has no text of its own: the SwitchRow it is placed in is given the label.
QCheckBox* smallSwitch(const char* name) {
  auto* box = new QCheckBox;
  box->setObjectName(name);
  return box;
}

// The layout is installed on the widget, which owns it from then on, so callers only borrow the
// returned pointer.
QVBoxLayout* column(QWidget* widget) {
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  return layout;
}

}  // namespace

// The controls start without a parent and get one when they are added to a layout. restartIfActive
// is called without a check, so it must hold a callable: an empty std::function would throw from a
// signal handler. The preferences and the controller are kept by reference and must outlive the
// card.
ConnectionCard::ConnectionCard(HostPreferences& preferences, HostAgentController& controller,
                               std::function<void()> restartIfActive, QWidget* parent)
    : SectionCard("Connection", parent),
      preferences_(preferences),
      controller_(controller),
      restartIfActive_(std::move(restartIfActive)),
      mode_(new SegmentedControl({"Direct (LAN)", "Private Relay"})),
      modeDescription_(secondaryLabel({}, 11)),
      relayFields_(new QWidget),
      relayVersion_(new SegmentedControl({"v1 Go", "v2 Elixir"})),
      relayVersionDescription_(secondaryLabel({}, 11)),
      relayURL_(new QLineEdit),
      relayURLNote_(secondaryLabel("Relay URL edits apply after Restart Hosting. The v1/v2 "
                                   "selector restarts automatically.",
                                   10)),
      lanFields_(new QWidget),
      bindAll_(smallSwitch("bindAll")),
      port_(new QSpinBox),
      tunnel_(smallSwitch("ngrokTunnel")),
      tunnelInfo_(new QToolButton),
      authtokenFields_(new QWidget),
      authtoken_(new QLineEdit),
      tunnelRow_(new LabeledValue("Tunnel")) {
  mode_->setObjectName("mode");
  modeDescription_->setObjectName("modeDescription");
  relayFields_->setObjectName("relayFields");
  relayVersion_->setObjectName("relayVersion");
  relayURL_->setObjectName("relayURL");
  relayURLNote_->setObjectName("relayURLNote");
  lanFields_->setObjectName("lanFields");
  port_->setObjectName("port");
  tunnelInfo_->setObjectName("ngrokInfo");
  authtoken_->setObjectName("ngrokAuthtoken");
  tunnelRow_->setObjectName("tunnelRow");

  content()->addWidget(caption("Mode"));
  content()->addWidget(mode_);
  content()->addWidget(modeDescription_);

  QVBoxLayout* relay = column(relayFields_);
  relay->addWidget(caption("Relay Version"));
  relay->addWidget(relayVersion_);
  relay->addWidget(relayVersionDescription_);
  relay->addWidget(caption("Relay URL"));
  relayURL_->setPlaceholderText("wss://.../relay");
  relayURL_->setFont(windowFont(11, QFont::Normal, true));
  relay->addWidget(relayURL_);
  relay->addWidget(relayURLNote_);
  relay->addWidget(new SymbolNote("key.viewfinder",
                                  "Pairing credentials are persisted after first setup. Use "
                                  "Rotate Pairing only when you want connected iPads to re-pair.",
                                  window::Tint::secondary, 11));
  content()->addWidget(relayFields_);

  QVBoxLayout* lan = column(lanFields_);
  // Set here and not in the initializer list, so it must come before the refresh at the end, which
  // enables or disables this row.
  bindAllRow_ = new SwitchRow(bindAll_, "Listen on all interfaces (0.0.0.0)", 11);
  lan->addWidget(bindAllRow_);
  auto* portRow = new QHBoxLayout;
  portRow->addWidget(caption("Port"));
  // Ports below 1024 usually need extra rights on Unix systems. The box also clamps what code
  // sets: a stored port of 80 would be shown as 1024.
  port_->setRange(1024, 65535);
  port_->setSingleStep(1);
  // One restart when the user is done typing a port, not one per digit.
  port_->setKeyboardTracking(false);
  port_->setFont(windowFont(12, QFont::Normal, true));
  // Fits the longest value, five digits, with 50 pixels left for the frame and the step buttons.
  port_->setMinimumWidth(port_->fontMetrics().horizontalAdvance("65535") + 50);
  portRow->addWidget(port_);
  portRow->addStretch();
  lan->addLayout(portRow);
  auto* tunnelRow = new QHBoxLayout;
  tunnelRow->addWidget(new SwitchRow(tunnel_, "Internet tunnel via ngrok", 11), 1);
  tunnelInfo_->setIcon(symbolIcon("info.circle"));
  tunnelInfo_->setToolTip("What ngrok tunnel does");
  tunnelInfo_->setAutoRaise(true);
  tunnelRow->addWidget(tunnelInfo_);
  lan->addLayout(tunnelRow);
  QVBoxLayout* token = column(authtokenFields_);
  authtoken_->setPlaceholderText("ngrok authtoken (optional)");
  authtoken_->setEchoMode(QLineEdit::Password);
  authtoken_->setFont(windowFont(12, QFont::Normal, true));
  token->addWidget(authtoken_);
  token->addWidget(new SymbolNote(
      "network",
      "The tunnel exposes only the local host agent endpoint. You can try without a token; if "
      "ngrok requires a verified account or you want better account limits, add your authtoken.",
      window::Tint::secondary, 11));
  lan->addWidget(authtokenFields_);
  lan->addWidget(tunnelRow_);
  content()->addWidget(lanFields_);

  // A changed mode restarts through the window's watch of the preference.
  connect(mode_, &SegmentedControl::chosen, this, [this](int index) {
    const HostingMode mode = index == 0 ? HostingMode::lan : HostingMode::relay;
    if (mode != preferences_.mode()) preferences_.setMode(mode);
  });
  connect(relayVersion_, &SegmentedControl::chosen, this, [this](int index) {
    const HostRelayVersion version =
        index == 0 ? HostRelayVersion::goV1 : HostRelayVersion::elixirV2;
    // Choosing the current version again stops here and keeps a relay URL typed by hand. A
    // different version replaces that URL with its own default, and both values are stored before
    // the restart reads them.
    if (version == preferences_.relayVersion()) return;
    preferences_.setRelayVersion(version);
    preferences_.setRelayURL(defaultRelayURL(version));
    restartIfActive_();
  });
  // textEdited is sent for the user's typing but not for setText, so refresh can fill this field
  // without writing the text back. That is why the two line edits are not among the blockers in
  // refresh. With textChanged they would have to be.
  connect(relayURL_, &QLineEdit::textEdited, this,
          [this](const QString& text) { preferences_.setRelayURL(text); });
  // Typing stores each edit but does not restart the agent, which would otherwise be started with
  // half a URL; Return asks for the restart.
  connect(relayURL_, &QLineEdit::returnPressed, this, [this] { restartIfActive_(); });
  connect(bindAll_, &QCheckBox::toggled, this, [this](bool on) { preferences_.setLanBindAll(on); });
  connect(port_, &QSpinBox::valueChanged, this, [this](int port) {
    if (port != preferences_.lanPort()) preferences_.setLanPort(port);
  });
  connect(tunnel_, &QCheckBox::toggled, this, [this](bool on) {
    preferences_.setNgrokTunnelEnabled(on);
    restartIfActive_();
  });
  connect(tunnelInfo_, &QToolButton::clicked, this, [this] {
    QMessageBox alert(QMessageBox::NoIcon, kNgrokInfoTitle, kNgrokInfoMessage,
                      QMessageBox::NoButton, window());
    alert.setObjectName("ngrokInfoAlert");
    // As the only button, with the reject role, it lets Escape close the alert too.
    alert.addButton("OK", QMessageBox::RejectRole);
    // exec waits for the alert to close but keeps handling events, so this card can be refreshed
    // while the alert is open.
    alert.exec();
  });
  connect(authtoken_, &QLineEdit::textEdited, this,
          [this](const QString& text) { preferences_.setNgrokAuthtoken(text); });
  connect(authtoken_, &QLineEdit::returnPressed, this, [this] { restartIfActive_(); });
  refresh();
}

void ConnectionCard::refresh() {
  // toggled and valueChanged are also sent when code changes the value. Without the blockers,
  // showing a changed tunnel preference would run the switch's handler, which writes the
  // preference again and asks for a restart. The blockers lift at the end of the function, so
  // controls added here with such handlers need one as well.
  const QSignalBlocker blockers[] = {QSignalBlocker(bindAll_), QSignalBlocker(port_),
                                     QSignalBlocker(tunnel_)};
  mode_->setCurrent(preferences_.mode() == HostingMode::lan ? 0 : 1);
  modeDescription_->setText(window::modeDescription(preferences_.mode()));
  relayFields_->setVisible(window::showsRelayFields(preferences_.mode()));
  lanFields_->setVisible(!window::showsRelayFields(preferences_.mode()));
  relayVersion_->setCurrent(preferences_.relayVersion() == HostRelayVersion::goV1 ? 0 : 1);
  relayVersionDescription_->setText(window::relayVersionDescription(preferences_.relayVersion()));
  // setText would move the cursor to the end. While the user types in the middle of the URL, the
  // handler has already stored the same text, so the comparison skips the call and the cursor
  // stays where it is.
  if (relayURL_->text() != preferences_.relayURL()) relayURL_->setText(preferences_.relayURL());
  relayURLNote_->setVisible(window::showsRelayURLNote(controller_.state()));
  bindAll_->setChecked(preferences_.lanBindAll());
  // Disabling the row does not touch the stored choice, so the box still shows it and it applies
  // again once the row is enabled.
  bindAllRow_->setEnabled(window::bindAllEnabled(preferences_.ngrokTunnelEnabled()));
  port_->setValue(preferences_.lanPort());
  tunnel_->setChecked(preferences_.ngrokTunnelEnabled());
  authtokenFields_->setVisible(window::showsAuthtokenField(preferences_.ngrokTunnelEnabled()));
  // Guarded like the relay URL, so that a refresh during typing leaves the cursor in place.
  if (authtoken_->text() != preferences_.ngrokAuthtoken()) {
    authtoken_->setText(preferences_.ngrokAuthtoken());
  }
  tunnelRow_->setVisible(window::showsTunnelRow(controller_.tunnelState()));
  tunnelRow_->setValue(window::tunnelStatusText(
      controller_.tunnelState(), controller_.tunnelPublicURL(), controller_.tunnelLastError()));
}

// The preferences, the controller and the platform are kept by reference and used from signal
// handlers, so they must outlive the card. The platform is needed at each flip of the login
// switch, not just during construction.
ReadinessCard::ReadinessCard(HostPreferences& preferences, HostAgentController& controller,
                             WindowPlatform& platform, QWidget* parent)
    : SectionCard("Readiness", parent),
      preferences_(preferences),
      controller_(controller),
      platform_(platform),
      startOnLaunch_(smallSwitch("startOnLaunch")),
      openAtLogin_(smallSwitch("openAtLogin")),
      keepRelayOnline_(smallSwitch("keepRelayOnline")),
      hostId_(new LabeledValue("Host ID")),
      relaySession_(new LabeledValue("Relay session")),
      warning_(new SymbolNote("exclamationmark.triangle.fill", {}, window::Tint::orange, 11)) {
  hostId_->setObjectName("hostId");
  relaySession_->setObjectName("relaySession");
  warning_->setObjectName("readinessWarning");
  content()->addWidget(new SwitchRow(startOnLaunch_, "Start hosting when Wendloft Host opens", 11));
  content()->addWidget(new SwitchRow(openAtLogin_, "Open Wendloft Host at login", 11));
  content()->addWidget(new SwitchRow(keepRelayOnline_, "Keep relay online", 11));
  content()->addWidget(separatorLine(Qt::Horizontal));
  content()->addWidget(hostId_);
  content()->addWidget(relaySession_);
  // Kept as a local variable because refresh has nothing to update on it; the card's layout gives
  // it a parent, which deletes it.
  auto* rotate = new QPushButton(symbolIcon("arrow.triangle.2.circlepath"), "Rotate Pairing");
  rotate->setObjectName("rotatePairing");
  QPalette destructive = rotate->palette();
  destructive.setColor(QPalette::ButtonText, tintColor(window::Tint::red, palette()));
  rotate->setPalette(destructive);
  auto* rotateRow = new QHBoxLayout;
  rotateRow->addWidget(rotate);
  rotateRow->addStretch();
  content()->addLayout(rotateRow);
  content()->addWidget(warning_);
  content()->addWidget(new SymbolNote("info.circle",
                                      "Grant folder access here before leaving the Mac. Codex "
                                      "approvals can be handled on iPad; native macOS folder "
                                      "prompts require Mac preflight.",
                                      window::Tint::secondary, 11));

  connect(startOnLaunch_, &QCheckBox::toggled, this,
          [this](bool on) { preferences_.setStartHostingOnLaunch(on); });
  // Only a flip of this switch touches the system's login items; the stored value is the
  // user's choice even when the system refused it.
  connect(openAtLogin_, &QCheckBox::toggled, this, [this](bool on) {
    preferences_.setOpenAtLogin(on);
    // A returned text means the system refused the change, and it is worded as a warning for the
    // controller. Success passes nullopt, so the result of an earlier failed flip does not remain.
    std::optional<QString> failure = platform_.loginItem->setEnabled(on);
    controller_.setLoginItemResult(failure ? std::optional(window::loginItemFailure(*failure))
                                           : std::nullopt);
  });
  connect(keepRelayOnline_, &QCheckBox::toggled, this,
          [this](bool on) { preferences_.setKeepRelayOnline(on); });
  connect(rotate, &QPushButton::clicked, this, [this] { controller_.rotatePairing(preferences_); });
  refresh();
}

void ReadinessCard::refresh() {
  // The blocker on openAtLogin_ matters most: without it, showing a stored value that differs from
  // the box would change the system's login item, although the user flipped nothing.
  const QSignalBlocker blockers[] = {QSignalBlocker(startOnLaunch_), QSignalBlocker(openAtLogin_),
                                     QSignalBlocker(keepRelayOnline_)};
  startOnLaunch_->setChecked(preferences_.startHostingOnLaunch());
  openAtLogin_->setChecked(preferences_.openAtLogin());
  keepRelayOnline_->setChecked(preferences_.keepRelayOnline());
  hostId_->setValue(window::credentialValueText(controller_.hostId()));
  relaySession_->setValue(window::credentialValueText(controller_.relaySession()));
  // The value above is set in both modes and only the row's visibility follows the mode, so the
  // row is already up to date when it appears.
  relaySession_->setVisible(window::showsRelaySessionRow(preferences_.mode()));
  const std::optional<QString>& warning = controller_.readinessWarning();
  // Without a warning the note is hidden and keeps its old text, which the next warning replaces.
  warning_->setVisible(warning.has_value());
  if (warning) warning_->show({*warning, "exclamationmark.triangle.fill", window::Tint::orange});
}

}  // namespace wendloft::host::ui
