// Small widgets the window is built of: the titled card, the labeled value, the status dot,
// separator lines, captions, notes with a symbol, and the two-choice segmented control; and
// the fonts by size. Main thread.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "window_texts.h"

namespace wendloft::host::ui {

// A font of `points` (the window's nominal size unit) and weight, monospaced when asked.
QFont windowFont(qreal points, QFont::Weight weight = QFont::Normal, bool monospaced = false);

// The separator line colour and the faint fills of cards and rows for this appearance.
QString separatorColor(bool dark);

QFrame* separatorLine(Qt::Orientation orientation);

// A label with word wrap in the secondary colour.
QLabel* secondaryLabel(const QString& text, qreal points);

// A switch whose text wraps: the check box and a label beside it that toggles it too.
class SwitchRow : public QWidget {
  Q_OBJECT
 public:
  SwitchRow(QCheckBox* box, const QString& text, qreal points, QWidget* parent = nullptr);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QCheckBox* box_;
  QLabel* label_;
};

// A titled card: the title upper-cased above a column of content.
class SectionCard : public QFrame {
  Q_OBJECT
 public:
  explicit SectionCard(const QString& title, QWidget* parent = nullptr);
  QVBoxLayout* content() const { return content_; }

 private:
  QVBoxLayout* content_;
};

// A title above a value on one line, cut in the middle, with the whole value as its tooltip.
class LabeledValue : public QWidget {
  Q_OBJECT
 public:
  explicit LabeledValue(const QString& title, QWidget* parent = nullptr);
  void setValue(const QString& value);
  QString value() const { return value_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void showValue();
  QLabel* valueLabel_;
  QString value_;
};

// A symbol beside a wrapped text, both in one tint.
class SymbolNote : public QWidget {
  Q_OBJECT
 public:
  SymbolNote(const QString& symbol, const QString& text, window::Tint tint, qreal points,
             QWidget* parent = nullptr);
  void show(const window::Decorated& decorated);
  QString text() const { return text_->text(); }

 private:
  QLabel* icon_;
  QLabel* text_;
  qreal points_;
};

// The run-state dot.
class StatusDot : public QLabel {
  Q_OBJECT
 public:
  explicit StatusDot(int size, QWidget* parent = nullptr);
  void setTint(window::Tint tint);
  window::Tint tint() const { return tint_; }

 private:
  int size_;
  window::Tint tint_ = window::Tint::secondary;
};

// Checkable buttons side by side of which exactly one is chosen.
class SegmentedControl : public QWidget {
  Q_OBJECT
 public:
  SegmentedControl(const QStringList& labels, QWidget* parent = nullptr);
  void setCurrent(int index);  // without emitting chosen
  int current() const { return group_->checkedId(); }
  QAbstractButton* button(int index) const { return group_->button(index); }

 signals:
  void chosen(int index);

 private:
  QButtonGroup* group_;
};

}  // namespace wendloft::host::ui
