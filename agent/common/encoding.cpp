#include "common/encoding.h"

// See sha256() below for why the direct digest functions are used.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/sha.h>

#include <array>
#include <cstdint>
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

// The value of each Base64 character of either alphabet, -1 for every other byte.
constexpr std::array<signed char, 256> kDecodeTable = [] {
  std::array<signed char, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kStandard[i])] = static_cast<signed char>(i);
    table[static_cast<unsigned char>(kUrlSafe[i])] = static_cast<signed char>(i);
  }
  return table;
}();
}  // namespace

std::string base64(std::string_view bytes) { return encodeWith(bytes, kStandard, true); }
std::string base64UrlNoPad(std::string_view bytes) { return encodeWith(bytes, kUrlSafe, false); }

std::optional<std::string> base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  const std::size_t tail = text.size() % 4;
  if (tail == 1) return std::nullopt;
  // Four characters at a time through a table: attachment chunks of half a megabyte come
  // through here, and a character-at-a-time loop was most of an upload's time.
  std::string out(text.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1), '\0');
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  char* dst = out.data();
  const std::size_t whole = text.size() - tail;
  for (std::size_t i = 0; i < whole; i += 4) {
    const int a = kDecodeTable[src[i]], b = kDecodeTable[src[i + 1]];
    const int c = kDecodeTable[src[i + 2]], d = kDecodeTable[src[i + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    *dst++ = static_cast<char>(v >> 16);
    *dst++ = static_cast<char>(v >> 8);
    *dst++ = static_cast<char>(v);
  }
  if (tail != 0) {
    const int a = kDecodeTable[src[whole]], b = kDecodeTable[src[whole + 1]];
    const int c = tail == 3 ? kDecodeTable[src[whole + 2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6));
    *dst++ = static_cast<char>(v >> 16);
    if (tail == 3) *dst++ = static_cast<char>(v >> 8);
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

struct Sha256::Context {
  SHA256_CTX ctx;
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  if (SHA256_Init(&ctx_->ctx) != 1) throw std::runtime_error("sha256 failed");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (SHA256_Update(&ctx_->ctx, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("sha256 failed");
  }
}

std::string Sha256::finish() {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  if (SHA256_Final(digest.data(), &ctx_->ctx) != 1) throw std::runtime_error("sha256 failed");
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace wendloft::encoding
