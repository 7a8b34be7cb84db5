#include "common/encoding.h"

// See sha256() below for why the direct digest functions are used.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/sha.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace wendloft::encoding {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

namespace {
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two output characters per 12 input bits, looked up at once: Base64 text is on the path of
// every relay message, and a character at a time was slower than the encryption beside it.
using PairTable = std::array<std::uint16_t, 4096>;

PairTable makePairs(const char* alphabet) {
  PairTable pairs{};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const char two[2] = {alphabet[i >> 6], alphabet[i & 63]};
    std::memcpy(&pairs[i], two, 2);
  }
  return pairs;
}

const PairTable& pairsFor(const char* alphabet) {
  static const PairTable standard = makePairs(kStandard);
  static const PairTable urlSafe = makePairs(kUrlSafe);
  return alphabet == kUrlSafe ? urlSafe : standard;
}

std::string encodeWith(std::string_view bytes, const char* alphabet, bool pad) {
  const PairTable& pairs = pairsFor(alphabet);
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() - whole * 3;
  const std::size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
  std::string out(whole * 4 + tail, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t g = 0;
  // Six bytes at a time while eight can be read: one load, four lookups, one store.
  for (; g + 3 <= whole; g += 2, in += 6, o += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, in, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    const std::uint64_t v = word >> 16;  // the six bytes, big-endian
    const std::uint64_t chars = std::uint64_t{pairs[(v >> 36) & 0xFFF]} |
                                (std::uint64_t{pairs[(v >> 24) & 0xFFF]} << 16) |
                                (std::uint64_t{pairs[(v >> 12) & 0xFFF]} << 32) |
                                (std::uint64_t{pairs[v & 0xFFF]} << 48);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(o, &chars, 8);
    } else {
      for (int k = 0; k < 4; ++k) std::memcpy(o + 2 * k, &pairs[(v >> (36 - 12 * k)) & 0xFFF], 2);
    }
  }
  for (; g < whole; ++g, in += 3, o += 4) {
    const unsigned v = (unsigned{in[0]} << 16) | (unsigned{in[1]} << 8) | in[2];
    std::memcpy(o, &pairs[v >> 12], 2);
    std::memcpy(o + 2, &pairs[v & 0xFFF], 2);
  }
  if (rest == 1) {
    const unsigned v = unsigned{in[0]} << 16;
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    if (pad) o[2] = o[3] = '=';
  } else if (rest == 2) {
    const unsigned v = (unsigned{in[0]} << 16) | (unsigned{in[1]} << 8);
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    if (pad) o[3] = '=';
  }
  return out;
}

int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}
}  // namespace

std::string base64(std::string_view bytes) { return encodeWith(bytes, kStandard, true); }
std::string base64UrlNoPad(std::string_view bytes) { return encodeWith(bytes, kUrlSafe, false); }

std::optional<std::string> base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = decodeChar(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  // The direct SHA-256 functions run OpenSSL's assembly without fetching a provider: the
  // EVP route (and the one-shot SHA256(), built on it) loads about 1.6 MiB of OpenSSL into
  // memory at the agent's first hash, which is at start-up (the host id). OpenSSL 3 marks
  // these functions deprecated but keeps them.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1 ||
      SHA256_Final(digest.data(), &ctx) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace wendloft::encoding
