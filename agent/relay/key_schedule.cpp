/*
 * Builds the byte string that ties a key to one relay session and one use, then runs it with the
 * token through OpenSSL's HKDF. relayContext() makes the session part, which deriveKey() takes as
 * its context beside a label. No state is kept between calls, and the unique_ptr deleters release
 * the OpenSSL objects on the failure path too.
 */
#include "relay/key_schedule.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>

namespace wendloft::relay::secure {
namespace {

struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// The parameter holds a pointer, not a copy, so the bytes must outlive the derivation.
OSSL_PARAM octets(const char* name, std::string_view bytes) {
  // OpenSSL only reads these buffers; the parameter type is not const.
  return OSSL_PARAM_construct_octet_string(name, const_cast<char*>(bytes.data()), bytes.size());
}

}  // namespace

std::string relayContext(std::string_view sessionId) {
  std::string context(kContextPrefix);
  context += sessionId;
  return context;
}

std::string deriveKey(std::string_view token, std::string_view context, std::string_view label) {
  std::string info(kExpansionPrefix);
  info += label;
  // The zero byte marks where the label ends. It is appended as a char because a "\0" literal
  // would be taken for an empty string and add nothing.
  info += '\0';
  info += context;

  const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  const std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  char digest[] = "SHA256";
  // HKDF refuses an empty key; the codec never gets here with an empty token.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                               octets(OSSL_KDF_PARAM_KEY, token),
                               octets(OSSL_KDF_PARAM_SALT, kKeyScheduleSalt),
                               octets(OSSL_KDF_PARAM_INFO, info), OSSL_PARAM_construct_end()};
  std::string key(kKeySize, '\0');
  if (!ctx || EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), key.size(),
                             params) != 1) {
    // Empties this thread's OpenSSL error queue so that a later TLS call does not report this
    // failure as its own.
    ERR_clear_error();
    throw std::runtime_error("secure relay key derivation failed");
  }
  return key;
}

}  // namespace wendloft::relay::secure
