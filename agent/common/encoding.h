// Byte encodings used across the agent: hexadecimal, Base64 (standard and URL-safe without
// padding) and SHA-256. Pure functions.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wendloft::encoding {

std::string hex(std::string_view bytes);
std::string base64(std::string_view bytes);
std::string base64UrlNoPad(std::string_view bytes);
// Decodes standard or URL-safe Base64, with or without padding; nothing on bad input.
// Decodes standard or URL-safe Base64, with or without padding; nothing on bad input.
std::optional<std::string> base64Decode(std::string_view text);
// Strictly URL-safe Base64 without padding, the form device keys and signatures travel in: the
// standard alphabet and padding are refused. On failure `badOffset` (when given) receives the
// offset of the first byte that cannot be part of a valid encoding.
std::optional<std::string> base64UrlNoPadDecode(std::string_view text,
                                                std::size_t* badOffset = nullptr);
// The raw 32-byte SHA-256 digest.
std::string sha256(std::string_view bytes);

// SHA-256 fed in pieces, for data too large to hold in memory at once. One object per digest,
// used by one thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The raw 32-byte digest of everything given to update().
  std::string finish();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace wendloft::encoding
