#include "common/encoding.h"

// See sha256() below for why the direct digest functions are used.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/sha.h>

#include <array>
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

std::string encodeWith(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned v = at(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// The value of one Base64 character, or -1; `urlSafeOnly` refuses '+' and '/'.
int decodeChar(char c, bool urlSafeOnly) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || (c == '+' && !urlSafeOnly)) return 62;
  if (c == '_' || (c == '/' && !urlSafeOnly)) return 63;
  return -1;
}

// The one decoder behind both forms: `text` without padding. On failure, the offset of the
// first byte that cannot belong to a valid encoding.
std::optional<std::string> decodeUnpadded(std::string_view text, bool urlSafeOnly,
                                          std::size_t* badOffset) {
  const auto fail = [&](std::size_t at) -> std::optional<std::string> {
    if (badOffset != nullptr) *badOffset = at;
    return std::nullopt;
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = decodeChar(text[i], urlSafeOnly);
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

std::string base64(std::string_view bytes) { return encodeWith(bytes, kStandard, true); }
std::string base64UrlNoPad(std::string_view bytes) { return encodeWith(bytes, kUrlSafe, false); }

std::optional<std::string> base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return decodeUnpadded(text, false, nullptr);
}

std::optional<std::string> base64UrlNoPadDecode(std::string_view text, std::size_t* badOffset) {
  return decodeUnpadded(text, true, badOffset);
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
