/*
 * Encodes a text with libqrencode into a grid of dark and light modules, then draws that grid with
 * half-block characters. setupQRCode chains the two steps, and the grid between them already
 * includes the quiet zone, so the renderer adds no border.
 */
#include "setup/qr_terminal.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace wendloft::setup {
namespace {

constexpr std::string_view kFull = "\u2588";   // █
constexpr std::string_view kUpper = "\u2580";  // ▀
constexpr std::string_view kLower = "\u2584";  // ▄
constexpr std::string_view kEmpty = " ";

std::string encodeFailure(int err) {
  switch (err) {
    case ERANGE:
      return "the text is too long for a QR code";
    case EINVAL:
      return "the text cannot be encoded as a QR code";
    default:
      return std::strerror(err);
  }
}

}  // namespace

std::vector<std::vector<bool>> qrModules(std::string_view text) {
  // qrencode takes a C string, so an embedded NUL would silently cut the text short.
  if (text.find('\0') != std::string_view::npos) {
    throw std::runtime_error("the text contains a NUL byte and cannot be encoded as a QR code");
  }
  const std::string input(text);
  // Cleared so that a failure reports this call's error and not a stale one; a failure that sets
  // none is treated as EINVAL.
  errno = 0;
  // Version 0 lets the library pick the smallest symbol that fits, and the final 1 keeps upper and
  // lower case apart.
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) throw std::runtime_error(encodeFailure(errno != 0 ? errno : EINVAL));

  const int width = code->width;
  // The smallest symbol is 21 modules wide, which gives 29 rows and columns here. Everything
  // starts light, so the border needs no further writing.
  const int size = width + 2 * kQrQuietZone;
  std::vector<std::vector<bool>> rows(size, std::vector<bool>(size, false));
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // The lowest bit of each module byte is its colour: 1 is dark.
      rows[y + kQrQuietZone][x + kQrQuietZone] = (code->data[y * width + x] & 1) != 0;
    }
  }
  return rows;
}

std::string renderHalfBlocks(const std::vector<std::vector<bool>>& dark) {
  std::string out;
  const std::size_t height = dark.size();
  // Testing y + 1 instead of height - 1 keeps an empty grid from wrapping around the unsigned
  // size.
  for (std::size_t y = 0; y + 1 < height; y += 2) {
    const auto& top = dark[y];
    const auto& bottom = dark[y + 1];
    for (std::size_t x = 0; x < top.size(); ++x) {
      // Columns missing from a shorter lower row count as light.
      const bool below = x < bottom.size() && bottom[x];
      if (top[x] == below) {
        out += top[x] ? kEmpty : kFull;
      } else {
        out += top[x] ? kLower : kUpper;
      }
    }
    out += '\n';
  }
  // QR widths are odd and the quiet zone adds 8, so grids from qrModules end here: 29 rows make 14
  // paired lines and this one.
  if (height % 2 == 1) {
    for (const bool module : dark.back()) out += module ? kEmpty : kUpper;
    out += '\n';
  }
  return out;
}

std::string setupQRCode(std::string_view text) { return renderHalfBlocks(qrModules(text)); }

}  // namespace wendloft::setup
