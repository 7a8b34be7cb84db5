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
