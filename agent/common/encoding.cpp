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

enum class Alphabet { kEither, kUrlSafe };

int charValue(unsigned char c, Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || (c == '+' && alphabet == Alphabet::kEither)) return 62;
  if (c == '_' || (c == '/' && alphabet == Alphabet::kEither)) return 63;
  return -1;
}

// One table per position in a group of four characters, holding the character's six bits
// already shifted into place, or kInvalid: a group decodes with four lookups and one test.
// Attachment chunks of half a megabyte and relay envelopes come through here, so decoding must
// keep pace with the disk and with AES-GCM.
constexpr std::uint32_t kInvalid = 0x01000000;
using GroupTable = std::array<std::array<std::uint32_t, 256>, 4>;

GroupTable makeGroupTable(Alphabet alphabet) {
  GroupTable table{};
  for (int c = 0; c < 256; ++c) {
    const int v = charValue(static_cast<unsigned char>(c), alphabet);
    for (int pos = 0; pos < 4; ++pos) {
      table[pos][c] = v < 0 ? kInvalid : static_cast<std::uint32_t>(v) << (18 - 6 * pos);
    }
  }
  return table;
}

const GroupTable& groupTable(Alphabet alphabet) {
  static const GroupTable either = makeGroupTable(Alphabet::kEither);
  static const GroupTable urlSafe = makeGroupTable(Alphabet::kUrlSafe);
  return alphabet == Alphabet::kEither ? either : urlSafe;
}

// The one decoder behind both forms, for text without padding: whole groups through the
// table, then the careful path for a short tail or the first bad character, whose offset goes
// to `badOffset` (when given).
std::optional<std::string> decodeUnpadded(std::string_view text, Alphabet alphabet,
                                          std::size_t* badOffset) {
  const GroupTable& table = groupTable(alphabet);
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
  const auto fail = [&](std::size_t at) -> std::optional<std::string> {
    if (badOffset != nullptr) *badOffset = at;
    return std::nullopt;
  };
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = g * 4; i < text.size(); ++i) {
    const int v = charValue(static_cast<unsigned char>(text[i]), alphabet);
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
  return decodeUnpadded(text, Alphabet::kEither, nullptr);
}

std::optional<std::string> base64UrlNoPadDecode(std::string_view text, std::size_t* badOffset) {
  return decodeUnpadded(text, Alphabet::kUrlSafe, badOffset);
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
