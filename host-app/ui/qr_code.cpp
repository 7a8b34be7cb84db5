// The QR code image of a setup link, from libqrencode. Any thread.
#include "qr_code.h"

#include <qrencode.h>

#include <memory>

namespace wendloft::host::ui::QRCodeRenderer {
namespace {

// Encodes the text's UTF-8 bytes with libqrencode and paints each dark module as a black square on
// a white image, shifted by the quiet zone. Empty text, a size of zero or less, or a failed
// encoding gives nullopt.
constexpr int kQuietModules = 2;

struct FreeCode {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<QImage> image(const QString& text, int size) {
  const QByteArray bytes = text.toUtf8();
  if (bytes.isEmpty() || size <= 0) return std::nullopt;
  const std::unique_ptr<QRcode, FreeCode> code(QRcode_encodeData(
      static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
      QR_ECLEVEL_M));
  if (!code) return std::nullopt;
  const int modules = code->width + 2 * kQuietModules;
  // A code of 33 modules plus 4 quiet ones is 37 across: a size of 200 gives a scale of 5 and an
  // image of 185 pixels a side.
  const int scale = std::max(1, size / modules);
  QImage result(modules * scale, modules * scale, QImage::Format_RGB32);
  result.fill(Qt::white);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // libqrencode keeps a module's colour in the lowest bit; the higher bits describe the
      // symbol's structure.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        auto* line = reinterpret_cast<QRgb*>(result.scanLine((y + kQuietModules) * scale + dy));
        for (int dx = 0; dx < scale; ++dx) line[(x + kQuietModules) * scale + dx] = qRgb(0, 0, 0);
      }
    }
  }
  return result;
}

}  // namespace wendloft::host::ui::QRCodeRenderer
