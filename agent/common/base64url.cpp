#include "common/base64url.h"

namespace wendloft::encoding {
namespace {

int urlSafeValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> base64UrlNoPadDecode(std::string_view text, std::size_t* badOffset) {
  const auto fail = [&](std::size_t at) -> std::optional<std::string> {
    if (badOffset != nullptr) *badOffset = at;
    return std::nullopt;
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = urlSafeValue(text[i]);
    if (v < 0) return fail(i);
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A final group of one character carries fewer than eight bits: no byte ends there.
  if (text.size() % 4 == 1) return fail(text.size() - 1);
  return out;
}

}  // namespace wendloft::encoding
