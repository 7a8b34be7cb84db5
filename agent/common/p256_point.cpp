/*
 * Turns the raw bytes of an uncompressed curve point into an owned OpenSSL public key.
 * parseP256Point passes the bytes to fromPoint, which checks length and tag before OpenSSL imports
 * them, and then clears the thread's error queue whether or not a key came back. Contexts and keys
 * sit in owning pointers, so an early return frees what was already made.
 */
#include "common/p256_point.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string>

namespace wendloft::encoding {
namespace {

constexpr unsigned char kUncompressedTag = 0x04;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

P256Key fromPoint(std::string_view point) {
  // The size is compared first, so point[0] is not read from an empty view.
  if (point.size() != kP256UncompressedPointSize ||
      static_cast<unsigned char>(point[0]) != kUncompressedTag) {
    return nullptr;
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  char group[] = "prime256v1";
  std::string copy(point);  // OSSL_PARAM wants a mutable buffer
  // The array holds pointers into group and copy, so both must live until EVP_PKEY_fromdata
  // returns. A length of 0 for the group name makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy.data(), copy.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return P256Key(raw);
}

}  // namespace

void P256KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

P256Key parseP256Point(std::string_view point) {
  P256Key key = fromPoint(point);
  // Failed parses leave reasons on this thread's OpenSSL error queue; nobody reads them.
  ERR_clear_error();
  return key;
}

}  // namespace wendloft::encoding
