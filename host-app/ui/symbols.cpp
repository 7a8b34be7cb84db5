// Symbol names to icons, tints to colours. Main thread.
#include "symbols.h"

#include <QApplication>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

namespace wendloft::host::ui {
namespace {

// The coordinates in drawn() are plain numbers on this 64 by 64 canvas, so a new size needs all of
// them rescaled. The circle's box, for example, runs from 6 to 6 + 52 = 58 and leaves 6 free on
// each side.
constexpr int kDrawnSize = 64;

// Symbols whose colour carries meaning are drawn here, so they can take any tint.
QIcon drawn(const QString& symbol, const QColor& tint) {
  QPixmap pixmap(kDrawnSize, kDrawnSize);
  // A new QPixmap holds undefined pixels, so without this fill the area around the shape could
  // show garbage.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(6, 6, 52, 52);
  // Marks inside a filled shape are painted over it in white, so they stand out whatever the tint
  // is. They must therefore come after the fill.
  const QPen knockout(Qt::white, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  if (symbol == "circle.fill") {
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawEllipse(box);
  } else if (symbol == "checkmark.circle.fill" || symbol == "xmark.circle.fill") {
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawEllipse(box);
    p.setPen(knockout);
    if (symbol.startsWith("checkmark")) {
      p.drawPolyline(QPolygonF({{20, 33}, {28, 41}, {44, 23}}));
    } else {
      p.drawLine(QPointF(22, 22), QPointF(42, 42));
      p.drawLine(QPointF(42, 22), QPointF(22, 42));
    }
  } else if (symbol == "exclamationmark.triangle.fill") {
    QPainterPath triangle;
    triangle.moveTo(32, 5);
    triangle.lineTo(60, 56);
    triangle.lineTo(4, 56);
    triangle.closeSubpath();
    // The outline has the same tint as the fill and only rounds the corners. It adds 2 on each
    // side of the path, so the base at y 56 reaches 58.
    p.setPen(QPen(tint, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(tint);
    p.drawPath(triangle);
    p.setPen(knockout);
    p.drawLine(QPointF(32, 22), QPointF(32, 38));
    // With the round cap, a single point becomes a dot 7 across.
    p.drawPoint(QPointF(32, 48));
  } else if (symbol == "lock.circle") {
    p.setPen(QPen(tint, 4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(box);
    p.setBrush(tint);
    p.drawRoundedRect(QRectF(22, 30, 20, 15), 2, 2);
    p.setBrush(Qt::NoBrush);
    // Angles are in sixteenths of a degree, counted anticlockwise from three o'clock, so 180 * 16
    // draws the upper half of the ellipse. The arc ends at its centre, y 28, where the 4 wide
    // outline of the body (top edge at 30) begins.
    p.drawArc(QRectF(25, 18, 14, 20), 0, 180 * 16);
  } else if (symbol == "checkmark") {
    p.setPen(QPen(tint, 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({{12, 34}, {26, 48}, {52, 18}}));
  }
  // A symbol that matched no branch comes back as a fully transparent icon, not as a null one.
  return QIcon(pixmap);
}

QStyle::StandardPixmap standardFor(const QString& symbol) {
  static const QHash<QString, QStyle::StandardPixmap> kTable = {
      {"macwindow.on.rectangle", QStyle::SP_ComputerIcon},
      {"plus", QStyle::SP_FileDialogNewFolder},
      {"checkmark.shield", QStyle::SP_DialogYesButton},
      {"folder.fill", QStyle::SP_DirIcon},
      {"arrow.up.right.square", QStyle::SP_DirOpenIcon},
      {"minus.circle", QStyle::SP_DialogDiscardButton},
      {"key.viewfinder", QStyle::SP_DialogHelpButton},
      {"info.circle", QStyle::SP_MessageBoxInformation},
      {"network", QStyle::SP_DriveNetIcon},
      {"arrow.triangle.2.circlepath", QStyle::SP_BrowserReload},
      {"arrow.clockwise", QStyle::SP_BrowserReload},
      {"stop.fill", QStyle::SP_MediaStop},
      {"play.fill", QStyle::SP_MediaPlay},
      {"doc.on.doc", QStyle::SP_FileIcon},
      {"timer", QStyle::SP_FileDialogDetailedView},
      {"ipad", QStyle::SP_DesktopIcon},
  };
  // SP_CustomBase is not a value in the table, so symbolIcon() can read it as "no standard icon,
  // draw it".
  return kTable.value(symbol, QStyle::SP_CustomBase);
}

}  // namespace

QColor tintColor(window::Tint tint, const QPalette& palette) {
  switch (tint) {
    case window::Tint::primary:
      return palette.color(QPalette::WindowText);
    case window::Tint::secondary:
      return palette.color(QPalette::PlaceholderText);
    case window::Tint::accent:
      return palette.color(QPalette::Highlight);
    case window::Tint::green:
      return QColor::fromRgbF(0.30f, 0.72f, 0.42f);
    case window::Tint::yellow:
      return QColor(0xd4, 0xa1, 0x06);
    case window::Tint::orange:
      return QColor(0xf0, 0x8c, 0x00);
    case window::Tint::red:
      return QColor(0xe0, 0x3a, 0x2f);
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, a
  // compiler can still warn when a new tint is not handled.
  return palette.color(QPalette::WindowText);
}

QIcon symbolIcon(const QString& symbol, const QColor& tint) {
  const QStyle::StandardPixmap standard = standardFor(symbol);
  if (standard != QStyle::SP_CustomBase) return QApplication::style()->standardIcon(standard);
  // The default argument is an invalid QColor, which becomes grey here. Symbols found in the table
  // have already returned, so a tint has no effect on them.
  return drawn(symbol, tint.isValid() ? tint : QColor(Qt::gray));
}

bool isDarkAppearance(const QPalette& palette) {
  // Lightness runs from 0 to 255 and is cut in the middle: a window colour of #202020 gives 32 and
  // counts as dark, #f0f0f0 gives 240 and counts as light.
  return palette.color(QPalette::Window).lightness() < 128;
}

}  // namespace wendloft::host::ui
