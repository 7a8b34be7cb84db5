// The one place where the window's symbol names (the system symbol set's names) become icons,
// and its tints become colours. Main thread (icons and palettes are GUI objects).
#pragma once

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QString>

#include "window_texts.h"

namespace wendloft::host::ui {

// The colour of a tint in this palette (secondary and primary follow the palette).
QColor tintColor(window::Tint tint, const QPalette& palette);
// The icon of a symbol. Status symbols are drawn in the tint; the others are the style's
// standard icons, which carry their own colours.
QIcon symbolIcon(const QString& symbol, const QColor& tint = QColor());
// The window's light or dark appearance, from the palette's window colour.
bool isDarkAppearance(const QPalette& palette);

}  // namespace wendloft::host::ui
