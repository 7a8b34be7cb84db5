// SetupLinkView: the QR code of the complete setup link, the instruction, the link with its
// secrets masked, "Copy link" (the complete link to the clipboard) and "Rotate / revoke", the
// expiry line; without a link, what to do to get one. Main thread.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "agent_controller.h"
#include "host_preferences.h"
#include "window_parts.h"

namespace wendloft::host::ui {

class SetupLinkView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kQRPoints = 200;
  static constexpr int kCopiedMs = 1500;
  SetupLinkView(HostPreferences& preferences, HostAgentController& controller,
                QWidget* parent = nullptr);
  void refresh();
  bool copied() const { return copied_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void showQR();
  void showLinkText();
  void setCopied(bool copied);

  HostPreferences& preferences_;
  HostAgentController& controller_;
  QLabel* qr_;
  QLabel* instruction_;
  QLabel* link_;
  QPushButton* copy_;
  QPushButton* rotate_;
  SymbolNote* expiry_;
  QWidget* withLink_;
  QWidget* withoutLink_;
  QLabel* placeholderTitle_;
  QLabel* placeholderMessage_;
  QString shownLink_;  // the displayed (masked) link, before it is cut to fit
  QString qrLink_;     // the link the QR image was drawn from
  bool copied_ = false;
  quint64 copyPresses_ = 0;
};

}  // namespace wendloft::host::ui
