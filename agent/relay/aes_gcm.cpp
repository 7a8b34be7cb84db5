/*
 * Encrypts and authenticates byte strings through OpenSSL's EVP interface. The constructor loads
 * cipher and key into one encrypting and one decrypting context, and sealing or opening then
 * passes just a nonce, so both depend on a constructor that completed. Sealing reports failure by
 * exception, while opening answers bad input with an empty result.
 */
#include "relay/aes_gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <limits>
#include <stdexcept>

namespace wendloft::relay::secure {
namespace {

unsigned char* out(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* in(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// OpenSSL takes lengths as int.
constexpr std::size_t kMaxSize = std::numeric_limits<int>::max() - kTagSize;

// Empties OpenSSL's per-thread error queue first, so that a later OpenSSL call on this thread does
// not find these stale errors.
[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(std::string("aes-gcm: ") + what);
}

}  // namespace

void AesGcm::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

AesGcm::AesGcm(std::string_view key)
    : encrypt_(EVP_CIPHER_CTX_new()), decrypt_(EVP_CIPHER_CTX_new()) {
  // EVP takes the key as a bare pointer and would read past the end of a shorter one.
  if (key.size() != 32) throw std::runtime_error("aes-gcm: key must be 32 bytes");
  // The default GCM nonce length is 12 bytes, which is what both ends use.
  if (!encrypt_ || !decrypt_ ||
      EVP_EncryptInit_ex(encrypt_.get(), EVP_aes_256_gcm(), nullptr, in(key), nullptr) != 1 ||
      EVP_DecryptInit_ex(decrypt_.get(), EVP_aes_256_gcm(), nullptr, in(key), nullptr) != 1) {
    fail("cannot set the key");
  }
}

void AesGcm::seal(std::string_view nonce, std::string_view plaintext, std::string& sealed) {
  if (nonce.size() != kNonceSize) throw std::runtime_error("aes-gcm: nonce must be 12 bytes");
  if (plaintext.size() > kMaxSize) throw std::runtime_error("aes-gcm: message too long");
  // GCM ciphertext is as long as its plaintext, so 100 bytes seal to 116. The plaintext must not
  // view into `sealed`, which may be reallocated here.
  sealed.resize(plaintext.size() + kTagSize);
  int len = 0;
  int tail = 0;
  EVP_CIPHER_CTX* ctx = encrypt_.get();
  // The null cipher and key keep those already loaded. The tag exists only after the final step,
  // so it is fetched last.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, in(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx, out(sealed), &len, in(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out(sealed) + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out(sealed) + plaintext.size()) !=
          1) {
    fail("encryption failed");
  }
}

std::optional<std::string> AesGcm::open(std::string_view nonce, std::string_view sealed) {
  // Exactly 16 bytes pass: that is a tag over an empty plaintext.
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize || sealed.size() > kMaxSize) {
    return std::nullopt;
  }
  const std::size_t size = sealed.size() - kTagSize;
  std::string plaintext(size, '\0');
  // The tag is read, never written, but the control call takes a mutable pointer.
  std::string tag(sealed.substr(size));
  int len = 0;
  int tail = 0;
  EVP_CIPHER_CTX* ctx = decrypt_.get();
  // The expected tag must be set before the final step, which compares it. Until that succeeds the
  // decrypted bytes are unauthenticated, so they are returned only when the whole chain holds.
  const bool ok =
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, in(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx, out(plaintext), &len, in(sealed), static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, out(plaintext) + len, &tail) == 1;
  if (!ok) {
    ERR_clear_error();
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace wendloft::relay::secure
