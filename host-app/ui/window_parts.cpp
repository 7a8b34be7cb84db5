// The window's small widgets. Main thread.
#include "window_parts.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "symbols.h"

namespace wendloft::host::ui {

// The nominal sizes are those of a desktop where a point is a logical pixel.
QFont windowFont(qreal points, QFont::Weight weight, bool monospaced) {
  QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
  // A pixel size keeps the text in step with the fixed pixel margins and spacings used here,
  // whatever the screen's DPI. Fractions are rounded, so 10.5 becomes 11.
  font.setPixelSize(qRound(points));
  font.setWeight(weight);
  return font;
}

// The fourth number is an alpha out of 255: about 8% white on dark, about 10% black on light.
QString separatorColor(bool dark) { return dark ? "rgba(255,255,255,20)" : "rgba(0,0,0,26)"; }

QFrame* separatorLine(Qt::Orientation orientation) {
  auto* line = new QFrame;
  line->setObjectName("separator");
  // Only the thickness is fixed, and the layout stretches the other direction. The line is created
  // without a parent, so the caller must place it in a layout or otherwise own it.
  if (orientation == Qt::Horizontal) {
    line->setFixedHeight(1);
  } else {
    line->setFixedWidth(1);
  }
  return line;
}

QLabel* secondaryLabel(const QString& text, qreal points) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setFont(windowFont(points));
  // Naming a palette role instead of setting a colour lets the label follow later palette changes.
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

SwitchRow::SwitchRow(QCheckBox* box, const QString& text, qreal points, QWidget* parent)
    : QWidget(parent), label_(new QLabel(text)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  // The visible text sits in a separate label because a check box does not wrap its own, so the
  // box needs the text as its name for screen readers.
  box->setAccessibleName(text);
  label_->setWordWrap(true);
  label_->setFont(windowFont(points));
  label_->setBuddy(box);
  // Adding the box to the layout makes this row its parent, so the box is deleted with the row.
  row->addWidget(box, 0, Qt::AlignTop);
  row->addWidget(label_, 1);
  box_ = box;
}

void SwitchRow::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  // A plain label lets mouse events through to the row, while the box handles clicks on itself, so
  // one click does not toggle twice. click() is used instead of setChecked() so that the box's
  // clicked signal is emitted as well.
  if (box_->isEnabled()) box_->click();
}

void SwitchRow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) label_->setEnabled(isEnabled());
}

SectionCard::SectionCard(const QString& title, QWidget* parent)
    : QFrame(parent), content_(new QVBoxLayout) {
  setObjectName("card");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(10);
  auto* heading = new QLabel(title.toUpper());
  heading->setObjectName("cardTitle");
  QFont font = windowFont(10, QFont::DemiBold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
  heading->setFont(font);
  heading->setForegroundRole(QPalette::PlaceholderText);
  column->addWidget(heading);
  content_->setSpacing(10);
  content_->setContentsMargins(0, 0, 0, 0);
  // This hands the inner layout to the outer one, which then owns it. Widgets added through
  // content() always land below the heading.
  column->addLayout(content_);
}

LabeledValue::LabeledValue(const QString& title, QWidget* parent)
    : QWidget(parent), valueLabel_(new QLabel) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* heading = new QLabel(title);
  heading->setFont(windowFont(10));
  heading->setForegroundRole(QPalette::PlaceholderText);
  valueLabel_->setFont(windowFont(10, QFont::Normal, true));
  valueLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  valueLabel_->setMinimumWidth(40);
  // The label's text must not influence the width: a long value would otherwise widen the window,
  // and each newly shortened text could start another round of layout.
  valueLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  column->addWidget(heading);
  column->addWidget(valueLabel_);
}

void LabeledValue::setValue(const QString& value) {
  // The full string is kept because the label holds only the shortened one. Each resize cuts from
  // this copy, so widening the widget brings the hidden characters back.
  value_ = value;
  valueLabel_->setToolTip(value);
  showValue();
}

void LabeledValue::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  showValue();
}

void LabeledValue::showValue() {
  // The label fills this widget's whole width, so that width is the limit. The floor of 40 matches
  // the label's minimum: at a width of 25, the text is still cut for 40.
  valueLabel_->setText(
      valueLabel_->fontMetrics().elidedText(value_, Qt::ElideMiddle, std::max(40, width())));
}

SymbolNote::SymbolNote(const QString& symbol, const QString& text, window::Tint tint, qreal points,
                       QWidget* parent)
    : QWidget(parent), icon_(new QLabel), text_(new QLabel), points_(points) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  icon_->setAlignment(Qt::AlignTop);
  text_->setWordWrap(true);
  text_->setFont(windowFont(points));
  row->addWidget(icon_, 0, Qt::AlignTop);
  row->addWidget(text_, 1);
  // The first content takes the same path as later updates. show() reads points_, which the
  // initialiser list has already set.
  show({text, symbol, tint});
}

// This overload hides QWidget::show(), so a call without arguments does not compile on a
// SymbolNote. The colour is looked up at the time of the call, and a new palette takes effect with
// the next one.
void SymbolNote::show(const window::Decorated& decorated) {
  const QColor color = tintColor(decorated.tint, palette());
  // The icon is slightly larger than the text: 11 points give 14.3, rounded to 14 pixels.
  const int side = qRound(points_ * 1.3);
  icon_->setPixmap(symbolIcon(decorated.symbol, color).pixmap(side, side));
  text_->setText(decorated.text);
  QPalette palette = text_->palette();
  palette.setColor(QPalette::WindowText, color);
  text_->setPalette(palette);
}

StatusDot::StatusDot(int size, QWidget* parent) : QLabel(parent), size_(size) {
  setFixedSize(size, size);
  setTint(window::Tint::secondary);
}

void StatusDot::setTint(window::Tint tint) {
  tint_ = tint;
  setPixmap(symbolIcon("circle.fill", tintColor(tint, palette())).pixmap(size_, size_));
}

SegmentedControl::SegmentedControl(const QStringList& labels, QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (int i = 0; i < labels.size(); ++i) {
    auto* button = new QToolButton;
    button->setText(labels[i]);
    button->setCheckable(true);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setFont(windowFont(11));
    // The button's id is its position in the list, so setCurrent(), current() and chosen all speak
    // of the same index.
    group_->addButton(button, i);
    row->addWidget(button);
  }
  // From now on checking one button unchecks the other. None is checked yet, so current() is -1
  // until setCurrent() or a click.
  group_->setExclusive(true);
  connect(group_, &QButtonGroup::idClicked, this, [this](int index) { emit chosen(index); });
}

void SegmentedControl::setCurrent(int index) {
  const QSignalBlocker blocker(group_);
  // An index without a button yields null and leaves the current choice as it is.
  if (QAbstractButton* button = group_->button(index)) button->setChecked(true);
}

}  // namespace wendloft::host::ui
