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

}  // namespace wendloft::platform
