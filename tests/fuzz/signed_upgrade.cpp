// Fuzz target: the headers of a WebSocket upgrade as access control reads them. Lines: a public
// key to pair as device "fuzzed", then Authorization, the token query value, X-Vantrel-Device,
// X-Vantrel-Timestamp, X-Vantrel-Signature and the path. Device "ipad-1" is paired with the key
// the seeds were signed with, at the seeds' time. A signature must open one connection only.
#include <cstdlib>

#include "auth/device_store.h"
#include "fuzz_support.h"
#include "server/access_control.h"

namespace {

constexpr std::int64_t kNow = 1700000000;
constexpr const char* kSeedKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEmqymwcak39aYCzuWPSQZI-Og63rqNainj6CgwUzdASONc1jve_O4xnDP"
    "dIYSpGFZiSE6zf3hgmM5unXqUbVzUg";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = wendloft::fuzz::split(wendloft::fuzz::asText(data, size), '\n');
  parts.resize(7);
  wendloft::auth::DeviceStore devices("", [] { return kNow; });
  devices.pair("ipad-1", "iPad", kSeedKey);
  if (!parts[0].empty()) {
    try {
      devices.pair("fuzzed", "Fuzzed", parts[0]);
    } catch (const std::runtime_error&) {
      // refused key: the device stays unpaired
    }
  }
  wendloft::server::AccessControl access("fuzz-token", &devices);
  wendloft::server::UpgradeRequest request;
  request.authorization = std::string(parts[1]);
  if (!parts[2].empty()) request.queryToken = std::string(parts[2]);
  request.deviceId = std::string(parts[3]);
  request.timestamp = std::string(parts[4]);
  request.signature = std::string(parts[5]);
  request.path = std::string(parts[6]);
  (void)access.authorized(request);

  // Whatever authorized() made of them, the same headers verified twice pass once at most.
  if (devices.verify(request.deviceId, request.timestamp, request.signature, request.path) &&
      devices.verify(request.deviceId, request.timestamp, request.signature, request.path)) {
    std::abort();
  }
  return 0;
}
