// The sidebar's "Connection" card (hosting mode, relay or LAN fields, tunnel) and "Readiness"
// card (start-up switches, host ID, relay session, rotation, warnings). They write the
// preferences at once and ask the window to restart a running agent where a change needs it.
// Main thread.
#pragma once

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <functional>

#include "agent_controller.h"
#include "host_preferences.h"
#include "window_parts.h"
#include "window_platform.h"

namespace wendloft::host::ui {

class ConnectionCard : public SectionCard {
  Q_OBJECT
 public:
  ConnectionCard(HostPreferences& preferences, HostAgentController& controller,
                 std::function<void()> restartIfActive, QWidget* parent = nullptr);
  void refresh();

 private:
  HostPreferences& preferences_;
  HostAgentController& controller_;
  std::function<void()> restartIfActive_;
  SegmentedControl* mode_;
  QLabel* modeDescription_;
  QWidget* relayFields_;
  SegmentedControl* relayVersion_;
  QLabel* relayVersionDescription_;
  QLineEdit* relayURL_;
  QLabel* relayURLNote_;
  QWidget* lanFields_;
  QCheckBox* bindAll_;
  SwitchRow* bindAllRow_;
  QSpinBox* port_;
  QCheckBox* tunnel_;
  QToolButton* tunnelInfo_;
  QWidget* authtokenFields_;
  QLineEdit* authtoken_;
  LabeledValue* tunnelRow_;
};

class ReadinessCard : public SectionCard {
  Q_OBJECT
 public:
  ReadinessCard(HostPreferences& preferences, HostAgentController& controller,
                WindowPlatform& platform, QWidget* parent = nullptr);
  void refresh();

 private:
  HostPreferences& preferences_;
  HostAgentController& controller_;
  WindowPlatform& platform_;
  QCheckBox* startOnLaunch_;
  QCheckBox* openAtLogin_;
  QCheckBox* keepRelayOnline_;
  LabeledValue* hostId_;
  LabeledValue* relaySession_;
  SymbolNote* warning_;
};

// The text of the ngrok information alert.
inline constexpr char kNgrokInfoTitle[] = "About ngrok tunnel";
extern const char* const kNgrokInfoMessage;

}  // namespace wendloft::host::ui
