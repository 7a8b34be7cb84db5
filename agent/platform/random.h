// Secure random bytes from the system (OpenSSL's generator). Thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace wendloft::platform {

// Throws std::runtime_error when the random source fails.
std::string randomBytes(std::size_t count);
// `count` random bytes as lower-case hexadecimal.
std::string randomHex(std::size_t count);
// A random version-4 UUID, lower-case hex in 8-4-4-4-12 groups.
std::string randomUuid();

}  // namespace wendloft::platform
