// AES-256-GCM under one fixed key (12-byte nonces, 16-byte tags, no associated data), with the
// OpenSSL contexts keyed once so that each message only sets its nonce. Not thread-safe: one
// caller at a time per object (the codec serialises sealing and opening).
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wendloft::relay::secure {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

class AesGcm {
 public:
  // Throws std::runtime_error when the key is not 32 bytes or OpenSSL cannot set it up.
  explicit AesGcm(std::string_view key);

  // Replaces `sealed` with the ciphertext followed by its tag (its buffer is reused, so a
  // caller sealing many messages allocates once). Throws std::runtime_error if OpenSSL fails.
  void seal(std::string_view nonce, std::string_view plaintext, std::string& sealed);
  std::string seal(std::string_view nonce, std::string_view plaintext) {
    std::string sealed;
    seal(nonce, plaintext, sealed);
    return sealed;
  }
  // The plaintext, or nothing when `sealed` is too short or does not authenticate.
  std::optional<std::string> open(std::string_view nonce, std::string_view sealed);

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const;
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> encrypt_;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> decrypt_;
};

}  // namespace wendloft::relay::secure
