#include "common/base64url.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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

// One table per position in a group of four characters, holding the character's six bits
// already shifted into place, or kInvalid: a group decodes with four lookups and one test.
// Relay envelopes carry whole messages in this form, so decoding must keep pace with AES-GCM.
constexpr std::uint32_t kInvalid = 0x01000000;
using GroupTable = std::array<std::array<std::uint32_t, 256>, 4>;

GroupTable makeGroupTable() {
  GroupTable table{};
  for (int c = 0; c < 256; ++c) {
    const int v = urlSafeValue(static_cast<char>(c));
    for (int pos = 0; pos < 4; ++pos) {
      table[pos][c] = v < 0 ? kInvalid : static_cast<std::uint32_t>(v) << (18 - 6 * pos);
    }
  }
  return table;
}

// The careful path: the offset of the first bad character, or the decoding of a short tail.
std::optional<std::string> decodeSlowly(std::string_view text, std::string out, std::size_t from,
                                        std::size_t* badOffset) {
  const auto fail = [&](std::size_t at) -> std::optional<std::string> {
    if (badOffset != nullptr) *badOffset = at;
    return std::nullopt;
  };
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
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

}  // namespace

std::optional<std::string> base64UrlNoPadDecode(std::string_view text, std::size_t* badOffset) {
  static const GroupTable table = makeGroupTable();
  const std::size_t groups = text.size() / 4;
  std::string out(groups * 3, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  std::size_t g = 0;
  // Two groups at a time: six bytes stored with one write of eight into the room after them,
  // while at least one more group follows to be overwritten later.
  for (; g + 3 <= groups; g += 2, in += 8, o += 6) {
    const std::uint32_t a = table[0][in[0]] | table[1][in[1]] | table[2][in[2]] | table[3][in[3]];
    const std::uint32_t b = table[0][in[4]] | table[1][in[5]] | table[2][in[6]] | table[3][in[7]];
    if ((a | b) & kInvalid) break;
    std::uint64_t word = (std::uint64_t{a} << 40) | (std::uint64_t{b} << 16);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    std::memcpy(o, &word, 8);
  }
  for (; g < groups; ++g, in += 4, o += 3) {
    const std::uint32_t v = table[0][in[0]] | table[1][in[1]] | table[2][in[2]] | table[3][in[3]];
    if (v & kInvalid) break;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  out.resize(g * 3);
  out.reserve(text.size() * 3 / 4 + 3);
  return decodeSlowly(text, std::move(out), g * 4, badOffset);
}

}  // namespace wendloft::encoding
