// Test-side device keys: generates keys with OpenSSL and produces what a client device sends
// (its public key in either encoding, signatures in URL-safe Base64 without padding).
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/encoding.h"

namespace wendloft::testing {

class TestDeviceKey {
 public:
  // "P-256", "P-384", or an algorithm name such as "ED25519".
  explicit TestDeviceKey(const char* curveOrAlgorithm = "P-256") {
    const std::string_view what = curveOrAlgorithm;
    EVP_PKEY* raw = what.starts_with("P-")
                        ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curveOrAlgorithm)
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, curveOrAlgorithm);
    if (raw == nullptr) throw std::runtime_error("key generation failed");
    key_.reset(raw);
  }

  std::string spkiDer() const {
    unsigned char* out = nullptr;
    const int n = i2d_PUBKEY(key_.get(), &out);
    if (n <= 0) throw std::runtime_error("i2d_PUBKEY failed");
    std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return der;
  }
  // The uncompressed point 0x04 || X || Y (EC keys only).
  std::string rawPoint() const {
    unsigned char buf[133];
    std::size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf,
                                        sizeof buf, &n) != 1) {
      throw std::runtime_error("no encoded public key");
    }
    return std::string(reinterpret_cast<const char*>(buf), n);
  }
  std::string spki() const { return encoding::base64UrlNoPad(spkiDer()); }
  std::string raw() const { return encoding::base64UrlNoPad(rawPoint()); }

  // DER ECDSA signature of SHA-256(text).
  std::string signDer(std::string_view text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t n = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &n, data, text.size()) != 1) {
      throw std::runtime_error("sign failed");
    }
    std::string sig(n, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, data,
                       text.size()) != 1) {
      throw std::runtime_error("sign failed");
    }
    sig.resize(n);
    return sig;
  }
  std::string sign(std::string_view text) const { return encoding::base64UrlNoPad(signDer(text)); }
  // What a device sends for (id, timestamp, path).
  std::string signProof(std::string_view id, std::string_view timestamp,
                        std::string_view path) const {
    std::string text;
    text.append(id).append("\n").append(timestamp).append("\n").append(path);
    return sign(text);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

}  // namespace wendloft::testing
