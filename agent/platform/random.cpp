/*
 * Random bytes come from one function that throws if the generator fails, so the hexadecimal and
 * UUID forms built on it never return the zero-filled starting buffer.
 */
#include "platform/random.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "common/encoding.h"

namespace wendloft::platform {

std::string randomBytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return out;
}

std::string randomHex(std::size_t count) { return encoding::hex(randomBytes(count)); }

std::string randomUuid() {
  std::string bytes = randomBytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = encoding::hex(bytes);
  // Sixteen bytes make 32 digits; byte 6 drawn as 0xa7 became 0x47, so the third group starts with
  // 4.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace wendloft::platform
