/*
 * Wraps the OpenSSL calls behind device authentication. DeviceStore parses a key when pairing and
 * again for each proof it checks, verifies the signature with it, and then takes r to recognise a
 * repeat. OpenSSL failures are cleared from the thread's error queue, so stale reasons do not
 * mislead later OpenSSL users on the same thread.
 */
#include "auth/device_keys.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>

#include "common/encoding.h"
#include "common/p256_point.h"

namespace wendloft::auth {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A DER SubjectPublicKeyInfo whose key is an elliptic-curve key, with nothing after it.
PublicKey fromSubjectPublicKeyInfo(std::string_view der) {
  // d2i_PUBKEY moves p past what it read, so comparing p with the end of the input catches
  // trailing bytes.
  const unsigned char* p = bytesOf(der);
  PublicKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != bytesOf(der) + der.size() || EVP_PKEY_is_a(key.get(), "EC") != 1) return nullptr;
  return key;
}

// The uncompressed encoding of a point on P-256; points off the curve are refused.
PublicKey fromUncompressedPoint(std::string_view point) {
  // release passes ownership to the returned PublicKey; a null result stays null.
  return PublicKey(encoding::parseP256Point(point).release());
}

}  // namespace

void PublicKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

PublicKey parsePublicKey(std::string_view text) {
  std::size_t bad = 0;
  const auto der = encoding::base64UrlNoPadDecode(text, &bad);
  if (!der) throw std::invalid_argument("illegal base64 data at input byte " + std::to_string(bad));
  // The two encodings cannot be confused: a DER key starts with the SEQUENCE byte 0x30, a raw
  // uncompressed point with 0x04.
  PublicKey key = fromSubjectPublicKeyInfo(*der);
  if (!key) key = fromUncompressedPoint(*der);
  // Failed parses leave reasons on this thread's OpenSSL error queue; nobody reads them.
  ERR_clear_error();
  if (!key) throw std::invalid_argument("invalid P-256 public key");
  return key;
}

bool verifySignature(EVP_PKEY* key, std::string_view message, std::string_view derSignature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // OpenSSL returns 1 for success and zero or a negative number otherwise, so a plain truth test
  // would take some errors for success.
  const bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md.get(), bytesOf(derSignature), derSignature.size(),
                                   bytesOf(message), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::optional<std::string> signatureR(std::string_view derSignature) {
  const unsigned char* p = bytesOf(derSignature);
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derSignature.size()));
  if (sig == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  // r still belongs to sig, so its bytes are copied out before sig is freed.
  const BIGNUM* r = ECDSA_SIG_get0_r(sig);
  // Leading zero bytes are dropped: r = 0x1234 gives two bytes. Equal r values still give equal
  // strings, which is what the repeat check compares.
  std::string out(static_cast<std::size_t>(BN_num_bytes(r)), '\0');
  BN_bn2bin(r, reinterpret_cast<unsigned char*>(out.data()));
  ECDSA_SIG_free(sig);
  return out;
}

}  // namespace wendloft::auth
