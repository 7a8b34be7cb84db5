// The setup link as a QR code drawn with block characters for a terminal (error correction
// level M, quiet zone of 4 modules, two module rows per text line). Pure functions, safe from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wendloft::setup {

inline constexpr int kQrQuietZone = 4;

// Module rows of the QR code of `text`, true for dark, with the quiet zone included (so each
// row and the row count are the symbol size plus 8). Throws std::runtime_error when the text
// cannot be encoded (too long for any QR version, or containing a NUL byte).
std::vector<std::vector<bool>> qrModules(std::string_view text);

// Two module rows per line, one character per column: light over light "█", dark over dark
// " ", light over dark "▀", dark over light "▄"; a last odd row prints "▀" for light and " "
// for dark. Every line ends in "\n". Light modules are drawn, which reads correctly as light
// text on a dark terminal.
std::string renderHalfBlocks(const std::vector<std::vector<bool>>& dark);

// The terminal rendering of the QR code of `text`; throws std::runtime_error as qrModules.
// Start-up logs "could not render setup QR: <what()>" and goes on.
std::string setupQRCode(std::string_view text);

}  // namespace wendloft::setup
