// Parsing an uncompressed P-256 point (0x04, X, Y) into an OpenSSL key, the one place where
// device keys and relay key shares check that a point is really on the curve. Pure functions;
// safe from any thread.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace wendloft::encoding {

inline constexpr std::size_t kP256UncompressedPointSize = 65;

struct P256KeyFree {
  void operator()(EVP_PKEY* key) const;
};
using P256Key = std::unique_ptr<EVP_PKEY, P256KeyFree>;

// The public key for `point`, or null when it is not 65 bytes starting 0x04, or not a point of
// the curve (OpenSSL refuses those, and the point at infinity has no such encoding). Leaves
// nothing on the thread's OpenSSL error queue.
P256Key parseP256Point(std::string_view point);

}  // namespace wendloft::encoding
