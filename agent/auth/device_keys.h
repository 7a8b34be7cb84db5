// Device public keys and their signatures: parsing the two key encodings a device may send and
// checking an ECDSA signature over the SHA-256 digest of a text. Pure functions over OpenSSL 3
// EVP objects; safe from any thread.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wendloft::auth {

struct PublicKeyFree {
  void operator()(EVP_PKEY* key) const;
};
using PublicKey = std::unique_ptr<EVP_PKEY, PublicKeyFree>;

// Parses URL-safe Base64 without padding of a DER SubjectPublicKeyInfo holding an EC key, or of
// a raw uncompressed P-256 point (0x04, X, Y). Throws std::invalid_argument whose text is the
// reason ("illegal base64 data at input byte N", "invalid P-256 public key").
PublicKey parsePublicKey(std::string_view text);

// Whether `derSignature` is a valid ASN.1 DER ECDSA signature of SHA-256(`message`) by `key`.
bool verifySignature(EVP_PKEY* key, std::string_view message, std::string_view derSignature);

// The r half of a DER ECDSA signature, as big-endian bytes; nothing when it is not one. Each
// signing draws a fresh r, while anyone who holds one signature can make a second valid one
// with the same r (s becomes n - s), so r is what tells signatures apart.
std::optional<std::string> signatureR(std::string_view derSignature);

}  // namespace wendloft::auth
