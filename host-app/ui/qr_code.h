// QRCodeRenderer: the setup link as a QR code image (error correction level M), drawn with
// whole device pixels per module so a camera reads it. Any thread (QImage only).
#pragma once

#include <QImage>
#include <QString>
#include <optional>

namespace wendloft::host::ui::QRCodeRenderer {

// A square image of at most `size` pixels a side (module size rounded down to whole pixels,
// at least one), with a quiet zone of two modules; nothing when the text cannot be encoded.
std::optional<QImage> image(const QString& text, int size);

}  // namespace wendloft::host::ui::QRCodeRenderer
