// The setup link panel. Main thread.
#include "setup_link_view.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QWindow>

#include "qr_code.h"
#include "symbols.h"
#include "window_texts.h"

namespace wendloft::host::ui {
namespace {

// Shows one of two pages, depending on whether the controller has a setup link: the QR code, the
// masked link and the buttons, or a placeholder text. refresh reads the controller and the
// preferences, picks the page and fills it; the constructor ends with a refresh, and later changes
// appear when it is called again. The complete link goes into the QR code and the clipboard, while
// the label and its tool tip get the controller's displayed form. A resize cuts that form anew,
// and the QR image is redrawn when the link differs from the one last drawn.
constexpr int kQRMargin = 8;
constexpr int kLinkLines = 3;

window::ViewInputs viewInputs(const HostPreferences& preferences,
                              const HostAgentController& controller) {
  // The values are matched by position, so their order must follow the one ViewInputs declares.
  return {controller.state(),
          preferences.mode(),
          preferences.ngrokTunnelEnabled(),
          preferences.lanBindAll(),
          controller.resolvedLANAddress(),
          controller.tunnelState(),
          controller.tunnelPublicURL(),
          controller.tunnelLastError()};
}

}  // namespace

SetupLinkView::SetupLinkView(HostPreferences& preferences, HostAgentController& controller,
                             QWidget* parent)
    : QWidget(parent),
      preferences_(preferences),
      controller_(controller),
      qr_(new QLabel),
      instruction_(secondaryLabel({}, 12)),
      link_(new QLabel),
      copy_(new QPushButton),
      rotate_(new QPushButton("Rotate / revoke")),
      expiry_(new SymbolNote("timer", {}, window::Tint::secondary, 11)),
      placeholderTitle_(new QLabel),
      placeholderMessage_(secondaryLabel({}, 11)) {
  auto* pages = new QVBoxLayout(this);
  pages->setContentsMargins(0, 0, 0, 0);
  // With a link.
  auto* withLink = new QWidget;
  withLink_ = withLink;
  auto* row = new QHBoxLayout(withLink);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(18);
  qr_->setObjectName("setupQR");
  qr_->setFixedSize(kQRPoints + 2 * kQRMargin, kQRPoints + 2 * kQRMargin);
  row->addWidget(qr_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(10);
  instruction_->setObjectName("setupInstruction");
  link_->setObjectName("setupLinkText");
  link_->setFont(windowFont(11, QFont::Normal, true));
  link_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  link_->setWordWrap(true);
  // A long link without spaces would otherwise give the label a wide size hint and push the panel
  // wider. Ignored lets the layout decide the width, and showLinkText fits the text to it.
  link_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  link_->setMargin(10);
  link_->setAutoFillBackground(true);
  link_->setBackgroundRole(QPalette::AlternateBase);
  copy_->setObjectName("copyLink");
  rotate_->setObjectName("rotateRevoke");
  rotate_->setIcon(symbolIcon("arrow.triangle.2.circlepath"));
  QPalette destructive = rotate_->palette();
  destructive.setColor(QPalette::ButtonText, tintColor(window::Tint::red, palette()));
  rotate_->setPalette(destructive);
  expiry_->setObjectName("setupExpiry");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(copy_);
  buttons->addWidget(rotate_);
  buttons->addStretch();
  column->addWidget(instruction_);
  column->addWidget(link_);
  column->addLayout(buttons);
  column->addWidget(expiry_);
  column->addStretch();
  row->addLayout(column, 1);
  pages->addWidget(withLink);

  // Without a link.
  auto* without = new QWidget;
  withoutLink_ = without;
  auto* placeholderRow = new QHBoxLayout(without);
  placeholderRow->setContentsMargins(0, 0, 0, 0);
  auto* icon = new QLabel;
  icon->setPixmap(symbolIcon("ipad").pixmap(29, 29));
  placeholderRow->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  placeholderTitle_->setObjectName("placeholderTitle");
  placeholderTitle_->setFont(windowFont(12, QFont::Medium));
  placeholderTitle_->setWordWrap(true);
  placeholderMessage_->setObjectName("placeholderMessage");
  texts->addWidget(placeholderTitle_);
  texts->addWidget(placeholderMessage_);
  placeholderRow->addLayout(texts, 1);
  pages->addWidget(without);

  connect(copy_, &QPushButton::clicked, this, [this] {
    const std::optional<QString>& link = controller_.setupLink();
    if (!link) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(*link);
    setCopied(true);
    // Each press has its own reset: a later press keeps "Copied" for its full time.
    const quint64 press = ++copyPresses_;
    // With presses at 0 and 1000 ms, the first timer fires at 1500 with press 1 against a count of
    // 2 and does nothing; the second resets the button at 2500. As this is the context object, a
    // timer still pending when the view is destroyed does not call the lambda.
    QTimer::singleShot(kCopiedMs, this, [this, press] {
      if (press == copyPresses_) setCopied(false);
    });
  });
  connect(rotate_, &QPushButton::clicked, this,
          [this] { controller_.rotatePairing(preferences_); });
  setCopied(false);
  refresh();
}

void SetupLinkView::setCopied(bool copied) {
  copied_ = copied;
  copy_->setText(window::copyButtonText(copied));
  copy_->setIcon(
      symbolIcon(window::copyButtonSymbol(copied), tintColor(window::Tint::green, palette())));
}

void SetupLinkView::refresh() {
  const window::ViewInputs in = viewInputs(preferences_, controller_);
  const std::optional<QString>& link = controller_.setupLink();
  if (!link) {
    const window::Placeholder placeholder = window::setupLinkPlaceholder(in);
    placeholderTitle_->setText(placeholder.title);
    placeholderMessage_->setText(placeholder.message);
    // The old page is hidden before the other is shown, so the layout does not have to make room
    // for both.
    withLink_->hide();
    withoutLink_->show();
    // Forgetting the drawn link makes the next one draw its image again, even if it is the same
    // link.
    qrLink_.clear();
    return;
  }
  instruction_->setText(window::setupInstruction(in));
  shownLink_ = controller_.displayedSetupLink().value_or(QString());
  showLinkText();
  const std::optional<QString> expiry =
      window::expiryLine(*link, QTimeZone::systemTimeZone(), QLocale());
  expiry_->setVisible(expiry.has_value());
  if (expiry) expiry_->show({*expiry, "timer", window::Tint::secondary});
  if (qrLink_ != *link) {
    qrLink_ = *link;
    showQR();
  }
  withoutLink_->hide();
  withLink_->show();
}

// Draws the panel in logical points on a pixmap of device pixels. A side is 200 + 2 * 8 = 216
// points, so a ratio of 2 gives a pixmap 432 pixels wide. The corners outside the rounded clip
// stay transparent.
void SetupLinkView::showQR() {
  const qreal ratio = devicePixelRatioF();
  const int side = kQRPoints + 2 * kQRMargin;
  QPixmap panel(qRound(side * ratio), qRound(side * ratio));
  panel.setDevicePixelRatio(ratio);
  panel.fill(Qt::transparent);
  QPainter painter(&panel);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath rounded;
  rounded.addRoundedRect(QRectF(0, 0, side, side), 8, 8);
  painter.setClipPath(rounded);
  // Whole device pixels per module: the code is drawn at the screen's own resolution.
  const std::optional<QImage> code = QRCodeRenderer::image(qrLink_, qRound(kQRPoints * ratio));
  if (code) {
    painter.fillPath(rounded, Qt::white);
    QImage image = *code;
    // Without the ratio, the painter would take each image pixel for a whole point and draw the
    // code twice as large on a screen of ratio 2.
    image.setDevicePixelRatio(ratio);
    const QSizeF drawn = QSizeF(image.size()) / ratio;
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    // Whole-pixel modules can leave the code smaller than its space, so it is centred: at ratio 2,
    // 370 pixels are 185 points, which leaves (216 - 185) / 2 = 15.5 points on each side.
    painter.drawImage(QPointF((side - drawn.width()) / 2, (side - drawn.height()) / 2), image);
  } else {
    // A link that cannot be encoded leaves a faint tinted panel where the code would be.
    QColor fill = tintColor(window::Tint::secondary, palette());
    fill.setAlphaF(0.15f);
    painter.fillPath(rounded, fill);
  }
  painter.end();
  qr_->setPixmap(panel);
}

void SetupLinkView::showLinkText() {
  // The link has no spaces to wrap at: cut it in the middle to what three lines hold, and
  // break it into lines of the width.
  const QFontMetrics metrics(link_->font());
  const int usable = std::max(1, link_->width() - 2 * link_->margin());
  // A label 320 wide with a margin of 10 on both sides has 300 usable; an 'm' 7 wide then gives 42
  // characters a line and 126 for the three lines. The floor of 8 keeps the loop's step positive
  // while the label is still very narrow.
  const qsizetype perLine = std::max(8, usable / std::max(1, metrics.horizontalAdvance('m')));
  const QString cut = window::elideMiddle(shownLink_, perLine * kLinkLines);
  QStringList lines;
  for (qsizetype at = 0; at < cut.size(); at += perLine) lines << cut.mid(at, perLine);
  link_->setText(lines.join('\n'));
  link_->setToolTip(shownLink_);
}

void SetupLinkView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Until a link has been shown there is no text to cut again.
  if (!shownLink_.isEmpty()) showLinkText();
}

}  // namespace wendloft::host::ui
