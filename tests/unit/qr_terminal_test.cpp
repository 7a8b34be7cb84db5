// Terminal QR code: the module matrix is qrencode's at level M with a 4-module quiet zone, and
// the half-block rendering maps each pair of rows to the right characters.
#include "setup/qr_terminal.h"

#include <gtest/gtest.h>
#include <qrencode.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace wendloft::setup {
namespace {

using Matrix = std::vector<std::vector<bool>>;
constexpr std::string_view kLink =
    "wendloft://"
    "connect?endpoint=ws%3A%2F%2F127.0.0.1%3A8765%2Fws&expiresAt=2024-05-01T09%3A45%3A00Z"
    "&mode=sshTunnel&token=abcdefghijklmnopqrstuvwxyz012345";

// The characters of one rendered line, each a UTF-8 sequence.
std::vector<std::string> glyphs(std::string_view line) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < line.size();) {
    const auto lead = static_cast<unsigned char>(line[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    out.emplace_back(line.substr(i, n));
    i += n;
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "text must end with a line feed";
  return out;
}

TEST(QrModules, MatchesQrencodeAtLevelMWithQuietZone) {
  const Matrix modules = qrModules(kLink);
  const std::string input(kLink);
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> ref(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  ASSERT_TRUE(ref);
  const int size = ref->width + 2 * kQrQuietZone;
  ASSERT_EQ(static_cast<int>(modules.size()), size);
  for (int y = 0; y < size; ++y) {
    ASSERT_EQ(static_cast<int>(modules[y].size()), size);
    for (int x = 0; x < size; ++x) {
      const bool inside = x >= kQrQuietZone && y >= kQrQuietZone && x < size - kQrQuietZone &&
                          y < size - kQrQuietZone;
      const bool want =
          inside && (ref->data[(y - kQrQuietZone) * ref->width + (x - kQrQuietZone)] & 1) != 0;
      ASSERT_EQ(modules[y][x], want) << "module " << x << "," << y;
    }
  }
  // The finder pattern's dark corner sits right after the quiet zone.
  EXPECT_TRUE(modules[kQrQuietZone][kQrQuietZone]);
}

TEST(SetupQRCode, RendersTwoRowsPerLineAndDecodesBackToTheModules) {
  const Matrix modules = qrModules(kLink);
  const std::size_t size = modules.size();
  ASSERT_EQ(size % 2, 1u);  // QR sizes are odd, so the last line is a single row
  const auto rendered = lines(setupQRCode(kLink));
  ASSERT_EQ(rendered.size(), (size + 1) / 2);
  for (std::size_t line = 0; line < rendered.size(); ++line) {
    const auto chars = glyphs(rendered[line]);
    ASSERT_EQ(chars.size(), size) << "line " << line;
    for (std::size_t x = 0; x < size; ++x) {
      const std::size_t y = 2 * line;
      const bool lastSingle = y + 1 == size;
      bool top = false, bottom = false;
      if (chars[x] == "\u2588") {
        top = bottom = false;
      } else if (chars[x] == " ") {
        top = true;
        bottom = true;
      } else if (chars[x] == "\u2580") {
        top = false;
        bottom = true;
      } else if (chars[x] == "\u2584") {
        top = true;
        bottom = false;
      } else {
        FAIL() << "unexpected character " << chars[x];
      }
      ASSERT_EQ(top, modules[y][x]) << x << "," << y;
      if (!lastSingle) {
        ASSERT_EQ(bottom, modules[y + 1][x]) << x << "," << y + 1;
      }
    }
  }
  // Quiet zone: the first two lines are light over light, the last is the lone light row.
  for (const auto& c : glyphs(rendered.front())) EXPECT_EQ(c, "\u2588");
  for (const auto& c : glyphs(rendered.back())) EXPECT_EQ(c, "\u2580");
}

TEST(RenderHalfBlocks, EachCombinationAndAnOddLastRow) {
  const Matrix dark = {
      {false, true, false, true},
      {false, true, true, false},
      {false, true, false, true},
  };
  EXPECT_EQ(renderHalfBlocks(dark), "\u2588 \u2580\u2584\n\u2580 \u2580 \n");
  EXPECT_EQ(renderHalfBlocks({}), "");
}

TEST(SetupQRCode, TextThatCannotBeEncodedIsAnError) {
  EXPECT_THROW(setupQRCode(std::string(8000, 'x')), std::runtime_error);
  EXPECT_THROW(setupQRCode(std::string("a\0b", 3)), std::runtime_error);
}

}  // namespace
}  // namespace wendloft::setup
